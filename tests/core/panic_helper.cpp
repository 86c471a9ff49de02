// A small program that installs the panic report and then fails in the way its second argument
// names, so tests can read the report of a real crash.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/panic.h"

namespace {

// A real invalid write; the undefined-behaviour checker must let it reach the signal handler.
__attribute__((no_sanitize("undefined"))) void fault() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

void on_thread(const char* name, void (*body)()) {
  std::thread worker([name, body] {
    if (name != nullptr) pthread_setname_np(pthread_self(), name);
    body();
  });
  worker.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);  // the crashes are on purpose; leave no core files behind
  const std::string mode = argv[2];
  if (mode == "fatal-before-hook") sorvik::fatal_startup("no data folder");
  sorvik::install_panic_hook(argv[1]);
  if (mode == "throw-main") throw std::runtime_error("the index is inconsistent");
  if (mode == "panic-named") on_thread("qx-parse-3", [] { sorvik::panic("slot already taken"); });
  if (mode == "throw-int-unnamed") on_thread(nullptr, [] { throw 42; });
  if (mode == "fault-main") fault();
  if (mode == "fault-named") on_thread("qx-walk-1", fault);
  if (mode == "abort-unnamed") on_thread(nullptr, [] { std::abort(); });
  if (mode == "report") {
    sorvik::report_panic("job failed", "jobs.cpp:10:5");
    return 0;
  }
  if (mode == "fatal-startup") sorvik::fatal_startup("cannot create the data folder");
  return 3;
}
