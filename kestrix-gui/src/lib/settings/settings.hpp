#pragma once
// The saved settings file, $HOME/.config/ombrel/kestrix-gui.json: the relay
// URLs, API key, protocol and last display depth, kept across runs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrix::gui {

// The largest settings file read. A real file is a few hundred bytes (two
// URLs, a key and a number); a bigger one counts as malformed, and a save
// that would write one fails with "File too large". 10 MB of "[" used to take
// 10 s and 1.5 GB at start-up.
inline constexpr std::size_t kMaxSettingsFile = std::size_t{1} << 20;

struct SavedSettings {
  std::optional<std::string> remote;
  std::optional<std::string> api_key;
  std::optional<std::string> protocol;
  std::optional<std::string> quic_url;
  std::optional<uint64_t> depth;
  bool operator==(const SavedSettings&) const = default;
};

// The file's path, or nothing when HOME is unset or not valid UTF-8. An empty
// HOME gives the relative path ".config/ombrel/kestrix-gui.json".
std::optional<std::filesystem::path> config_path();

// Reads the file. Never fails: a missing, unreadable or malformed file (or one
// bad entry in it, or one over kMaxSettingsFile bytes or nested deeper than
// kMaxJsonNesting) gives five absent values.
SavedSettings load_settings();

// Parses the file's text with the rules of load_settings.
SavedSettings parse_settings(std::string_view text);

// The file's text: a pretty-printed object with the five keys in order,
// absent values as null, no newline at the end.
std::string format_settings(const SavedSettings& settings);

// Writes the file (mode 0600, through a temporary file that replaces it, so a
// crash leaves the old file or the new one, never a part). Returns the
// description of the I/O error that stopped it, or nothing on success; without
// a path it writes nothing and succeeds.
std::optional<std::string> save_settings_file(const SavedSettings& settings);

// The two file operations every file in the settings folder uses. Reading
// takes at most kMaxSettingsFile + 1 bytes and gives nothing for a missing,
// unreadable or larger file. Writing creates the folder, writes a private
// temporary file beside the target (mode 0600), syncs it and renames it over
// the target; it refuses a text over kMaxSettingsFile. Returns the error text
// or nothing.
std::optional<std::string> read_config_file(const std::filesystem::path& path);
std::optional<std::string> write_config_file(const std::filesystem::path& path, std::string_view text);

// load_settings, `change`, save_settings_file, under one process-wide lock, so
// two commands that each save their own values at the same time never undo
// each other's change. Returns what save_settings_file returns.
std::optional<std::string> update_settings(const std::function<void(SavedSettings&)>& change);

}  // namespace kestrix::gui
