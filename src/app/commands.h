// The command table: each of the page's 56 commands with its kind (run on the caller or as a
// task) and its handler, a small function that decodes the command's arguments in order and
// calls the body. A subsystem plugs its command in by replacing the handler of its line.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/args.h"
#include "core/context.h"
#include "core/errors.h"

namespace sorvik {

// Where a command runs: Sync on the caller (the event-loop thread) to its end, Async as one task
// on the runtime's workers, Blocking as one job on the runtime's blocking pool (every command
// that waits on the disk or the database, so that neither the event loop nor a worker waits).
enum class CommandKind { Sync, Async, Blocking };

// A command's success value; records keep their field order.
using ReplyValue = nlohmann::ordered_json;

// One request as its handler sees it.
struct Call {
  const AppContext& ctx;
  const nlohmann::json& args;  // the arguments object of the request
  std::string_view command;    // the command's name
};

using CommandHandler = std::function<Result<ReplyValue>(const Call&)>;

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  CommandHandler handler;
};

// Every command, in a fixed order.
const std::vector<CommandSpec>& command_table();
// The command of exactly this name (byte for byte), or nullptr.
const CommandSpec* find_command(std::string_view name);

// The injected application state, decoded as the argument "state".
using StateRef = std::shared_ptr<AppState>;

template <class T>
Result<T> decode_one(const Call& c, std::string_view key) {
  if constexpr (std::is_same_v<T, StateRef>) {
    StateRef state = c.ctx.store ? c.ctx.store->get<AppState>() : nullptr;
    if (!state) return fail(args::argument_error(c.command, key, "application state is not registered"));
    return state;
  } else {
    return args::decode_arg<T>(c.args, key, c.command);
  }
}

// The success value of a body's result: its JSON value, null for a Status.
inline Result<ReplyValue> to_reply(Result<ReplyValue> r) { return r; }
inline Result<ReplyValue> to_reply(const Status& s) {
  if (!s) return fail(s.error());
  return ReplyValue(nullptr);
}
template <class T>
Result<ReplyValue> to_reply(Result<T> r) {
  if (!r) return fail(r.error());
  return ReplyValue(std::move(*r));
}

namespace detail {
template <class... Ts, class F, std::size_t... I>
Result<ReplyValue> with_args_impl(const Call& c, const std::array<std::string_view, sizeof...(Ts)>& keys,
                                  F& fn, std::index_sequence<I...>) {
  std::tuple<std::optional<Ts>...> values;
  std::optional<AppError> error;
  // In order; the first argument that cannot be had stops the decoding.
  (
      [&] {
        if (error) return;
        auto r = decode_one<Ts>(c, keys[I]);
        if (!r) {
          error = std::move(r.error());
          return;
        }
        std::get<I>(values).emplace(std::move(*r));
      }(),
      ...);
  if (error) return fail(std::move(*error));
  return to_reply(fn(std::move(*std::get<I>(values))...));
}
}  // namespace detail

// Decodes the arguments Ts... by keys (StateRef for the injected state, its key "state"),
// then calls fn with them. The first refusal is the result and fn does not run.
template <class... Ts, class F>
Result<ReplyValue> with_args(const Call& c, const std::array<std::string_view, sizeof...(Ts)>& keys, F&& fn) {
  return detail::with_args_impl<Ts...>(c, keys, fn, std::index_sequence_for<Ts...>{});
}

}  // namespace sorvik
