// One request of the page for a native command, with its one-shot reply channel. The shell
// builds it from what the page sent; the dispatcher answers it.
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace sorvik {

// The one-shot reply channel: ok with the command's value, or a failure whose value is the
// error's text as a JSON string and whose kind (AppError::error_kind, "shell" for the shell's
// own refusals) travels beside it. Replies keep the field order of their records, hence the
// ordered JSON type (it converts to and from nlohmann::json). A receiver that has no use for
// the kind may take only (ok, value).
class ReplyFn {
 public:
  using Fn = std::function<void(bool ok, nlohmann::ordered_json value, std::string_view error_kind)>;

  ReplyFn() = default;
  template <class F>
    requires std::invocable<F&, bool, nlohmann::ordered_json, std::string_view>
  ReplyFn(F fn) : fn_(std::move(fn)) {}
  template <class F>
    requires(std::invocable<F&, bool, nlohmann::ordered_json> &&
             !std::invocable<F&, bool, nlohmann::ordered_json, std::string_view>)
  ReplyFn(F fn)
      : fn_([fn = std::move(fn)](bool ok, nlohmann::ordered_json value, std::string_view) mutable {
          fn(ok, std::move(value));
        }) {}

  void operator()(bool ok, nlohmann::ordered_json value, std::string_view error_kind = {}) const {
    fn_(ok, std::move(value), ok ? std::string_view{} : (error_kind.empty() ? "shell" : error_kind));
  }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  Fn fn_;
};

struct CommandRequest {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  ReplyFn reply;
};

}  // namespace sorvik
