// The command dispatcher: the page's single entry into the native core. It knows the 54
// command names, decodes their arguments, runs synchronous commands on the caller and
// asynchronous ones as tasks on the runtime, and answers every request exactly once.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/command_request.h"
#include "core/context.h"

namespace sorvik {

// True when the name is a command (the request is then answered, now or by its task);
// false for any other name, leaving the request unanswered for the shell to refuse.
bool command_dispatcher(const AppContext& ctx, CommandRequest request);

// The shell's refusal of an unknown name: "Command {} not found".
std::string command_not_found_text(std::string_view name);

}  // namespace sorvik
