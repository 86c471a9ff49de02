// The build-time inputs the asset-table generator compiles into the program besides the page:
// the configuration files of ui/config and the default window icon.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace sorvik::shell::embedded {

std::string_view config_json();        // ui/config/sorvik.conf.json, with build overrides
std::string_view capabilities_json();  // ui/config/capabilities/main.json
std::string_view permissions_json();   // ui/config/permissions.json
std::span<const std::uint8_t> window_icon_rgba();  // 32 x 32 RGBA
bool page_built();                     // false when the placeholder page was compiled in

}  // namespace sorvik::shell::embedded
