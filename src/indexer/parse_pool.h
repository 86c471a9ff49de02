// The parse pool: a process-wide set of threads, twice the processor count (2 to 16), named
// "qx-parse-{i}" and running at background priority, on which a batch's entries are turned
// into document records in parallel. Created on first use and kept for the process.
#pragma once

#include <cstddef>
#include <functional>

namespace sorvik::indexer {

// Threads of the pool for a processor count (0: unknown).
unsigned parse_pool_size(unsigned processors);

// Runs fn(i) for every i in [0, n) on the pool's threads and waits for all of them. An
// exception thrown by fn is rethrown here after the other calls have ended. Calls from
// several threads are served one after the other.
void parse_pool_for(std::size_t n, const std::function<void(std::size_t)>& fn);

}  // namespace sorvik::indexer
