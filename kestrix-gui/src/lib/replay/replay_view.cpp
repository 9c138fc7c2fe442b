#include "replay_view.hpp"

#include <optional>

#include "alert_center.hpp"
#include "flow_feed.hpp"
#include "heatmap.hpp"
#include "payloads.hpp"

namespace kestrix::gui {

void ReplayShell::emit(std::string_view event, nlohmann::ordered_json payload) {
  {
    std::lock_guard lock(mutex_);
    if (muted_) {
      // Heatmap columns go through: the page's heatmap starts over at the
      // seek (replay-seek) and the pre-roll's columns rebuild its history up
      // to the target (12-17 s of it, from the checkpoint the seek resumes
      // from). Flow updates carry changes since the last one: a seek's view
      // sends the whole flow once it is rebuilt (emit_flow_snapshot). Alerts
      // on the way to a seek's target are not shown at all.
      if (event == kFlowUpdateEvent || event == kAlertEvent) return;
      if (event == kTradeUpdateEvent) {
        if (!pass_trades_) return;
      } else if (event != kHeatmapColumnEvent) {
        keep(event, std::move(payload));
        return;
      }
    }
  }
  real_->emit(event, std::move(payload));
}

void ReplayShell::mute() {
  std::lock_guard lock(mutex_);
  muted_ = true;
  pass_trades_ = false;
  kept_.clear();
}

void ReplayShell::pass_trades() {
  std::lock_guard lock(mutex_);
  pass_trades_ = true;
}

void ReplayShell::unmute() {
  std::vector<std::pair<std::string, nlohmann::ordered_json>> kept;
  {
    std::lock_guard lock(mutex_);
    muted_ = false;
    kept.swap(kept_);
  }
  std::optional<nlohmann::ordered_json> ladder;
  for (auto& [event, payload] : kept) {
    if (event == kDepthUpdateEvent) {
      ladder = std::move(payload);
      continue;
    }
    real_->emit(event, std::move(payload));
  }
  if (ladder) real_->emit(kDepthUpdateEvent, std::move(*ladder));
}

void ReplayShell::keep(std::string_view event, nlohmann::ordered_json payload) {
  for (auto& [name, kept] : kept_) {
    if (name == event) {
      kept = std::move(payload);
      return;
    }
  }
  kept_.emplace_back(std::string(event), std::move(payload));
}

}  // namespace kestrix::gui
