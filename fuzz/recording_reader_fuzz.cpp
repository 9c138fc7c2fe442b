// libFuzzer target: the recording reader on arbitrary bytes. The first byte
// picks how the rest is used (its low two bits):
//   0, 2: the rest is a recording file, as found on disk;
//   3:    the same, written to a file whose apparent size is then the next
//         four bytes' value times 16 (up to 64 GiB: a hole, as a sparse file has)
//         with the last 16 bytes of the input at its very end, where a
//         footer goes: a reader that trusted a footer's offset would ask for
//         gigabytes (libFuzzer's -rss_limit_mb stops it);
//   1:    the rest is one chunk's decompressed contents, which the target
//         wraps in a valid header, chunk header (count and times from the
//         first 20 bytes) and zstd frame, so that mutations reach the record
//         and checkpoint parsers instead of stopping at the chunk checksum.
// Besides the sanitizers it checks the reader's contract: times never
// decrease, a stop is final, an error names the input, a seek gives a
// checkpoint at or before the time asked for, and a checkpoint's market state
// that restores reads back the same from its own encoding.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "market_state.hpp"
#include "recording_input.hpp"
#include "recording_reader.hpp"

namespace {

using namespace kestrix::recording;

// What an error must name: the input's name.
std::string g_name = "fuzz.kxrec";

void check(bool ok) {
  if (!ok) std::abort();
}

void walk(RecordingReader& reader, std::size_t limit) {
  Record r;
  int64_t prev = INT64_MIN;
  std::size_t count = 0;
  while (count < limit && reader.next(r)) {
    check(r.time_ns >= prev);
    prev = r.time_ns;
    if (r.type == RecordType::Checkpoint) {
      if (auto cp = reader.checkpoint(r)) {
        check(cp->time_ns == r.time_ns);
        // A state that restores survives its own encoding unchanged.
        if (auto state = kestrix::MarketState::restore(*cp)) {
          const std::string once = state->encode_app_state();
          kestrix::MarketState again;
          check(kestrix::MarketState::decode_app_state(once, again) && again.encode_app_state() == once);
        }
      }
    }
    ++count;
  }
  if (count < limit) {
    check(!reader.next(r));  // a stop is final
    if (reader.error()) check(reader.error()->file() == g_name);
  }
}

// The bytes of a sparse file: `body` at the start, `tail` at the end of an
// apparent `size`; nothing between. Opened as a real file.
RecordingReader open_sparse(const uint8_t* body, std::size_t body_size, const uint8_t* tail, uint64_t size) {
  static const std::string path = "/tmp/kestrix-fuzz-" + std::to_string(::getpid()) + ".kxrec";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0);
  size = std::max<uint64_t>(size, body_size + 16);
  check(::pwrite(fd, body, body_size, 0) == static_cast<ssize_t>(body_size));
  check(::ftruncate(fd, static_cast<off_t>(size - 16)) == 0);
  check(::pwrite(fd, tail, 16, static_cast<off_t>(size - 16)) == 16);
  ::close(fd);
  g_name = path;
  // The reader keeps its own descriptor: the name goes at once, so nothing
  // is left behind however the run ends.
  struct Unlink {
    ~Unlink() { (void)::unlink(path.c_str()); }
  } unlink_after;
  return RecordingReader::open(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool sparse = (data[0] & 3) == 3 && size >= 1 + 4 + 16;
  g_name = "fuzz.kxrec";
  std::vector<uint8_t> file = sparse ? std::vector<uint8_t>() : kestrix::fuzz::recording_input(data, size);
  try {
    auto reader = sparse ? open_sparse(data + 5, size - 5 - 16, data + size - 16, get_u32(data + 1) * 16ull)
                         : RecordingReader::from_bytes(std::move(file), "fuzz.kxrec");
    walk(reader, 100'000);
    // Seeks to each chunk's times and just before them.
    auto chunks = reader.chunks();
    if (chunks.size() > 16) chunks.resize(16);
    for (const ChunkInfo& c : chunks) {
      for (int64_t t : {c.first_time_ns, c.last_time_ns, c.checkpoint_time_ns, c.first_time_ns - 1}) {
        if (auto cp = reader.seek(t)) check(cp->time_ns <= t);
        walk(reader, 1'000);
      }
    }
  } catch (const RecordingError& e) {
    check(e.file() == g_name);
  }
  return 0;
}
