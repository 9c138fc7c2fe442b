/*
 * Keeps the page's preferences in a small JSON file in the same folder as the settings. Reading is
 * lenient: a missing file, broken text or a field of the wrong type leaves the defaults of
 * GuiPrefs standing. Saving replaces the file as a whole and returns an error text if the new file
 * could not be put in place.
 */
#include "prefs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "settings.hpp"

namespace kestrix::gui {

namespace {

using nlohmann::json;

std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// A write may take only part of the data, so the rest is offered again until none is left. On
// false, errno still holds the cause, which the caller reads at once.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::optional<std::filesystem::path> prefs_path() {
  const auto settings = config_path();
  if (!settings) return std::nullopt;
  return settings->parent_path() / "kestrix-gui-prefs.json";
}

GuiPrefs parse_prefs(std::string_view text) {
  GuiPrefs out;
  const json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  if (auto it = doc.find("heatmap"); it != doc.end() && it->is_boolean()) out.heatmap = it->get<bool>();
  // The parser stores only non-negative integers as unsigned, so -5, 1.5 or "100" leave the
  // default in place.
  if (auto it = doc.find("big_print_size"); it != doc.end() && it->is_number_unsigned())
    out.big_print_size = it->get<uint64_t>();
  if (auto it = doc.find("tape_min_size"); it != doc.end() && it->is_number_unsigned())
    out.tape_min_size = it->get<uint64_t>();
  return out;
}

GuiPrefs load_prefs() {
  const auto path = prefs_path();
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_prefs(text);
}

// The keys must match those parse_prefs looks up; booleans and integers need no escaping.
std::string format_prefs(const GuiPrefs& p) {
  std::string out = "{\n";
  out += std::string("  \"heatmap\": ") + (p.heatmap ? "true" : "false") + ",\n";
  out += "  \"big_print_size\": " + std::to_string(p.big_print_size) + ",\n";
  out += "  \"tape_min_size\": " + std::to_string(p.tape_min_size) + "\n";
  out += "}";
  return out;
}

std::optional<std::string> save_prefs_file(const GuiPrefs& prefs) {
  const auto path = prefs_path();
  if (!path) return std::nullopt;
  std::lock_guard lock(save_mutex());

  const std::filesystem::path folder = path->parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return os_error_text(ec.value());
  }
  // Written beside the target and renamed over it: readers and a crash see
  // the old file or the whole new one.
  std::string temp = (folder / ".kestrix-gui-prefs.json.XXXXXX").string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return os_error_text(errno);
  // The code comes in by value because close and unlink may overwrite errno.
  const auto fail = [&](int code) {
    ::close(fd);
    ::unlink(temp.c_str());
    return os_error_text(code);
  };
  if (!write_all(fd, format_prefs(prefs))) return fail(errno);
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  // Without this, a crash after the rename could leave the final name on a file whose data never
  // reached the disk.
  if (::fsync(fd) != 0) return fail(errno);
  // Not routed through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return os_error_text(code);
  }
  if (::rename(temp.c_str(), path->c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return os_error_text(code);
  }
  // Syncing the folder makes the rename itself last through a crash; its failure is ignored, since
  // the new file is already in place.
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

nlohmann::ordered_json to_json(const GuiPrefs& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["heatmap"] = p.heatmap;
  out["big_print_size"] = p.big_print_size;
  out["tape_min_size"] = p.tape_min_size;
  return out;
}

}  // namespace kestrix::gui
