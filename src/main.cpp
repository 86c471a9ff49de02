// Process entry: the command-line modes first, then the desktop application.
#include "app/run.h"
#include "cli/cli.h"
#include "core/memory.h"

int main(int argc, char** argv) {
  sorvik::map_large_blocks();
  if (auto code = sorvik::cli::handle_cli(argc, argv, sorvik::cli::default_hooks())) return *code;
  return sorvik::run_app(argc, argv);
}
