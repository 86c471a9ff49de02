// The desktop application alone (no command-line modes), for the start-to-close tests. Like
// every program that indexes, it serves as its own text-extraction worker and file-call helper
// when started as one.
#include "app/run.h"
#include "extract/worker_main.h"
#include "platform/bounded_io/bounded_io.h"

int main(int argc, char** argv) {
  if (auto code = sorvik::extract::run_extract_worker_if_asked(argc, argv)) return *code;
  if (auto code = sorvik::bounded_io::run_helper_if_asked(argc, argv)) return *code;
  return sorvik::run_app(argc, argv);
}
