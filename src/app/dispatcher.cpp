// The command dispatcher: finds the command by its exact name, runs synchronous commands on
// the caller and asynchronous ones as a task on the runtime, and replies exactly once.
#include "app/dispatcher.h"

#include <exception>

#include <fmt/format.h>

#include "app/commands.h"

namespace sorvik {

namespace {

// Runs a handler; an exception that escapes it becomes the command's failure.
Result<ReplyValue> run_handler(const CommandSpec& spec, const AppContext& ctx, const nlohmann::json& args) {
  Call call{ctx, args, spec.name};
  try {
    return spec.handler(call);
  } catch (const std::exception& e) {
    return fail(AppError::msg(fmt::format("command {} failed: {}", spec.name, e.what())));
  } catch (...) {
    return fail(AppError::msg(fmt::format("command {} failed", spec.name)));
  }
}

void send_reply(const ReplyFn& reply, Result<ReplyValue> result) {
  if (!reply) return;
  if (result) {
    reply(true, std::move(*result));
  } else {
    reply(false, ReplyValue(result.error().text()), result.error().error_kind());
  }
}

}  // namespace

bool command_dispatcher(const AppContext& ctx, CommandRequest request) {
  const CommandSpec* spec = find_command(request.name);
  if (spec == nullptr) return false;

  if (spec->kind == CommandKind::Sync) {
    send_reply(request.reply, run_handler(*spec, ctx, request.args));
    return true;
  }
  if (!ctx.runtime) {
    send_reply(request.reply, fail(AppError::msg(fmt::format("command {} failed: no runtime", spec->name))));
    return true;
  }
  // The task owns the request; nobody waits for it.
  auto task = [ctx, spec, request = std::move(request)] {
    send_reply(request.reply, run_handler(*spec, ctx, request.args));
  };
  if (spec->kind == CommandKind::Blocking) {
    ctx.runtime->spawn_blocking(std::move(task));
  } else {
    ctx.runtime->spawn(std::move(task));
  }
  return true;
}

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

}  // namespace sorvik
