// Process entry: the command-line modes first, then the desktop application.
#include <cstdio>

#include "cli/cli.h"

int main(int argc, char** argv) {
  if (auto code = sorvik::cli::handle_cli(argc, argv, sorvik::cli::default_hooks())) return *code;
  std::puts("Sorvik: the desktop application is not available in this build.");
  return 0;
}
