// libFuzzer target: kestrix-export's path (recording reader, dispatch, book,
// ladders, the Parquet writer and the report) on mutated recordings, as
// recording_input.hpp makes them from the input. Besides the sanitizers it
// checks the exporter's contract: damage is reported with an offset inside
// the file, nothing is left under a temporary name, every table that was
// written is a whole Parquet file, and a file that is no recording leaves
// no table.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "exporter.hpp"
#include "log.hpp"
#include "recording_input.hpp"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) std::abort();
}

const fs::path& scratch() {
  static const fs::path dir = [] {
    kestrix::log::set_max_level(kestrix::log::Level::Error);
    // In memory where there is a tmpfs: each run writes and removes its six
    // tables, and on a busy disk that took seconds a run.
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path d = base / ("export_fuzz." + std::to_string(::getpid()));
    fs::create_directories(d);
    std::atexit([] {
      std::error_code e;
      fs::remove_all(scratch(), e);
    });
    return d;
  }();
  return dir;
}

bool whole_parquet(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.size() >= 12 && all.compare(0, 4, "PAR1") == 0 && all.compare(all.size() - 4, 4, "PAR1") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::vector<uint8_t> bytes = kestrix::fuzz::recording_input(data, size);
  const fs::path file = scratch() / "fuzz.kxrec";
  const fs::path out = scratch() / "out";
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  kestrix::exporter::ExportOptions options;
  options.out = out;
  options.report = (size & 2) != 0;
  options.levels = 1 + (size % 20);
  options.row_group_rows = 64;  // several row groups from small inputs
  const auto outcome = kestrix::exporter::export_recording(file, options, nullptr);
  check(!outcome.write_error);
  if (outcome.damage) check(outcome.damage_offset && *outcome.damage_offset <= bytes.size());
  std::size_t tables = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    check(name.find(".partial") == std::string::npos);
    if (it->path().extension() == ".parquet") {
      check(whole_parquet(it->path()));
      ++tables;
    }
  }
  check(outcome.unreadable ? tables == 0 : tables == kestrix::exporter::table_names().size());
  fs::remove_all(out, ec);
  return 0;
}
