#pragma once
#include <string_view>

namespace kestrix {
// The program version text: printed by --version, returned by get_version and
// shown in the window title.
inline constexpr std::string_view kVersionText = "0.5.27 (3911ec38)";
// Bundle version of the application identity.
inline constexpr std::string_view kBundleVersion = "0.1.0";
std::string_view version_text();
}  // namespace kestrix
