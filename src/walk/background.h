// The start step of every indexer pool thread (walker and parse pools): a thread name and
// background priority (nice 19 and the idle I/O class) for the calling thread alone.
#pragma once

#include <string>

namespace sorvik::walk {

// Lowers the calling thread's CPU and I/O priority. Failures are ignored.
void enter_background_mode();

// Names the calling thread (cut to the 15 characters Linux keeps).
void set_thread_name(const std::string& name);

}  // namespace sorvik::walk
