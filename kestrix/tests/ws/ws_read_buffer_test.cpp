// The ws:// read buffer: which frames the client takes whole and which go to
// the WebSocket library, at every split of the stream (no sockets).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/error.hpp>
#include <nlohmann/json.hpp>

#include "ws_frame.hpp"
#include "ws_read_buffer.hpp"

extern char** environ;

namespace kestrix {
namespace {

using namespace test::ws_frames;

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kApiKey = "s3cret-KEY-4711";
constexpr auto kShortDelay = 150ms;

// --------------------------------------------------------------------------
// The ws:// read buffer (no sockets)

// Where a frame went: "client" (taken whole from the buffer) or "library"
// (given to the WebSocket library), with its payload.
struct Taken {
  std::string path;
  std::string payload;
  bool operator==(const Taken&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Taken& t) {
  return os << t.path << ":" << t.payload.size() << ":" << t.payload.substr(0, 16);
}

// Feeds `stream` to a read buffer in the given pieces, the way the client
// drives it: whole binary frames are taken from the front; anything else goes
// to a stand-in for the library, which reads frames until it has a whole
// message (a final data frame), never past a frame's end. With `head`, the
// stream starts with an HTTP response head, read by the library first.
std::vector<Taken> drive(const std::string& stream, const std::vector<std::size_t>& pieces, std::size_t capacity,
                         const std::string& head = {}) {
  ws::ReadBuffer buffer(capacity);
  const std::string all = head + stream;
  std::size_t fed = 0;
  std::size_t piece = 0;
  // One more socket read: false at the end of the stream.
  auto feed = [&] {
    if (fed == all.size()) return false;
    const std::size_t want = pieces.empty() ? all.size() : pieces[piece++ % pieces.size()];
    const auto room = buffer.prepare();
    const std::size_t n = std::min({want, all.size() - fed, room.size()});
    EXPECT_GT(n, 0u) << "no room for a read that is due";
    if (n == 0) return false;
    std::memcpy(room.data(), all.data() + fed, n);
    buffer.commit(n);
    fed += n;
    return true;
  };
  // The library's reads: at most what deliverable() allows, one more socket read when it is 0.
  auto library_take = [&](std::string& into, std::size_t limit) {
    while (into.size() < limit) {
      const std::size_t n = buffer.deliverable();
      if (n == 0) {
        if (!feed()) return false;
        continue;
      }
      into.append(reinterpret_cast<const char*>(buffer.data().data()), n);
      buffer.delivered(n);
    }
    return true;
  };
  std::vector<Taken> taken;
  if (!head.empty()) {
    std::string got;
    if (!library_take(got, head.size())) ADD_FAILURE() << "head incomplete";
    EXPECT_EQ(got, head) << "the library is given the head and not a byte more";
  }
  buffer.frames_start();
  for (;;) {
    std::span<const uint8_t> payload;
    std::size_t total = 0;
    const auto front = buffer.front(payload, total);
    if (front == ws::ReadBuffer::Front::Binary) {
      taken.push_back({"client", std::string(reinterpret_cast<const char*>(payload.data()), payload.size())});
      buffer.consume(total);
      continue;
    }
    if (front == ws::ReadBuffer::Front::NeedMore) {
      if (!feed()) break;
      continue;
    }
    // The library reads whole frames up to the end of a message.
    for (;;) {
      std::string frame;
      std::optional<ws::FrameHeader> h;
      while (!(h = ws::parse_frame_header(std::span(reinterpret_cast<const uint8_t*>(frame.data()), frame.size())))) {
        if (!library_take(frame, frame.size() + 1)) return taken;
      }
      if (!library_take(frame, h->size + h->payload)) return taken;
      EXPECT_EQ(frame.size(), h->size + h->payload) << "the library got bytes past the frame's end";
      taken.push_back({"library", frame.substr(h->size)});
      if (h->opcode < 0x8 && h->fin) break;
    }
  }
  EXPECT_EQ(fed, all.size());
  EXPECT_TRUE(buffer.data().empty()) << "bytes left over";
  return taken;
}

TEST(WsReadBuffer, WholeBinaryFramesGoToTheClientEverythingElseToTheLibraryAtEverySplit) {
  constexpr std::size_t kCapacity = 512;  // small, so that "too large for the buffer" is cheap to reach
  const std::string a(5, 'a'), b(300, 'b'), c(125, 'c'), big(600, 'B'), huge(70'000, 'H');
  struct Case {
    const char* name;
    std::string stream;
    std::vector<Taken> want;
  };
  const std::vector<Case> cases = {
      {"binary frames back to back, 7- and 16-bit lengths",
       ws_frame(kFin | kBinary, a) + ws_frame(kFin | kBinary, b) + ws_frame(kFin | kBinary, ""),
       {{"client", a}, {"client", b}, {"client", ""}}},
      {"fragmented binary message with a ping between its fragments, then a binary frame",
       ws_frame(kBinary, a) + ws_frame(kFin | kPing, "hb") + ws_frame(kFin | kCont, c) + ws_frame(kFin | kBinary, a),
       {{"library", a}, {"library", "hb"}, {"library", c}, {"client", a}}},
      {"text, close",
       ws_frame(kFin | kText, R"({"type":"Ping"})") + ws_frame(kFin | kClose, std::string("\x03\xe8", 2)),
       {{"library", R"({"type":"Ping"})"}, {"library", std::string("\x03\xe8", 2)}}},
      {"binary frame larger than the buffer (16-bit and 64-bit lengths) between small ones",
       ws_frame(kFin | kBinary, a) + ws_frame(kFin | kBinary, big) + ws_frame(kFin | kBinary, huge) +
           ws_frame(kFin | kBinary, a),
       {{"client", a}, {"library", big}, {"library", huge}, {"client", a}}},
      {"lengths not in their shortest form, masked, reserved bit: the library's to refuse",
       ws_frame(kFin | kBinary, a, 2) + ws_frame(kFin | kBinary, b, 8) +
           ws_frame(kFin | kBinary, a, 0, 0u) + ws_frame(kFin | 0x40 | kBinary, a),
       {{"library", a}, {"library", b}, {"library", a}, {"library", a}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(drive(tc.stream, {}, kCapacity), tc.want) << "in one read";
    for (std::size_t piece = 1; piece <= 16; ++piece) {
      EXPECT_EQ(drive(tc.stream, {piece}, kCapacity), tc.want) << "in reads of " << piece << " bytes";
    }
    if (tc.stream.size() > 4096) continue;
    for (std::size_t split = 1; split < tc.stream.size(); ++split) {
      EXPECT_EQ(drive(tc.stream, {split, tc.stream.size()}, kCapacity), tc.want) << "split at " << split;
    }
  }
}

TEST(WsReadBuffer, TheLibraryGetsTheResponseHeadAndNotTheFramesBehindIt) {
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nX-A: \r\r\n\r\n";
  const std::string stream = ws_frame(kFin | kBinary, "first") + ws_frame(kFin | kBinary, "second");
  const std::vector<Taken> want = {{"client", "first"}, {"client", "second"}};
  const std::size_t all = head.size() + stream.size();
  EXPECT_EQ(drive(stream, {}, 512, head), want);
  for (std::size_t split = 1; split < all; ++split) {
    SCOPED_TRACE(split);
    EXPECT_EQ(drive(stream, {split, all}, 512, head), want);
  }
}

}  // namespace
}  // namespace kestrix
