// Finding the extraction worker that has a document now, for tests that end or stop it in the
// middle of the document as the user or the kernel would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "extract/worker_pool.h"

namespace sorvik::testing {

// The pid of the worker busy on `path` other than `not_this`, polled every millisecond for up to a
// minute (a loaded machine may take that long to come to it); none after that.
inline std::optional<pid_t> worker_busy_on(const std::filesystem::path& path, pid_t not_this = 0) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < limit) {
    if (auto pid = extract::worker_on(path); pid && *pid != not_this) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

}  // namespace sorvik::testing
