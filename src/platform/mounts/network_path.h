// Whether a path lives on the network: a share address ("//host/share...") always does; any other
// absolute path does when the mount that holds it is a network file system. Answers are cached
// until the mount table changes: a share mounted on a folder already asked about is seen at once
// (calls on it must be bounded from then on).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/mounts/mounts.h"

namespace sorvik {

// True when `path` is on the network. Never fails; a relative path or one under no known mount
// is local and not cached.
bool is_network_path(const std::filesystem::path& path);

// The test behind is_network_path, with its own cache and mount-table reader (tests give a
// fixture reader; the process-wide instance reads /proc/self/mountinfo).
class NetworkPathTest {
 public:
  using MountReader = std::function<std::vector<mounts::MountEntry>()>;
  // True when the table changed since it was last asked (the cache is then forgotten).
  using ChangeProbe = std::function<bool()>;
  // The cache is cleared when it reaches this many entries, so it cannot grow without bound.
  static constexpr std::size_t CACHE_LIMIT = 4096;

  explicit NetworkPathTest(MountReader reader, ChangeProbe changed = {});
  bool is_network(const std::filesystem::path& path);
  std::size_t cached_count() const;
  // The whole table as last read, read again once it changed (empty when it cannot be read).
  std::shared_ptr<const std::vector<mounts::MountEntry>> table();
  // Reads another table from now on, forgetting every cached answer.
  void set_reader(MountReader reader);

 private:
  // Forgets the answers and the table when the probe says the table changed.
  void forget_if_changed();

  mutable std::shared_mutex mu_;  // guards reader_, cache_ and table_
  MountReader reader_;
  ChangeProbe changed_;  // set once at construction
  std::unordered_map<std::string, bool> cache_;
  std::shared_ptr<const std::vector<mounts::MountEntry>> table_;
};

// The process's mount table as the network test reads it (a fixture's in tests), kept until the
// kernel says it changed.
std::shared_ptr<const std::vector<mounts::MountEntry>> mount_table_now();

// Makes the process-wide test read this table (nullptr: /proc/self/mountinfo again). Tests
// only: they mark a temporary folder as a network mount with it.
void set_network_mount_reader_for_testing(NetworkPathTest::MountReader reader);

// The cache key of a path: repeated and trailing "/" and "." components do not make a new key.
std::string network_path_key(const std::filesystem::path& path);

}  // namespace sorvik
