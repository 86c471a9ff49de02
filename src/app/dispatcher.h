// The command dispatcher: the page's single entry into the native core. It knows the 54
// command names, decodes their arguments, runs synchronous commands on the caller and
// asynchronous ones as tasks on the runtime, and answers every request exactly once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/context.h"

namespace sorvik {

// The one-shot reply channel: ok with the handler's value, or a failure whose value is the
// error's text as a JSON string. Replies keep the field order of their records, hence the
// ordered JSON type (it converts to and from nlohmann::json).
using ReplyFn = std::function<void(bool ok, nlohmann::ordered_json value)>;

struct CommandRequest {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  ReplyFn reply;
};

// True when the name is a command (the request is then answered, now or by its task);
// false for any other name, leaving the request unanswered for the shell to refuse.
bool command_dispatcher(const AppContext& ctx, CommandRequest request);

// The shell's refusal of an unknown name: "Command {} not found".
std::string command_not_found_text(std::string_view name);

}  // namespace sorvik
