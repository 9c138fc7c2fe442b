// libFuzzer target: decode_frame on arbitrary bytes. Besides the sanitizers, it
// checks the decoder's contract (an envelope or a one-line error, never both, the
// same answer twice) and walks the input with the reader's skip.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "l2_types.hpp"
#include "msgpack_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> frame(data, size);
  const kestrix::DecodeResult first = kestrix::decode_frame(frame);
  if (first.envelope.has_value() == !first.error.empty()) std::abort();
  if (first.error.find('\n') != std::string::npos) std::abort();
  const kestrix::DecodeResult second = kestrix::decode_frame(frame);
  if (first.envelope != second.envelope || first.error != second.error) std::abort();

  kestrix::msgpack::Reader reader(frame);
  while (!reader.at_end()) {
    const size_t before = reader.position();
    if (!reader.skip()) {
      if (reader.position() != before) std::abort();
      break;
    }
    if (reader.position() <= before || reader.position() > size) std::abort();
  }
  return 0;
}
