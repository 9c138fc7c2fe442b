// libFuzzer target: the settings file loader on arbitrary bytes, through a real
// file in a private HOME. Besides the sanitizers it checks that reading the
// file gives what parsing its text gives, and that whatever was read is
// written back as a file that reads the same.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "settings.hpp"

namespace {

using namespace kestrix::gui;

void check(bool ok) {
  if (!ok) std::abort();
}

std::filesystem::path g_home;
std::filesystem::path g_file;

void remove_home() {
  std::error_code ec;
  std::filesystem::remove_all(g_home, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string home = (std::filesystem::temp_directory_path() / "settings-fuzz.XXXXXX").string();
  check(::mkdtemp(home.data()) != nullptr);
  ::setenv("HOME", home.c_str(), 1);
  g_home = home;
  std::atexit(remove_home);
  g_file = *config_path();
  std::filesystem::create_directories(g_file.parent_path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const int fd = ::open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0);
  check(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
  ::close(fd);

  const SavedSettings loaded = load_settings();
  check(loaded == parse_settings(text));
  check(parse_settings(format_settings(loaded)) == loaded);
  return 0;
}
