// Reading the build-time configuration: the window, the security policy, the plug-in settings
// and the capability set resolved from its permission catalogue.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/errors.h"
#include "platform/shell/shell.h"

namespace sorvik::shell {

// Resolves a capability file against the permission catalogue: every permission it lists
// ("core:default", "dialog:allow-open", ...) becomes one grant of each command it names.
Result<CapabilitySet> resolve_capabilities(const nlohmann::json& catalogue,
                                           const nlohmann::json& capability);

// Builds the configuration from the texts of the three configuration files.
Result<ShellConfig> parse_context(std::string_view config, std::string_view capability,
                                  std::string_view catalogue);

}  // namespace sorvik::shell
