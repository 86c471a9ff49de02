// The desktop application alone (no command-line modes), for the start-to-close tests.
#include "app/run.h"

int main(int argc, char** argv) { return sorvik::run_app(argc, argv); }
