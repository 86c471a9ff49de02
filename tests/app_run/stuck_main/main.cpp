// The desktop application with one thread of its own that keeps asking a folder about names
// it never asked before (SORVIK_TEST_STAT_LOOP names the folder): once that folder's mount stops
// answering, the thread is stuck in the kernel, as a thread on some road that does not bound
// its file calls would be. The start-to-close tests check that such a thread cannot keep the
// next start out.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "app/run.h"
#include "extract/worker_main.h"
#include "platform/bounded_io/bounded_io.h"

int main(int argc, char** argv) {
  if (auto code = sorvik::extract::run_extract_worker_if_asked(argc, argv)) return *code;
  if (auto code = sorvik::bounded_io::run_helper_if_asked(argc, argv)) return *code;
  if (const char* folder = std::getenv("SORVIK_TEST_STAT_LOOP")) {
    std::thread([dir = std::string(folder)] {
      for (unsigned long i = 0;; ++i) {
        struct stat st {};
        (void)::stat((dir + "/probe-" + std::to_string(i)).c_str(), &st);
        ::usleep(20000);
      }
    }).detach();
  }
  return sorvik::run_app(argc, argv);
}
