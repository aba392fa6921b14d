// The tool's version: printed by --version and written into each production
// log row.
#pragma once

#include <string_view>

namespace vk::app {

inline constexpr std::string_view ToolVersion = "1.1.0";

}  // namespace vk::app
