// Giving freed memory back to the system, and reading how much the process holds. The
// allocator keeps the pages that a job's threads freed (one arena per thread) until asked, so
// a process that indexed a million files would otherwise stay that large while it idles.
#pragma once

#include <cstdint>

namespace sorvik {

// Returns the free pages of every allocator arena to the system. Costs a walk of the free
// lists: call it after a large piece of work has ended, not on a hot path.
void give_back_free_memory();

// Large blocks (1 MiB and more: a drive's name store columns, a re-scan's copy of the drive)
// are mapped on their own and go back to the system the moment they are freed. Without it the
// allocator raises its threshold after the first such block is freed and serves the next ones
// from its arenas, where a copy freed after a re-scan stayed resident. Called once at start.
void map_large_blocks();
inline constexpr int LARGE_BLOCK_BYTES = 1 << 20;

// Resident set size of this process in bytes (0 when it cannot be read).
std::uint64_t resident_bytes();

}  // namespace sorvik
