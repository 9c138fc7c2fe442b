// libFuzzer target: the recording reader on arbitrary bytes. The first byte
// picks how the rest is used:
//   even: the rest is a recording file, as found on disk;
//   odd:  the rest is one chunk's decompressed contents, which the target
//         wraps in a valid header, chunk header (count and times from the
//         first 20 bytes) and zstd frame, so that mutations reach the record
//         and checkpoint parsers instead of stopping at the chunk checksum.
// Besides the sanitizers it checks the reader's contract: times never
// decrease, a stop is final, an error names the input, a seek gives a
// checkpoint at or before the time asked for, and a checkpoint's market state
// that restores reads back the same from its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "market_state.hpp"
#include "recording_input.hpp"
#include "recording_reader.hpp"

namespace {

using namespace kestrix::recording;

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
    if (reader.error()) check(reader.error()->file() == "fuzz.kxrec");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> file = kestrix::fuzz::recording_input(data, size);
  try {
    auto reader = RecordingReader::from_bytes(std::move(file), "fuzz.kxrec");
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
    check(e.file() == "fuzz.kxrec");
  }
  return 0;
}
