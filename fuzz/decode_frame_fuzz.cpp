// libFuzzer target: decode_frame on arbitrary bytes. Besides the sanitizers, it
// checks the decoder's contract (an envelope or a one-line error, never both), that
// the single-walk shortcut and the full algorithm give the same answer, and walks
// the input value by value with the reader's skip.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>

#include "l2_types.hpp"
#include "msgpack_reader.hpp"

namespace {

using namespace kestrix;

// Field-by-field equality with doubles compared by bits, so NaN equals NaN.
bool same(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// Only the price goes through the bitwise overload; a plain == there would report two identical
// entries with a NaN price as different.
bool same(const SnapshotEntry& a, const SnapshotEntry& b) {
  return a.position == b.position && a.side == b.side && same(a.price, b.price) &&
         a.size == b.size && a.exchange == b.exchange;
}
// The sizes are compared first, which keeps b[i] in range in the loop below. Order counts: the
// same entries in another order are unequal.
bool same(const std::vector<SnapshotEntry>& a, const std::vector<SnapshotEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
}
bool same(const DepthMessage& a, const DepthMessage& b) {
  return a.symbol == b.symbol && a.position == b.position && a.operation == b.operation &&
         a.side == b.side && same(a.price, b.price) && a.size == b.size && a.exchange == b.exchange;
}
bool same(const TradeMessage& a, const TradeMessage& b) {
  return a.symbol == b.symbol && a.time == b.time && same(a.price, b.price) && a.size == b.size &&
         a.exchange == b.exchange;
}
bool same(const RtVolumeMessage& a, const RtVolumeMessage& b) {
  return a.symbol == b.symbol && same(a.total_volume, b.total_volume) && same(a.vwap, b.vwap);
}
bool same(const ContractInfoMessage& a, const ContractInfoMessage& b) { return a == b; }
bool same(const SnapshotMessage& a, const SnapshotMessage& b) {
  return a.symbol == b.symbol && same(a.bids, b.bids) && same(a.asks, b.asks);
}
bool same(const DepthStatusMessage& a, const DepthStatusMessage& b) { return a == b; }
bool same(const LuldMessage& a, const LuldMessage& b) {
  return a.symbol == b.symbol && same(a.limit_up, b.limit_up) && same(a.limit_down, b.limit_down) &&
         a.indicator == b.indicator;
}

// Two failures are equal only if their error texts match; two successes need the same seq, the
// same kind of body and equal fields.
bool same(const DecodeResult& a, const DecodeResult& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  if (a->seq != b->seq) return false;
  // This has to come before the visit: std::get throws when b holds another alternative than a.
  if (a->body.index() != b->body.index()) return false;
  // The type held by a picks the overload, so a new body type needs its own same() above.
  return std::visit([&](const auto& x) { return same(x, std::get<std::decay_t<decltype(x)>>(b->body)); }, a->body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> frame(data, size);
  const DecodeResult result = decode_frame(frame);
  if (!result && (result.error().empty() || result.error().find('\n') != std::string::npos)) std::abort();
  // Rejected input is compared too, so both decoders must word an error identically.
  if (!same(result, detail::decode_frame_two_walks(frame))) std::abort();

  msgpack::Reader reader(frame);
  while (!reader.at_end()) {
    const size_t before = reader.position();
    if (!reader.skip()) {
      // A failed skip must leave the position where it was. With the bytes 01 a3 61, the first
      // skip moves from 0 to 1; the second finds a three-byte string with one byte left and must
      // stay at 1.
      if (reader.position() != before) std::abort();
      break;
    }
    // Each successful skip must consume at least one byte, which also guarantees that this loop
    // ends, and must not pass the end of the input.
    if (reader.position() <= before || reader.position() > size) std::abort();
  }
  return 0;
}
