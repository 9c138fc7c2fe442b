/*
 * Keeps one replay's state under a single mutex, between the commands that steer it and the player
 * that carries them out. A command changes the status or leaves a pending seek or step, then
 * raises the serial and notifies. The player collects all of it with take_controls and reports
 * back through setters that do neither.
 */
#include "replay_session.hpp"

#include <algorithm>
#include <cmath>

#include "config.hpp"

namespace kestrix::gui {

Json to_json(const ReplayStatus& s) {
  Json out = Json::object();
  out["active"] = s.active;
  if (!s.active) return out;
  out["file"] = s.file;
  out["symbol"] = s.symbol;
  out["start_ms"] = s.start_ms;
  out["end_ms"] = s.end_ms;
  out["position_ms"] = s.position_ms;
  out["playing"] = s.playing;
  // JSON has no infinity and the library would write null, so unlimited speed goes out as text.
  out["speed"] = std::isfinite(s.speed) ? Json(s.speed) : Json("max");
  out["finished"] = s.finished;
  out["link"] = s.link;
  out["error"] = s.error ? Json(*s.error) : Json(nullptr);
  return out;
}

ReplaySession::ReplaySession(std::string file, std::string symbol, int64_t start_ms, int64_t end_ms, double speed) {
  status_.active = true;
  status_.file = std::move(file);
  status_.symbol = std::move(symbol);
  status_.start_ms = start_ms;
  status_.end_ms = end_ms;
  status_.position_ms = start_ms;
  status_.playing = true;
  status_.speed = speed;
}

ReplayStatus ReplaySession::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void ReplaySession::changed() {
  ++serial_;
  wake_->notify();
}

void ReplaySession::play() {
  std::lock_guard lock(mutex_);
  status_.playing = true;
  changed();
}

void ReplaySession::pause() {
  std::lock_guard lock(mutex_);
  status_.playing = false;
  changed();
}

void ReplaySession::set_speed(double speed) {
  std::lock_guard lock(mutex_);
  status_.speed = speed;
  changed();
}

void ReplaySession::seek(int64_t time_ms) {
  std::lock_guard lock(mutex_);
  // A later seek replaces one not yet taken. With a span of 1000 to 5000, a seek to 9000 becomes
  // 5000.
  seek_ = std::clamp(time_ms, status_.start_ms, status_.end_ms);
  changed();
}

void ReplaySession::step() {
  std::lock_guard lock(mutex_);
  if (status_.playing) return;
  step_ = true;
  changed();
}

ReplaySession::Controls ReplaySession::take_controls() {
  std::lock_guard lock(mutex_);
  // The serial is read under the same lock as the controls, so any control arriving later shows as
  // a different serial.
  Controls c{status_.playing, status_.speed, seek_, step_, serial_};
  seek_.reset();
  step_ = false;
  return c;
}

uint64_t ReplaySession::serial() const {
  std::lock_guard lock(mutex_);
  return serial_;
}

void ReplaySession::set_position(int64_t position_ms) {
  std::lock_guard lock(mutex_);
  status_.position_ms = std::clamp(position_ms, status_.start_ms, status_.end_ms);
}

// Unlike play and pause, leaves the serial alone, so the player's own change does not look like a
// new command.
void ReplaySession::set_playing(bool playing) {
  std::lock_guard lock(mutex_);
  status_.playing = playing;
}

void ReplaySession::set_finished(bool finished) {
  std::lock_guard lock(mutex_);
  status_.finished = finished;
}

void ReplaySession::set_link(bool up) {
  std::lock_guard lock(mutex_);
  status_.link = up;
}

void ReplaySession::set_error(std::string error) {
  std::lock_guard lock(mutex_);
  status_.error = std::move(error);
}

std::optional<double> replay_speed_of(const Json& value) {
  if (value.is_string()) return parse_replay_speed(value.get<std::string>());
  if (!value.is_number()) return std::nullopt;
  const double speed = value.get<double>();
  // Negated so that NaN, which fails both comparisons, is refused too; 0.25 and 100 pass.
  if (!(speed >= 0.25 && speed <= 100.0)) return std::nullopt;
  return speed;
}

}  // namespace kestrix::gui
