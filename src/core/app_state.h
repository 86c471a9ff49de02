// AppState: the three shared references that setup registers in the state store and hands to
// every command that needs the database, the folder watchers or the NAS client.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace sorvik {

namespace db {
class Db;
}
namespace watcher {
class WatcherEntry;
}
namespace remote {
class RemoteClient;
}

// Folder id -> that folder's running watcher. Dropping an entry stops its watcher.
struct WatcherMap {
  std::mutex mu;
  std::unordered_map<std::int64_t, std::shared_ptr<watcher::WatcherEntry>> entries;

  // Takes a folder's watcher out of the map; it stops when the last reference goes, which
  // happens here, outside the lock. A folder without a watcher is left alone.
  void remove(std::int64_t folder_id) {
    std::shared_ptr<watcher::WatcherEntry> entry;
    {
      std::lock_guard lock(mu);
      auto it = entries.find(folder_id);
      if (it == entries.end()) return;
      entry = std::move(it->second);
      entries.erase(it);
    }
    entry.reset();
  }
};

// The NAS client, empty until server mode is set. The lock is held only to read or replace the
// client, never across a request, so a slow server never holds up a local search:
// set_remote_mode checks a new server first and stores it afterwards, and of two changes the one
// started later stays in force (`issued` numbers the changes, `applied` is the stored one's).
struct RemoteSlot {
  mutable std::shared_mutex mu;  // guards client and applied
  std::shared_ptr<remote::RemoteClient> client;
  std::uint64_t applied = 0;
  std::atomic<std::uint64_t> issued{0};

  std::shared_ptr<remote::RemoteClient> get() const {
    std::shared_lock lock(mu);
    return client;
  }
  void set(std::shared_ptr<remote::RemoteClient> c) {
    std::unique_lock lock(mu);
    client = std::move(c);
  }
};

struct AppState {
  std::shared_ptr<db::Db> db;
  std::shared_ptr<WatcherMap> watchers = std::make_shared<WatcherMap>();
  std::shared_ptr<RemoteSlot> remote = std::make_shared<RemoteSlot>();
};

}  // namespace sorvik
