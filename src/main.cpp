// Process entry: the command-line modes first, then the desktop application.
#include <cstdio>

int main() {
  std::puts("Sorvik: the desktop application is not built yet.");
  return 0;
}
