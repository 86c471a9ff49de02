// The desktop application alone (no command-line modes), for the start-to-close tests. Like
// every program that indexes, it serves as its own text-extraction worker when started as one.
#include "app/run.h"
#include "extract/worker_main.h"

int main(int argc, char** argv) {
  if (auto code = sorvik::extract::run_extract_worker_if_asked(argc, argv)) return *code;
  return sorvik::run_app(argc, argv);
}
