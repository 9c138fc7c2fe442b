// Frame decoding throughput: decode_frame against msgpack-cxx (unpack into its
// object tree, then convert to the same records) on the same corpus in the same
// run. The corpus is a realistic mix: mostly depth changes, then trades and
// volume, a few 20-row snapshots, rarer company, status and band messages.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bench_reporter.hpp"
#include "l2_types.hpp"

#ifdef KESTRIX_HAVE_MSGPACK_CXX
#include <msgpack.hpp>
#endif

namespace {

using kestrix::L2Envelope;
using Frame = std::vector<uint8_t>;

// ---- a tiny writer for the corpus (the relay's encoding: named keys, shortest ints) ----

class Writer {
 public:
  // The count goes out before the entries and is not checked against them: the caller must follow
  // it with exactly n key/value pairs, or the frame is malformed. Below 16 the count sits in the
  // tag byte itself, so map(9) writes 0x89; above that a two-byte count follows 0xde, which limits
  // n to 65,535.
  Writer& map(uint32_t n) {
    if (n < 16) return byte(0x80 | n);
    byte(0xde);
    return be(n, 2);
  }
  Writer& array(uint32_t n) {
    if (n < 16) return byte(0x90 | n);
    byte(0xdc);
    return be(n, 2);
  }
  Writer& str(std::string_view s) {
    // Up to 31 bytes the length shares the tag byte, so "seq" starts with 0xa3. Longer strings
    // take 0xd9 and a one-byte length, so callers must stay within 255 bytes; the 46-byte
    // depth_status message takes this form.
    if (s.size() < 32) {
      byte(0xa0 | static_cast<uint8_t>(s.size()));
    } else {
      byte(0xd9);
      byte(static_cast<uint8_t>(s.size()));
    }
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  // Picks the narrowest form that holds v: 100 is the single byte 0x64, 300 becomes cd 01 2c, and
  // the corpus sequence numbers, just above 1,000,000, take 0xce and four bytes.
  Writer& uint(uint64_t v) {
    if (v < 128) return byte(static_cast<uint8_t>(v));
    if (v <= 0xff) return byte(0xcc).be(v, 1);
    if (v <= 0xffff) return byte(0xcd).be(v, 2);
    if (v <= 0xffffffff) return byte(0xce).be(v, 4);
    return byte(0xcf).be(v, 8);
  }
  Writer& f64(double v) {
    uint64_t bits;
    // Copies the bit pattern without converting the value; be() then writes it high byte first,
    // whatever the byte order of the machine.
    std::memcpy(&bits, &v, 8);
    return byte(0xcb).be(bits, 8);
  }
  Writer& key(std::string_view k) { return str(k); }
  // Moves the buffer out, so a Writer is finished after this call; each frame builder uses a fresh
  // one.
  Frame take() { return std::move(out_); }

 private:
  Writer& byte(uint8_t b) {
    out_.push_back(b);
    return *this;
  }
  Writer& be(uint64_t v, int n) {
    // Writes the low n bytes of v, most significant first: be(300, 2) shifts by 8 for 0x01, then
    // by 0 for 0x2c.
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Frame out_;
};

// The venue distributions below draw 0..7 inclusive, so this list has to keep eight names.
const char* const kVenues[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "NYSE", "MEMX", "BYX"};

// The frame sets the benchmarks choose from. bytes sums the mixed set in frames and leaves out the
// two single-type sets.
struct Corpus {
  std::vector<Frame> frames;
  std::vector<Frame> depth_only;
  std::vector<Frame> snapshot_only;
  size_t bytes = 0;
};

Frame depth_frame(std::mt19937& rng, uint64_t seq) {
  std::uniform_int_distribution<int> pos(0, 19), op(0, 2), venue(0, 7), side(0, 1), size(1, 50);
  std::uniform_int_distribution<int> ticks(0, 400);
  Writer w;
  // The 9 must equal the number of key() calls that follow; adding or removing a field means
  // changing it. The other builders follow the same rule.
  w.map(9).key("seq").uint(seq).key("type").str("depth").key("symbol").str("AAPL");
  w.key("position").uint(pos(rng)).key("operation").uint(op(rng));
  w.key("side").str(side(rng) ? "bid" : "ask").key("price").f64(180.0 + ticks(rng) * 0.01);
  w.key("size").uint(size(rng) * 100).key("exchange").str(kVenues[venue(rng)]);
  return w.take();
}

Frame trade_frame(std::mt19937& rng, uint64_t seq) {
  std::uniform_int_distribution<int> venue(0, 7), size(1, 500), ticks(0, 400), ms(0, 999);
  // The text is 12 characters plus the terminator, for example 14:30:07.042, so it fits in 16
  // bytes.
  char time[16];
  std::snprintf(time, sizeof time, "14:30:%02d.%03d", ms(rng) % 60, ms(rng));
  Writer w;
  w.map(7).key("seq").uint(seq).key("type").str("trade").key("symbol").str("AAPL");
  w.key("time").str(time).key("price").f64(180.0 + ticks(rng) * 0.01);
  w.key("size").uint(size(rng)).key("exchange").str(kVenues[venue(rng)]);
  return w.take();
}

Frame rt_volume_frame(std::mt19937& rng, uint64_t seq) {
  std::uniform_int_distribution<int> ticks(0, 400);
  Writer w;
  w.map(5).key("seq").uint(seq).key("type").str("rt_volume").key("symbol").str("AAPL");
  // Tying the volume to seq makes it grow from frame to frame: sequence number 1,000,001 gives
  // 112,000,100.
  w.key("total_volume").f64(12'000'000.0 + seq * 100.0).key("vwap").f64(180.0 + ticks(rng) * 0.01);
  return w.take();
}

Frame snapshot_frame(std::mt19937& rng, uint64_t seq) {
  std::uniform_int_distribution<int> venue(0, 7), size(1, 50);
  Writer w;
  w.map(5).key("seq").uint(seq).key("type").str("snapshot").key("symbol").str("AAPL");
  for (const char* side : {"bids", "asks"}) {
    w.key(side).array(10);
    for (int i = 0; i < 10; ++i) {
      // The first letter tells "bids" from "asks". Bids then step down from 181.99 to 181.90 and
      // asks up from 182.00 to 182.09, so row 0 is the best price on either side.
      const bool bid = side[0] == 'b';
      w.map(5).key("position").uint(i).key("side").str(bid ? "bid" : "ask");
      w.key("price").f64(bid ? 181.99 - i * 0.01 : 182.00 + i * 0.01);
      w.key("size").uint(size(rng) * 100).key("exchange").str(kVenues[venue(rng)]);
    }
  }
  return w.take();
}

Frame contract_info_frame(uint64_t seq) {
  Writer w;
  w.map(6).key("seq").uint(seq).key("type").str("contract_info").key("symbol").str("AAPL");
  w.key("long_name").str("APPLE INC").key("industry").str("Technology");
  w.key("category").str("Computers");
  return w.take();
}

Frame depth_status_frame(uint64_t seq) {
  Writer w;
  w.map(4).key("seq").uint(seq).key("type").str("depth_status").key("symbol").str("AAPL");
  w.key("message").str("Market depth data farm connection is OK:usfarm");
  return w.take();
}

Frame luld_frame(uint64_t seq) {
  Writer w;
  w.map(6).key("seq").uint(seq).key("type").str("luld").key("symbol").str("AAPL");
  w.key("limit_up").f64(198.55).key("limit_down").f64(162.45).key("indicator").str("A");
  return w.take();
}

// Out of 1000 frames: 700 depth, 150 trade, 100 rt_volume, 20 snapshot,
// 15 depth_status, 10 luld, 5 contract_info.
const Corpus& corpus() {
  // A function-local static is built once, on the first call, and later calls return the same
  // object. main makes that first call before it runs the benchmarks.
  static const Corpus c = [] {
    Corpus c;
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> pick(0, 999);
    uint64_t seq = 1'000'000;
    for (int i = 0; i < 20000; ++i) {
      const int p = pick(rng);
      ++seq;
      // The thresholds are cumulative: 849 is still a trade, 850 is a volume frame and 970 a
      // status frame. Just the chosen builder runs, so the random draws a frame uses depend on its
      // type.
      Frame f = p < 700   ? depth_frame(rng, seq)
                : p < 850 ? trade_frame(rng, seq)
                : p < 950 ? rt_volume_frame(rng, seq)
                : p < 970 ? snapshot_frame(rng, seq)
                : p < 985 ? depth_status_frame(seq)
                : p < 995 ? luld_frame(seq)
                          : contract_info_frame(seq);
      // The size has to be added before the move on the next line empties f.
      c.bytes += f.size();
      c.frames.push_back(std::move(f));
    }
    for (int i = 0; i < 2000; ++i) c.depth_only.push_back(depth_frame(rng, ++seq));
    for (int i = 0; i < 200; ++i) c.snapshot_only.push_back(snapshot_frame(rng, ++seq));
    return c;
  }();
  return c;
}

#ifdef KESTRIX_HAVE_MSGPACK_CXX
// ---- the reference: msgpack-cxx object tree, converted field by field ----------------

std::string_view key_of(const msgpack::object& k) {
  // Accepts a text or a binary string and returns a view into its bytes without a copy. Another
  // type gives an empty view, which matches none of the field names.
  if (k.type == msgpack::type::STR) return {k.via.str.ptr, k.via.str.size};
  if (k.type == msgpack::type::BIN) return {k.via.bin.ptr, k.via.bin.size};
  return {};
}

kestrix::SnapshotEntry entry_of(const msgpack::object& o) {
  kestrix::SnapshotEntry e;
  // A row may also arrive as an array, with its fields in a fixed order and the exchange optional.
  // The corpus writes rows as maps, so its frames take the path further down.
  if (o.type == msgpack::type::ARRAY) {
    const auto& a = o.via.array;
    if (a.size < 4 || a.size > 5) throw msgpack::type_error();
    a.ptr[0].convert(e.position);
    a.ptr[1].convert(e.side);
    a.ptr[2].convert(e.price);
    a.ptr[3].convert(e.size);
    if (a.size == 5) a.ptr[4].convert(e.exchange);
    return e;
  }
  if (o.type != msgpack::type::MAP) throw msgpack::type_error();
  // Keys may come in any order. An unknown key is ignored, and a missing one leaves the field as
  // SnapshotEntry initialises it.
  for (const auto& kv : std::span(o.via.map.ptr, o.via.map.size)) {
    const std::string_view k = key_of(kv.key);
    if (k == "position")
      kv.val.convert(e.position);
    else if (k == "side")
      kv.val.convert(e.side);
    else if (k == "price")
      kv.val.convert(e.price);
    else if (k == "size")
      kv.val.convert(e.size);
    else if (k == "exchange")
      kv.val.convert(e.exchange);
  }
  return e;
}

void entries_of(const msgpack::object& o, std::vector<kestrix::SnapshotEntry>& out) {
  if (o.type != msgpack::type::ARRAY) throw msgpack::type_error();
  // The count is known from the array header, so the vector can grow once before the rows are
  // appended.
  out.reserve(o.via.array.size);
  for (const auto& e : std::span(o.via.array.ptr, o.via.array.size)) out.push_back(entry_of(e));
}

bool reference_decode(msgpack::zone& zone, const Frame& frame, L2Envelope& env) {
  try {
    // Drops the object tree of the previous frame. Callers reuse one zone for many frames, and
    // without this it would keep growing.
    zone.clear();
    std::size_t offset = 0;
    bool referenced = false;
    // Strings stay in the frame (no copy into the zone), as in our decoder.
    const msgpack::object o = msgpack::unpack(
        zone, reinterpret_cast<const char*>(frame.data()), frame.size(), offset, referenced,
        [](msgpack::type::object_type, std::size_t, void*) { return true; });
    if (o.type != msgpack::type::MAP) return false;
    const auto entries = std::span(o.via.map.ptr, o.via.map.size);
    std::string_view type;
    // The first pass reads seq and type. The type may stand behind other fields in the map, and it
    // has to be known before the record to fill can be chosen, so the body fields wait for a
    // second pass.
    for (const auto& kv : entries) {
      const std::string_view k = key_of(kv.key);
      if (k == "seq")
        kv.val.convert(env.seq);
      else if (k == "type")
        type = key_of(kv.val);
    }
    if (type == "depth") {
      // emplace starts a new record of the chosen type inside env, so fields absent from the frame
      // keep their initial values. The other branches work the same way.
      auto& m = env.body.emplace<kestrix::DepthMessage>();
      for (const auto& kv : entries) {
        const std::string_view k = key_of(kv.key);
        if (k == "symbol")
          kv.val.convert(m.symbol);
        else if (k == "position")
          kv.val.convert(m.position);
        else if (k == "operation")
          kv.val.convert(m.operation);
        else if (k == "side")
          kv.val.convert(m.side);
        else if (k == "price")
          kv.val.convert(m.price);
        else if (k == "size")
          kv.val.convert(m.size);
        else if (k == "exchange")
          kv.val.convert(m.exchange);
      }
    } else if (type == "trade") {
      auto& m = env.body.emplace<kestrix::TradeMessage>();
      for (const auto& kv : entries) {
        const std::string_view k = key_of(kv.key);
        if (k == "symbol")
          kv.val.convert(m.symbol);
        else if (k == "time")
          kv.val.convert(m.time);
        else if (k == "price")
          kv.val.convert(m.price);
        else if (k == "size")
          kv.val.convert(m.size);
        else if (k == "exchange")
          kv.val.convert(m.exchange);
      }
    } else if (type == "rt_volume") {
      auto& m = env.body.emplace<kestrix::RtVolumeMessage>();
      for (const auto& kv : entries) {
        const std::string_view k = key_of(kv.key);
        if (k == "symbol")
          kv.val.convert(m.symbol);
        else if (k == "total_volume")
          kv.val.convert(m.total_volume);
        else if (k == "vwap")
          kv.val.convert(m.vwap);
      }
    } else if (type == "contract_info") {
      auto& m = env.body.emplace<kestrix::ContractInfoMessage>();
      for (const auto& kv : entries) {
        const std::string_view k = key_of(kv.key);
        if (k == "symbol")
          kv.val.convert(m.symbol);
        else if (k == "long_name")
          kv.val.convert(m.long_name);
        else if (k == "industry")
          kv.val.convert(m.industry);
        else if (k == "category")
          kv.val.convert(m.category);
      }
    } else if (type == "snapshot") {
      // Both vectors belong to a record created just now; entries_of appends, so it relies on them
      // being empty.
      auto& m = env.body.emplace<kestrix::SnapshotMessage>();
      for (const auto& kv : entries) {
        const std::string_view k = key_of(kv.key);
        if (k == "symbol")
          kv.val.convert(m.symbol);
        else if (k == "bids")
          entries_of(kv.val, m.bids);
        else if (k == "asks")
          entries_of(kv.val, m.asks);
      }
    } else if (type == "depth_status") {
      auto& m = env.body.emplace<kestrix::DepthStatusMessage>();
      for (const auto& kv : entries) {
        const std::string_view k = key_of(kv.key);
        if (k == "symbol")
          kv.val.convert(m.symbol);
        else if (k == "message")
          kv.val.convert(m.message);
      }
    } else if (type == "luld") {
      auto& m = env.body.emplace<kestrix::LuldMessage>();
      for (const auto& kv : entries) {
        // A nil indicator is skipped and leaves the field as constructed, whereas the other fields
        // go to convert whatever their type.
        const std::string_view k = key_of(kv.key);
        if (k == "symbol")
          kv.val.convert(m.symbol);
        else if (k == "limit_up")
          kv.val.convert(m.limit_up);
        else if (k == "limit_down")
          kv.val.convert(m.limit_down);
        else if (k == "indicator" && !kv.val.is_nil())
          m.indicator = kv.val.as<std::string>();
      }
    } else {
      // An unknown or missing type ends here, after seq may already have been stored. On false,
      // callers must not use env.
      return false;
    }
    return true;
  } catch (const std::exception&) {
    // A malformed frame or a field of the wrong type makes msgpack throw from deep inside the
    // helpers; here that becomes a plain false.
    return false;
  }
}
#endif

// ---- benchmarks -----------------------------------------------------------------------

const std::vector<Frame>& frames_for(int set) {
  const Corpus& c = corpus();
  // The numbers 0, 1 and 2 match the Arg values of both registrations and the order of kSets in
  // main, so all of these have to change together.
  return set == 0 ? c.frames : set == 1 ? c.depth_only : c.snapshot_only;
}

void report(benchmark::State& state, const std::vector<Frame>& frames, size_t bytes) {
  // One iteration decodes one frame, so the library's items_per_second is frames per second. It is
  // also the default key of the reporter's counter(), which main reads after the run.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["frames"] = static_cast<double>(frames.size());
}

void BM_Kestrix(benchmark::State& state) {
  const auto& frames = frames_for(static_cast<int>(state.range(0)));
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const Frame& f = frames[i];
    auto result = kestrix::decode_frame(f);
    benchmark::DoNotOptimize(result);
    bytes += f.size();
    // The set sizes (20,000, 2,000 and 200) are not powers of two, so the index wraps by
    // comparison instead of a mask.
    if (++i == frames.size()) i = 0;
  }
  report(state, frames, bytes);
}
BENCHMARK(BM_Kestrix)->Arg(0)->Arg(1)->Arg(2)->ArgName("set");

#ifdef KESTRIX_HAVE_MSGPACK_CXX
void BM_MsgpackCxx(benchmark::State& state) {
  const auto& frames = frames_for(static_cast<int>(state.range(0)));
  // The zone lives across iterations, while env is new for each frame, so building and destroying
  // the record is timed here as it is for decode_frame.
  msgpack::zone zone;
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const Frame& f = frames[i];
    L2Envelope env;
    const bool ok = reference_decode(zone, f, env);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(env);
    bytes += f.size();
    if (++i == frames.size()) i = 0;
  }
  report(state, frames, bytes);
}
BENCHMARK(BM_MsgpackCxx)->Arg(0)->Arg(1)->Arg(2)->ArgName("set");
#endif


}  // namespace

int main(int argc, char** argv) {
  // Unless told otherwise: repetitions in random order, so that a change in machine
  // load hits both decoders alike, and ratios of the medians.
  std::vector<char*> args(argv, argv + argc);
  bool has_repetitions = false;
  for (int i = 1; i < argc; ++i) {
    // A repetitions flag from the user turns off all four defaults below, not just the repetition
    // count.
    has_repetitions |= std::string_view(argv[i]).starts_with("--benchmark_repetitions");
  }
  std::string reps = "--benchmark_repetitions=9",
              interleave = "--benchmark_enable_random_interleaving=true",
              aggregates = "--benchmark_report_aggregates_only=true",
              min_time = "--benchmark_min_time=0.2";
  if (!has_repetitions) {
    // The defaults go right after the program name and before the user's flags, so a later
    // --benchmark_min_time still overrides the one here. The vector holds pointers into the
    // strings above, which therefore have to outlive it.
    args.insert(args.begin() + 1,
                {reps.data(), interleave.data(), aggregates.data(), min_time.data()});
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  const Corpus& c = corpus();
  std::printf("corpus: %zu mixed frames (%zu bytes, %.1f bytes/frame); 2000 depth; 200 snapshots\n",
              c.frames.size(), c.bytes, static_cast<double>(c.bytes) / c.frames.size());
  // Each mixed frame must decode before anything is timed; otherwise the run would partly measure
  // the error path. The second decode on failure just fetches the error text.
  for (const auto& f : c.frames) {
    if (!kestrix::decode_frame(f)) {
      std::printf("corpus frame rejected: %s\n", kestrix::decode_frame(f).error().c_str());
      return 1;
    }
  }
#ifdef KESTRIX_HAVE_MSGPACK_CXX
  // Both decoders must produce the same records, or the comparison means nothing.
  {
    msgpack::zone zone;
    for (const auto& f : c.frames) {
      L2Envelope ref;
      // ref is compared only once the reference decoder has succeeded, and dereferencing the other
      // result relies on the loop above having accepted each of these frames.
      if (!reference_decode(zone, f, ref) || !(ref == *kestrix::decode_frame(f))) {
        std::printf("reference disagrees on a corpus frame\n");
        return 1;
      }
    }
    std::printf("reference: msgpack-cxx %d.%d.%d (MSGPACK_NO_BOOST), results identical\n",
                MSGPACK_VERSION_MAJOR, MSGPACK_VERSION_MINOR, MSGPACK_VERSION_REVISION);
  }
#else
  std::printf(
      "reference: msgpack-cxx MISSING (headers could not be fetched at configure "
      "time); only decode_frame is measured\n");
#endif

  kestrix::bench::FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const char* const kSets[] = {"mixed", "depth", "snapshot"};
  for (int set = 0; set < 3; ++set) {
    const std::string suffix = std::string("/set:") + std::to_string(set);
    // frames/s, the median over repetitions when there are several.
    const double ours = reporter.counter("BM_Kestrix" + suffix);
    // NaN means the set did not run, for instance because of a filter. A NaN reference also covers
    // builds without msgpack-cxx, where BM_MsgpackCxx is not registered.
    if (std::isnan(ours)) continue;
    const double ref = reporter.counter("BM_MsgpackCxx" + suffix);
    if (std::isnan(ref)) {
      std::printf("%-9s decode_frame %.3g frames/s (no reference)\n", kSets[set], ours);
    } else {
      // These are rates, so a ratio above 1 means decode_frame is faster: 6e6 against 2e6 frames/s
      // prints 3.00x.
      std::printf("%-9s decode_frame %.3g frames/s, msgpack-cxx %.3g frames/s, ratio %.2fx\n",
                  kSets[set], ours, ref, ours / ref);
    }
  }
  return 0;
}
