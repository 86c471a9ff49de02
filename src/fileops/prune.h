// "prune_if_inaccessible": after an opening failed, a result whose file is gone or denied is
// taken out of both indexes at once and the reply names the reason; anything else is kept.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/errors.h"

namespace sorvik::fileops {

// {"kind": "Kept"} or {"kind": "Removed", "reason": ...}.
Result<nlohmann::ordered_json> check_accessible(const AppState& state, std::string_view path);

}  // namespace sorvik::fileops
