#pragma once
// Events queued for the page between two deliveries. Producers on any thread
// append serialised events in order; the delivering thread takes everything
// queued so far as one JSON array text. `push` reports when the queue went
// from idle to armed, so that exactly one delivery is scheduled per run of
// events; `finish` disarms it once a delivery finds nothing more to send.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrix::gui {

class EventBatch {
 public:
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

  // Appends an encoded event. Returns true when the caller must schedule a
  // delivery (the queue was idle).
  bool push(std::string encoded) {
    std::lock_guard lock(mutex_);
    bytes_ += encoded.size();
    items_.push_back(std::move(encoded));
    if (armed_) return false;
    armed_ = true;
    return true;
  }

  // Takes every queued event as one JSON array text. When nothing is queued,
  // returns an empty string and disarms, so the next push schedules again.
  // `count`, when given, receives the number of events taken.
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

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
  std::size_t bytes_ = 0;
  bool armed_ = false;
};

}  // namespace kestrix::gui
