/*
 * Returns the version constant as a view of static storage.
 */
#include "version.hpp"

namespace kestrix {
std::string_view version_text() { return kVersionText; }
}  // namespace kestrix
