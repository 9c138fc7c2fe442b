// kestrix-export: recordings as tables (Parquet or CSV), with an integrity
// report. See kestrix-export(1) and docs/export-format.md.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "exporter.hpp"
#include "log.hpp"
#include "version.hpp"

namespace fs = std::filesystem;
using namespace kestrix::exporter;

namespace {

constexpr int kExitDamaged = 2;  // some recording was damaged or unreadable
constexpr int kExitFailed = 1;   // usage, input or output error

// The recordings named: files as given, folders searched for *.kxrec (in
// name order, so a batch runs the same way every time).
bool collect(const std::vector<std::string>& inputs, std::vector<fs::path>& out) {
  // A missing input clears this flag but does not stop the loop, so one run names every missing
  // input before main gives up.
  bool ok = true;
  for (const auto& in : inputs) {
    std::error_code ec;
    if (fs::is_directory(in, ec)) {
      std::vector<fs::path> found;
      for (auto it = fs::recursive_directory_iterator(in, fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The extension filter applies to folder searches alone; a file named on the command line
        // is taken below whatever its extension.
        if (it->is_regular_file(ec) && it->path().extension() == ".kxrec") found.push_back(it->path());
      }
      // Sorting covers this folder's finds before they are appended, so the inputs themselves keep
      // their command-line order: with "b a", everything under b comes before everything under a.
      std::sort(found.begin(), found.end());
      out.insert(out.end(), found.begin(), found.end());
    } else if (fs::exists(in, ec)) {
      out.emplace_back(in);
    } else {
      std::fprintf(stderr, "kestrix-export: %s: no such file or folder\n", in.c_str());
      ok = false;
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  kestrix::log::init();
  // The dispatch's own warnings (sequence gaps, a full book) are the live
  // program's; the exporter reports them in its tables and report.
  kestrix::log::set_max_level(kestrix::log::Level::Error);

  CLI::App app{"Exports Kestrix recordings (.kxrec) as Parquet or CSV tables"};
  app.set_version_flag("--version", "kestrix-export " + std::string(kestrix::kVersionText));
  std::string format = "parquet";
  ExportOptions options;
  std::string out = "kestrix-export";
  // hardware_concurrency() may return 0 when the count is unknown; the floor of 1 keeps at least
  // one worker.
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::string> inputs;
  app.add_option("--format", format, "Output format")->check(CLI::IsMember({"parquet", "csv"}));
  app.add_option("--out", out, "Output folder (default ./kestrix-export)");
  app.add_option("--jobs", jobs, "Recordings exported at once (default: the number of cores)")
      ->check(CLI::Range(1u, 1024u));
  app.add_option("--levels", options.levels, "Ladder levels a side (default 10)")->check(CLI::Range(1, 1000));
  app.add_option("--row-group-rows", options.row_group_rows,
                 "Rows a Parquet row group (and CSV write) holds at most (default 1048576)")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 24));
  app.add_flag("--report", options.report, "Write the integrity report (DIR/reports/<stem>.json and a summary)");
  app.add_flag("--compress", options.compress, "CSV: write .csv.zst");
  app.add_option("FILE_OR_FOLDER", inputs, "Recordings, or folders searched for *.kxrec")->required();
  // The macro returns from main itself on --help, --version or a bad argument. The bound variables
  // hold the user's values only after it, which is why format and out are copied into options
  // below.
  CLI11_PARSE(app, argc, argv);
  options.format = format == "csv" ? Format::Csv : Format::Parquet;
  options.out = out;

  std::vector<fs::path> files;
  if (!collect(inputs, files)) return kExitFailed;
  // One recording, one file name in each partition: two inputs with one stem
  // would write the same files.
  std::map<std::string, fs::path> stems;
  for (const auto& f : files) {
    // emplace keeps the first path seen for a stem. a/x.kxrec and b/x.kxrec clash on "x" and end
    // the run before anything is written, while a/x.kxrec and ./a/x.kxrec resolve to one path and
    // pass.
    const auto [it, inserted] = stems.emplace(f.stem().string(), f);
    if (!inserted && fs::weakly_canonical(it->second) != fs::weakly_canonical(f)) {
      std::fprintf(stderr, "kestrix-export: %s and %s share the name %s: their tables would overwrite each other\n",
                   it->second.c_str(), f.c_str(), it->first.c_str());
      return kExitFailed;
    }
  }
  {
    std::set<fs::path> seen;
    std::vector<fs::path> unique;
    // Drops repeats of one recording, such as a file named directly and also found in a folder;
    // otherwise two workers could write the same output at once. The first spelling and the order
    // are kept.
    for (const auto& f : files)
      if (seen.insert(fs::weakly_canonical(f)).second) unique.push_back(f);
    files.swap(unique);
  }

  // Sized before the threads start and never resized, so each worker can assign to its own element
  // without a lock.
  std::vector<ExportOutcome> outcomes(files.size());
  std::atomic<std::size_t> next{0}, done{0};
  std::atomic<uint64_t> frames{0};
  // No more threads than recordings: 8 jobs and 3 files give 3 workers. With no files, the one
  // worker finds no index to take and ends.
  const unsigned workers = std::min<unsigned>(jobs, static_cast<unsigned>(std::max<std::size_t>(files.size(), 1)));
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      // fetch_add hands each index to exactly one worker, so a free worker takes the next
      // recording whatever the others are doing. Each worker stops at its first index past the
      // end.
      for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
        outcomes[i] = export_recording(files[i], options, &frames);
        done.fetch_add(1);
      }
    });
  }
  // A progress line for long batches, on a terminal only.
  const bool tty = isatty(STDERR_FILENO) == 1;
  const auto start = std::chrono::steady_clock::now();
  if (tty) {
    while (done.load() < files.size()) {
      // Sleeping first also keeps secs above zero for the division below.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::fprintf(stderr, "\r%zu/%zu recordings, %.2f M frames, %.2f M frames/s   ", done.load(), files.size(),
                   static_cast<double>(frames.load()) / 1e6, static_cast<double>(frames.load()) / 1e6 / secs);
      std::fflush(stderr);
    }
    // Returns to column one and erases the progress line, so the messages below start on a clean
    // line.
    std::fprintf(stderr, "\r\033[K");
  }
  // The workers hold references to main's locals, and outcomes may be read only once all of them
  // have ended.
  for (auto& t : pool) t.join();

  int status = 0;
  // Results are reported in the order of files, not of completion, so the messages do not depend
  // on thread timing.
  for (const auto& o : outcomes) {
    if (o.damage) {
      std::fprintf(stderr, "kestrix-export: %s: %s\n", o.damage->c_str(),
                   o.unreadable ? "not exported" : "exported up to there");
      status = std::max(status, kExitDamaged);
    }
    if (o.write_error) {
      std::fprintf(stderr, "kestrix-export: %s: %s\n", o.file.c_str(), o.write_error->c_str());
      status = kExitDamaged;
    }
    if (options.report) std::fputs(o.summary.c_str(), stdout);
  }
  return status;
}
