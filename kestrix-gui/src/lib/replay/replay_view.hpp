#pragma once
// The replay's muted view: the shell a replay's tasks emit to. While a seek
// rebuilds the state it is muted: ladders and other state events are held
// back (the last of each kept), heatmap columns passed on (they rebuild the
// heatmap's history), flow updates and alerts dropped, prints dropped until
// the last seconds before the target; unmuting sends what was kept, the
// ladder last.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell.hpp"

namespace kestrix::gui {

class ReplayShell final : public Shell {
 public:
  explicit ReplayShell(std::shared_ptr<Shell> real) : real_(std::move(real)) {}

  void emit(std::string_view event, nlohmann::ordered_json payload) override;
  bool has_main_window() override { return real_->has_main_window(); }
  Result<void> set_title(std::string title) override { return real_->set_title(std::move(title)); }
  Result<void> set_always_on_top(bool enabled) override { return real_->set_always_on_top(enabled); }
  Result<void> close_window() override { return real_->close_window(); }
  void alert_desktop(const DesktopAlert& alert) override { real_->alert_desktop(alert); }
  boost::asio::any_io_executor executor() override { return real_->executor(); }
  boost::asio::any_io_executor worker_executor() override { return real_->worker_executor(); }

  void mute();
  void pass_trades();  // while muted: prints go through from now on
  void unmute();

 private:
  void keep(std::string_view event, nlohmann::ordered_json payload);

  std::shared_ptr<Shell> real_;
  std::mutex mutex_;
  bool muted_ = false;
  bool pass_trades_ = false;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> kept_;
};

}  // namespace kestrix::gui
