// The desktop application's run: sizes the work-stealing pool, becomes the single instance (or
// hands the arguments to the running one), builds the configuration and the window shell with
// the platform services, and gives the main thread to the event loop. Returns 0 when the
// arguments went to the running instance; otherwise the process ends with the event loop's exit
// code without waiting for background work.
#pragma once

namespace sorvik {

int run_app(int argc, char** argv);

}  // namespace sorvik
