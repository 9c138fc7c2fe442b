#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "link.hpp"

namespace kestrix::relaysim {

EventLog::EventLog(const std::string& path) {
  if (path.empty()) return;
  file_ = std::fopen(path.c_str(), "w");
  if (!file_) throw std::runtime_error("cannot open log file " + path + ": " + std::strerror(errno));
}

EventLog::~EventLog() {
  if (file_) std::fclose(file_);
}

double EventLog::now_ms() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
}

void EventLog::write(uint64_t conn, std::string_view transport, std::string_view event, nlohmann::json fields) {
  if (!file_) return;
  // Fixed members first so that a line reads well; the event's own follow.
  nlohmann::ordered_json line;
  line["t"] = std::round(now_ms() * 1000.0) / 1000.0;
  line["conn"] = conn;
  line["transport"] = transport;
  line["event"] = event;
  if (fields.is_object()) {
    for (auto& [k, v] : fields.items()) line[k] = std::move(v);
  }
  // Client texts may be any bytes; never let a bad one stop the log.
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

}  // namespace kestrix::relaysim
