// The panic report: an exception that escapes or a fatal signal writes a block with time, thread,
// location, message and stack trace to standard error and to "crash.log", then the previous
// handler runs (the default terminate, or the signal's previous action).
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace sorvik {

// Installs the terminate handler and the handlers of SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT
// once per process (PANIC_HOOK_SET); later calls do nothing. `log_path` is the full path of
// "crash.log".
void install_panic_hook(const std::filesystem::path& log_path);

// An internal invariant broke. Carries the location of the throw so that the report can name it
// when the exception escapes.
class PanicError : public std::runtime_error {
 public:
  explicit PanicError(const std::string& message,
                      std::source_location where = std::source_location::current())
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// Throws PanicError with the caller's location.
[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

// "file:line:column".
std::string format_location(const std::source_location& where);

// The text of a caught exception: what() of a std::exception, a thrown string, or
// "<non-string panic payload>".
std::string panic_message(std::exception_ptr error);
// The location of a caught exception: the throw site of a PanicError, else "unknown".
std::string panic_location(std::exception_ptr error);

// The name of the calling thread for reports: its own name, "main" for the unnamed main thread,
// "unnamed" for any other thread without a name of its own.
std::string current_thread_name();

// Writes a panic block for a failure that was caught (a job or loop that goes on), to standard
// error and to the installed log when there is one. Does not end the process.
void report_panic(std::string_view message, std::string_view location);

// A start-up that cannot complete for a broken invariant: reports like a panic and ends the
// process with START_FAILED_EXIT.
[[noreturn]] void fatal_startup(std::string_view message,
                                std::source_location where = std::source_location::current());

// The exit code of a start that cannot go on (refused or fatal).
inline constexpr int START_FAILED_EXIT = 101;

// A start that cannot go on for a reason the user can see to (a data folder that is not safely
// theirs, a database another program holds, a full disk, a port in use): the UI language is set
// to the one start_language finds for `data_dir` (the locale's when there is none), `word`
// words the reason in it, and that reason alone goes to standard error as one plain line; the
// process ends with START_FAILED_EXIT. No panic block, no stack trace, nothing written into the
// data folder.
[[noreturn]] void refuse_start(const std::optional<std::filesystem::path>& data_dir,
                               const std::function<std::string()>& word);

// Holds the data folder (private_files::hold_data_folder) and gives the road to it. A folder
// that is refused ends the start through refuse_start (worded once more, in the user's
// language); any other failure is a fatal start-up error as above.
std::filesystem::path hold_data_folder_or_end(const std::filesystem::path& folder,
                                              std::source_location where = std::source_location::current());

}  // namespace sorvik
