#include "settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "json_nesting.hpp"
#include "utf8.hpp"

namespace kestrix::gui {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 5> kKeys = {"remote", "api_key", "protocol", "quic_url", "depth"};

std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// Takes one value: absent for null, the value for the right type, false for
// any other type.
bool take_text(const json& value, std::optional<std::string>& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

bool take_depth(const json& value, std::optional<uint64_t>& out) {
  if (value.is_null()) return true;
  if (!value.is_number_unsigned()) return false;  // negative and fractional numbers are other kinds
  out = value.get<uint64_t>();
  return true;
}

bool take(std::size_t index, const json& value, SavedSettings& out) {
  switch (index) {
    case 0: return take_text(value, out.remote);
    case 1: return take_text(value, out.api_key);
    case 2: return take_text(value, out.protocol);
    case 3: return take_text(value, out.quic_url);
    default: return take_depth(value, out.depth);
  }
}

std::optional<std::size_t> key_index(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return i;
  }
  return std::nullopt;
}

// Reads at most kMaxSettingsFile + 1 bytes: nothing more is needed to know a
// file is over the limit, so a huge file costs neither time nor memory.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO (or a device) at the path cannot hang the
  // start-up; anything but a regular file then reads as unreadable, as the
  // recording reader treats it (read() on a regular file ignores the flag).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buffer[8192];
  while (text.size() <= kMaxSettingsFile) {
    const std::size_t want = std::min(sizeof buffer, kMaxSettingsFile + 1 - text.size());
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (text.size() > kMaxSettingsFile) return std::nullopt;
  return text;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

std::mutex& update_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::optional<std::filesystem::path> config_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !valid_utf8(home)) return std::nullopt;
  return std::filesystem::path(home) / ".config" / "ombrel" / "kestrix-gui.json";
}

SavedSettings parse_settings(std::string_view text) {
  if (text.size() > kMaxSettingsFile) return {};
  // A byte order mark is not white space; the JSON reader would skip it.
  if (!valid_utf8(text) || text.substr(0, 3) == "\xEF\xBB\xBF") return {};

  // The reader keeps the last of two equal keys; a duplicate of a known key
  // must instead spoil the file, so the top-level keys are watched as they
  // are read (keys of the outermost object come at depth 1). The values of
  // other keys are ignored, so they are not even built: however deep they
  // nest, they cost nothing. Anywhere else a container deeper than
  // kMaxJsonNesting spoils the file (it could only be a value of the wrong
  // type), and stops the parse before it builds more.
  bool duplicate = false;
  bool in_ignored = false;  // inside the value of a key that is not ours
  std::array<bool, kKeys.size()> seen{};
  const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto index = key_index(parsed.get_ref<const std::string&>());
      in_ignored = !index;
      if (index) {
        if (seen[*index]) duplicate = true;
        seen[*index] = true;
      }
      return !in_ignored;
    }
    if (!in_ignored) check_nesting(depth, event);
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  } catch (const JsonTooDeep&) {
    return {};
  }
  if (doc.is_discarded() || duplicate) return {};

  SavedSettings out;
  if (doc.is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      const auto it = doc.find(kKeys[i]);
      if (it != doc.end() && !take(i, *it, out)) return {};
    }
    return out;
  }
  // The five values in order as an array is accepted as well (never written).
  if (doc.is_array() && doc.size() == kKeys.size()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (!take(i, doc[i], out)) return {};
    }
    return out;
  }
  return {};
}

SavedSettings load_settings() {
  const auto path = config_path();
  if (!path) return {};
  const auto text = read_file(*path);
  if (!text) return {};
  return parse_settings(*text);
}

std::string format_settings(const SavedSettings& s) {
  const auto text = [](const std::optional<std::string>& v) {
    return v ? json(*v).dump(-1, ' ', false, json::error_handler_t::replace) : std::string("null");
  };
  std::string out = "{\n";
  out += "  \"remote\": " + text(s.remote) + ",\n";
  out += "  \"api_key\": " + text(s.api_key) + ",\n";
  out += "  \"protocol\": " + text(s.protocol) + ",\n";
  out += "  \"quic_url\": " + text(s.quic_url) + ",\n";
  out += "  \"depth\": " + (s.depth ? std::to_string(*s.depth) : std::string("null")) + "\n";
  out += "}";
  return out;
}

std::optional<std::string> read_config_file(const std::filesystem::path& path) { return read_file(path); }

std::optional<std::string> write_config_file(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return os_error_text(ec.value());
  }

  // The new text goes to a private temporary file beside the target and
  // replaces it by rename, which is atomic: readers and a crash see either
  // the old file or the whole new one.
  std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) return os_error_text(errno);
  const auto fail = [&](int code) {
    ::close(fd);
    ::unlink(temp.c_str());
    return os_error_text(code);
  };
  // Never write a file the next start would refuse to read.
  if (text.size() > kMaxSettingsFile) return fail(EFBIG);
  if (!write_all(fd, text)) return fail(errno);
  // The settings file holds the API key: owner only, whatever the umask and
  // whatever mode an older file had.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return os_error_text(code);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return os_error_text(code);
  }
  // Make the rename itself durable; the file is already complete, so a
  // failure here is not worth reporting.
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

std::optional<std::string> save_settings_file(const SavedSettings& settings) {
  const auto path = config_path();
  if (!path) return std::nullopt;
  return write_config_file(*path, format_settings(settings));
}

std::optional<std::string> update_settings(const std::function<void(SavedSettings&)>& change) {
  std::lock_guard lock(update_mutex());
  SavedSettings settings = load_settings();
  change(settings);
  return save_settings_file(settings);
}

}  // namespace kestrix::gui
