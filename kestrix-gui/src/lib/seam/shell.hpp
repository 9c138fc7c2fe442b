#pragma once
// The seam between the backend and the program's shell (GTK window or headless).
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "result.hpp"

namespace kestrix::gui {

// The answer to a page command: its JSON value (keys keep their order), or
// the error text. JSON can be made from text, so each side is named.
using CommandReply = Result<nlohmann::ordered_json>;
inline CommandReply reply_value(nlohmann::ordered_json value = nullptr) {
  return CommandReply(boost::system::in_place_value, std::move(value));
}
inline CommandReply reply_error(std::string text) { return failure<nlohmann::ordered_json>(std::move(text)); }

// What an alert asks of the desktop: a notification with this title and body,
// and the freedesktop sound theme's alert sound.
struct DesktopAlert {
  std::string title;
  std::string body;
  bool notify = true;
  bool sound = true;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event to every page listener. Any thread; never fails; events
  // from one thread arrive in the order emitted. Waits while the page (or,
  // headless, the reader of the output) is behind, so that a producer is held
  // back instead of events piling up; the shell's own thread never waits.
  // The payload keeps its keys in insertion order (ordered_json).
  virtual void emit(std::string_view event, nlohmann::ordered_json payload) = 0;

  // Window operations on the main window (label "main"). Any thread.
  virtual bool has_main_window() = 0;
  // Each fails with an error text.
  virtual Result<void> set_title(std::string title) = 0;
  virtual Result<void> set_always_on_top(bool enabled) = 0;
  virtual Result<void> close_window() = 0;

  // A desktop notification and/or sound for an alert. Any thread; never
  // fails, never waits; a shell without a desktop (headless) does nothing.
  virtual void alert_desktop(const DesktopAlert& alert) { (void)alert; }

  // The asynchronous runtime that runs commands and background tasks.
  virtual boost::asio::any_io_executor executor() = 0;
  // Threads of the runtime for work that must not wait on the commands'
  // threads nor hold them up (a replay's player and forwarders: two strands
  // in parallel). A shell without threads of its own for it answers with
  // executor().
  virtual boost::asio::any_io_executor worker_executor() { return executor(); }
};

}  // namespace kestrix::gui
