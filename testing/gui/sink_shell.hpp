#pragma once
// A shell without a window system, a page or a test framework: each event is
// serialised as the real shells serialise it (EventBatch::encode, invalid
// UTF-8 replaced) and handed with its payload to a sink. The sink is called
// on whatever thread emits, so it must be safe from any thread; it never
// waits, as a page that keeps up. For programs that drive the backend
// without gtest (the fuzz targets); the backend tests keep RecordingShell.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "event_batch.hpp"
#include "shell.hpp"

namespace kestrix::gui::test {

class SinkShell final : public Shell {
 public:
  // event name, payload, the event as the page would receive it
  using Sink = std::function<void(std::string_view, const nlohmann::ordered_json&, const std::string&)>;

  // `workers`: the threads a replay plays on (Shell::worker_executor).
  SinkShell(boost::asio::any_io_executor ex, boost::asio::any_io_executor workers, Sink sink)
      : ex_(std::move(ex)), workers_(std::move(workers)), sink_(std::move(sink)) {}

  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    const std::string encoded = EventBatch::encode(event, payload);
    sink_(event, payload, encoded);
  }
  bool has_main_window() override { return false; }
  Result<void> set_title(std::string) override { return {}; }
  Result<void> set_always_on_top(bool) override { return {}; }
  Result<void> close_window() override { return {}; }
  boost::asio::any_io_executor executor() override { return ex_; }
  boost::asio::any_io_executor worker_executor() override { return workers_; }

 private:
  boost::asio::any_io_executor ex_;
  boost::asio::any_io_executor workers_;
  Sink sink_;
};

}  // namespace kestrix::gui::test
