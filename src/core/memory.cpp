// Giving freed memory back, and the resident set size.
#include "core/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

namespace sorvik {

void give_back_free_memory() { ::malloc_trim(0); }

void map_large_blocks() { ::mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK_BYTES); }

std::uint64_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");  // fs-gate: system /proc/self/statm
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  const int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace sorvik
