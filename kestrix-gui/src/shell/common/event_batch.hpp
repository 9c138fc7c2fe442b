#pragma once
// Events queued for the page between two deliveries. Producers on any thread
// append serialised events in order; the delivering thread takes everything
// queued so far as one JSON array text. `push` reports when the queue went
// from idle to armed, so that exactly one delivery is scheduled per run of
// events; `take` disarms it once a delivery finds nothing more to send.
//
// The queue is bounded in events and in bytes. A producer that finds it full
// waits until a delivery has taken what is queued, as a producer writing to a
// reader that is behind waits in its write: the forwarders stop draining
// their channels, the channels fill and the transport stops reading the
// relay. Nothing is dropped. Waiting producers enter in the order they
// arrived, so one thread's events keep their order and no producer is
// overtaken for good.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrix::gui {

class EventBatch {
 public:
  // At most `max_events` events and `max_bytes` bytes wait at a time; an
  // event larger than `max_bytes` is still queued, alone.
  EventBatch(std::size_t max_events, std::size_t max_bytes)
      : max_events_(max_events < 1 ? 1 : max_events), max_bytes_(max_bytes) {}

  // Serialises one event as {"event": name, "payload": payload}. Never throws:
  // invalid UTF-8 in a payload is replaced rather than rejected.
  static std::string encode(std::string_view event, const nlohmann::ordered_json& payload) {
    std::string out;
    out.reserve(32 + event.size());
    out += "{\"event\":";
    out += nlohmann::json(std::string(event)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ",\"payload\":";
    out += payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '}';
    return out;
  }

  // Appends an encoded event, first waiting while the queue is full when
  // `may_wait` (false only on the thread that delivers, which must never wait
  // for itself). Returns true when the caller must schedule a delivery (the
  // queue was idle).
  bool push(std::string encoded, bool may_wait = true) {
    std::unique_lock lock(mutex_);
    if (may_wait) {
      const std::uint64_t ticket = next_ticket_++;
      if (ticket != serving_ || !fits(encoded.size())) {
        ++waiting_;
        room_.wait(lock, [&] { return ticket == serving_ && fits(encoded.size()); });
        --waiting_;
      }
      ++serving_;
      // The next in line may fit as well.
      if (waiting_ > 0) room_.notify_all();
    }
    bytes_ += encoded.size();
    items_.push_back(std::move(encoded));
    if (armed_) return false;
    armed_ = true;
    return true;
  }

  // Takes every queued event as one JSON array text. When nothing is queued,
  // returns an empty string and disarms, so the next push schedules again.
  // `count`, when given, receives the number of events taken. Wakes the
  // producers waiting for room.
  std::string take(std::size_t* count = nullptr) {
    std::vector<std::string> items;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) {
        armed_ = false;
        if (count) *count = 0;
        return {};
      }
      items.swap(items_);
      bytes_ = 0;
      if (waiting_ > 0) room_.notify_all();
    }
    if (count) *count = items.size();
    std::size_t size = 2;
    for (const auto& i : items) size += i.size() + 1;
    std::string out;
    out.reserve(size);
    out += '[';
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k) out += ',';
      out += items[k];
    }
    out += ']';
    return out;
  }

  std::size_t queued_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

  std::size_t queued_events() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  // Producers waiting for room.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  bool fits(std::size_t size) const {
    return items_.empty() || (items_.size() < max_events_ && bytes_ + size <= max_bytes_);
  }

  const std::size_t max_events_;
  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::vector<std::string> items_;
  std::size_t bytes_ = 0;
  std::size_t waiting_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  bool armed_ = false;
};

}  // namespace kestrix::gui
