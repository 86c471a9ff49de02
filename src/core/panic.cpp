// The panic report. Everything a signal handler needs (log paths, the default thread names) is
// prepared at installation, so the signal path only makes system calls that are safe there:
// stat, rename, unlink, open, write and backtrace_symbols_fd.
#include "core/fd_io.h"
#include "core/panic.h"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/language.h"
#include "core/log.h"
#include "core/private_files.h"
#include "core/process.h"

namespace sorvik {
namespace {

constexpr const char* NON_STRING_PAYLOAD = "<non-string panic payload>";
constexpr int MAX_FRAMES = 128;
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int FATAL_SIGNAL_COUNT = sizeof(FATAL_SIGNALS) / sizeof(FATAL_SIGNALS[0]);

// A bounded text buffer that never allocates.
class FixedText {
 public:
  void add(std::string_view s) {
    const std::size_t n = std::min(s.size(), sizeof(buf_) - 1 - len_);
    std::memcpy(buf_ + len_, s.data(), n);
    len_ += n;
    buf_[len_] = '\0';
  }
  void add_int(long long v) {
    char digits[24];
    int i = 0;
    unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : v;
    do {
      digits[i++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) digits[i++] = '-';
    while (i > 0) add(std::string_view(&digits[--i], 1));
  }
  void add_hex(std::uintptr_t v) {
    char digits[2 + 2 * sizeof(v)];
    int i = 0;
    do {
      digits[i++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v != 0);
    add("0x");
    while (i > 0) add(std::string_view(&digits[--i], 1));
  }
  std::string_view view() const { return {buf_, len_}; }
  const char* c_str() const { return buf_; }
  void clear() { len_ = 0; buf_[0] = '\0'; }

 private:
  char buf_[PATH_MAX + 32] = {};
  std::size_t len_ = 0;
};

// What the hook keeps for the life of the process.
struct HookState {
  bool has_log = false;
  FixedText log_path;
  FixedText copies[3];  // "<log>.1" .. "<log>.3"
  bool names_ready = false;  // default_names read (at install, or at the first report before it)
  char default_names[2][16] = {};
  std::terminate_handler previous_terminate = nullptr;
  struct sigaction previous_actions[FATAL_SIGNAL_COUNT] = {};
};

HookState g_hook;
// The thread id that is writing a fatal report, 0 while none is.
std::atomic<long> g_reporting_tid{0};
alignas(16) char g_alt_stack[64 * 1024];

long current_tid() { return static_cast<long>(::syscall(SYS_gettid)); }

// rotate_log with the prepared paths: no allocation, so it can run in a signal handler.
void rotate_prepared_log() {
  struct stat st {};
  if (::stat(g_hook.log_path.c_str(), &st) != 0) return;  // fs-gate: own the log in the data folder
  if (static_cast<std::uintmax_t>(st.st_size) < LOG_ROTATE_BYTES) return;
  ::unlink(g_hook.copies[2].c_str());  // fs-gate: own the log's copies
  ::rename(g_hook.copies[1].c_str(), g_hook.copies[2].c_str());  // fs-gate: own the log's copies
  ::rename(g_hook.copies[0].c_str(), g_hook.copies[1].c_str());  // fs-gate: own the log's copies
  ::rename(g_hook.log_path.c_str(), g_hook.copies[0].c_str());  // fs-gate: own the log's copies
}

// One rendering of the block: the head (up to "backtrace:\n"), the frames one per line.
void emit_block(int fd, std::string_view head, void* const* frames, int count) {
  write_all(fd, head);
  if (count > 0) {
    ::backtrace_symbols_fd(frames, count, fd);  // each frame ends with "\n"
  } else {
    write_all(fd, "\n");
  }
}

// Standard error gets the block and one more "\n"; the log gets the block.
void deliver(std::string_view head, void* const* frames, int count) {
  emit_block(STDERR_FILENO, head, frames, count);
  write_all(STDERR_FILENO, "\n");
  if (!g_hook.has_log) return;
  rotate_prepared_log();
  const int fd = private_files::open_private(g_hook.log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT);
  if (fd < 0) return;
  emit_block(fd, head, frames, count);
  ::close(fd);
}

void prepare_default_names();

void thread_name_into(FixedText& out) {
  // A report before the hook is installed still tells the process's default name from a name
  // the thread chose (never from a signal handler: those exist only after the install).
  if (!g_hook.names_ready) prepare_default_names();
  char name[17] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  const std::string_view own(name, ::strnlen(name, 16));
  bool unnamed = own.empty();
  for (const auto& d : g_hook.default_names) {
    if (d[0] != '\0' && own == std::string_view(d, ::strnlen(d, 16))) unnamed = true;
  }
  if (!unnamed) return out.add(own);
  out.add(current_tid() == static_cast<long>(::getpid()) ? "main" : "unnamed");
}

void head_into(FixedText& out, long long seconds, std::string_view location, std::string_view message) {
  out.add("\n==== PANIC @ ");
  out.add_int(seconds < 0 ? 0 : seconds);
  out.add(" ====\nthread: ");
  thread_name_into(out);
  out.add("\nlocation: ");
  out.add(location);
  out.add("\nmessage: ");
  out.add(message);
  out.add("\nbacktrace:\n");
}

std::string head_text(std::string_view location, std::string_view message) {
  FixedText name;
  thread_name_into(name);
  return fmt::format("\n==== PANIC @ {} ====\nthread: {}\nlocation: {}\nmessage: {}\nbacktrace:\n",
                     std::max<std::int64_t>(0, now_unix()), name.view(), location, message);
}

void report_now(std::string_view location, std::string_view message) {
  void* frames[MAX_FRAMES];
  const int count = ::backtrace(frames, MAX_FRAMES);
  deliver(head_text(location, message), frames, count);
}

// True when this thread may write the fatal report. Another thread that is already reporting
// is given a moment to finish, since the first report ends the process anyway.
bool claim_fatal_report() {
  long expected = 0;
  const long me = current_tid();
  if (g_reporting_tid.compare_exchange_strong(expected, me)) return true;
  if (expected == me) return false;  // a failure inside our own report
  struct timespec pause {0, 100'000'000};
  for (int i = 0; i < 50; ++i) ::nanosleep(&pause, nullptr);
  return false;
}

void on_terminate() {
  if (claim_fatal_report()) {
    try {
      const auto error = std::current_exception();
      report_now(panic_location(error), panic_message(error));
    } catch (...) {
      // The report must not fail itself; the previous handler still runs.
    }
  }
  if (g_hook.previous_terminate != nullptr) g_hook.previous_terminate();
  std::abort();
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

const char* signal_text(int sig) {
  switch (sig) {
    case SIGSEGV: return "Segmentation fault";
    case SIGBUS: return "Bus error";
    case SIGFPE: return "Floating point exception";
    case SIGILL: return "Illegal instruction";
    case SIGABRT: return "Aborted";
    default: return "Fatal signal";
  }
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (claim_fatal_report()) {
    // Location: the signal, and for a fault the address that was touched.
    FixedText location;
    location.add("signal ");
    location.add(signal_name(sig));
    if (sig != SIGABRT && info != nullptr && info->si_code > 0) {
      location.add(" at address ");
      location.add_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    }
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    FixedText head;
    head_into(head, now.tv_sec, location.view(), signal_text(sig));
    void* frames[MAX_FRAMES];
    const int count = ::backtrace(frames, MAX_FRAMES);
    deliver(head.view(), frames, count);
  }
  // Hand the signal to the action that was there before: pending until this handler returns,
  // then delivered (for a fault, the instruction also faults again under that action).
  for (int i = 0; i < FATAL_SIGNAL_COUNT; ++i) {
    if (FATAL_SIGNALS[i] == sig) ::sigaction(sig, &g_hook.previous_actions[i], nullptr);
  }
  ::raise(sig);
  errno = saved_errno;
}

void prepare_log_paths(const std::filesystem::path& log_path) {
  if (log_path.empty() || log_path.native().size() + 3 > PATH_MAX) return;
  std::filesystem::path folder = log_path.parent_path();
  if (folder.empty()) folder = ".";
  std::string base = log_path.filename().string();
  if (base.empty()) base = "crash.log";
  g_hook.log_path.add(log_path.native());
  for (int n = 1; n <= 3; ++n) {
    g_hook.copies[n - 1].add((folder / fmt::format("{}.{}", base, n)).native());
  }
  g_hook.has_log = true;
}

// A thread that did not name itself carries the process's name; both spellings of it count.
void prepare_default_names() {
  std::ifstream comm(fmt::format("/proc/self/task/{}/comm", ::getpid()));  // fs-gate: system /proc: the thread's name
  std::string name;
  std::getline(comm, name);
  std::strncpy(g_hook.default_names[0], name.c_str(), 15);
  std::strncpy(g_hook.default_names[1], program_invocation_short_name, 15);
  g_hook.names_ready = true;
}

void install_signal_handlers() {
  stack_t alt {};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof(g_alt_stack);
  ::sigaltstack(&alt, nullptr);  // lets a stack overflow on this thread still be reported

  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < FATAL_SIGNAL_COUNT; ++i) {
    ::sigaction(FATAL_SIGNALS[i], &action, &g_hook.previous_actions[i]);
  }
}

}  // namespace

void install_panic_hook(const std::filesystem::path& log_path) {
  if (PANIC_HOOK_SET.exchange(true)) return;
  prepare_log_paths(log_path);
  prepare_default_names();
  void* warm[2];
  ::backtrace(warm, 2);  // loads the unwinder now, not inside a signal handler
  g_hook.previous_terminate = std::set_terminate(on_terminate);
  install_signal_handlers();
}

void panic(const std::string& message, std::source_location where) { throw PanicError(message, where); }

std::string format_location(const std::source_location& where) {
  return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

std::string panic_message(std::exception_ptr error) {
  if (!error) return NON_STRING_PAYLOAD;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : NON_STRING_PAYLOAD;
  } catch (...) {
  }
  return NON_STRING_PAYLOAD;
}

std::string panic_location(std::exception_ptr error) {
  if (!error) return "unknown";
  try {
    std::rethrow_exception(error);
  } catch (const PanicError& e) {
    return format_location(e.where());
  } catch (...) {
  }
  return "unknown";
}

std::string current_thread_name() {
  FixedText name;
  thread_name_into(name);
  return std::string(name.view());
}

void report_panic(std::string_view message, std::string_view location) {
  try {
    report_now(location, message);
  } catch (...) {
  }
}

void fatal_startup(std::string_view message, std::source_location where) {
  report_panic(message, format_location(where));
  std::fflush(nullptr);
  std::_Exit(START_FAILED_EXIT);
}

void refuse_start(const std::optional<std::filesystem::path>& data_dir, const std::function<std::string()>& word) {
  exchange_ui_language(start_language(data_dir.value_or(std::filesystem::path())));
  std::string line;
  try {
    line = word();
  } catch (...) {
    line = "Sorvik cannot start.";
  }
  // One line, whatever the reason carries (a path may hold a line break).
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::replace(line.begin(), line.end(), '\r', ' ');
  diag_line(line);
  std::fflush(nullptr);
  std::_Exit(START_FAILED_EXIT);
}

std::filesystem::path hold_data_folder_or_end(const std::filesystem::path& folder, std::source_location where) {
  auto held = private_files::hold_data_folder(folder);
  if (held) return *held;
  if (held.error().error_kind() != kErrDataFolderRefused) fatal_startup(held.error().text(), where);
  // A refusal is worded when it is made: once more, in the user's language.
  const std::uint8_t program_language = exchange_ui_language(start_language(folder));
  held = private_files::hold_data_folder(folder);
  if (held) {  // mended meanwhile
    exchange_ui_language(program_language);
    return *held;
  }
  if (held.error().error_kind() != kErrDataFolderRefused) fatal_startup(held.error().text(), where);
  refuse_start(folder, [&] { return held.error().text(); });
}

}  // namespace sorvik
