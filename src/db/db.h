// The content database handle: one writing connection behind a mutex and three read-only
// connections handed out in rotation, all on one SQLite file in write-ahead-log mode.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/errors.h"
#include "db/shared_counts.h"
#include "db/sqlite.h"

namespace sorvik::db {

// The layout this program writes; a file of a higher version is refused, never downgraded.
inline constexpr std::int64_t SCHEMA_VERSION = 4;
inline constexpr int READER_COUNT = 3;
inline constexpr int BUSY_TIMEOUT_MS = 5000;
// The error kind of a file whose layout is newer than this program's.
inline constexpr std::string_view kErrDbNewer = "db_newer";

// The per-connection settings every connection of a Db gets.
Status connection_pragmas(Connection& conn);

// Puts the connection's file in write-ahead-log mode. A file without a page yet first gets
// incremental auto-vacuum: the mode takes effect only before the first page is written, and the
// log mode writes it. Every connection that may be the first on a new file (the start's check
// included) enters the log mode through here.
Status set_journal_mode_wal(Connection& conn);

// A connection held under its mutex; released when dropped. The writer's lock also advances
// the write generation when taken and again when released (odd while it is held).
class ConnectionLock {
 public:
  ConnectionLock(std::unique_lock<std::mutex> lock, Connection& conn,
                 std::atomic<std::uint64_t>* generation = nullptr)
      : lock_(std::move(lock)), conn_(&conn), generation_(generation) {
    if (generation_) generation_->fetch_add(1, std::memory_order_acq_rel);
  }
  ConnectionLock(ConnectionLock&& o) noexcept
      : lock_(std::move(o.lock_)), conn_(o.conn_), generation_(std::exchange(o.generation_, nullptr)) {}
  ConnectionLock& operator=(ConnectionLock&&) = delete;
  ~ConnectionLock() {
    if (generation_) generation_->fetch_add(1, std::memory_order_acq_rel);
  }
  Connection& conn() const { return *conn_; }
  Connection* operator->() const { return conn_; }
  Connection& operator*() const { return *conn_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Connection* conn_;
  std::atomic<std::uint64_t>* generation_;
};

class Db {
 public:
  // Opens (creating when missing) the database at path: settings, SQL functions, schema,
  // migrations, bulk indexes and the three readers. Any failure is returned; nothing stays open.
  static Result<std::shared_ptr<Db>> open(const std::filesystem::path& path);

  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // The file path given to open; code that needs a connection of its own opens this path.
  const std::filesystem::path& path() const { return path_; }

  // The writing connection, waiting as long as needed.
  ConnectionLock writer();
  // A reader: the first free one starting at the rotation point, else waits for that one.
  ConnectionLock read_connection();

  // Set while the file-name backfill has not finished, so documents.name may be NULL.
  bool names_pending() const { return names_pending_.load(std::memory_order_acquire); }
  void clear_names_pending() { names_pending_.store(false, std::memory_order_release); }

  // Counts kept until the next write (see shared_counts.h).
  SharedCounts& shared_counts() { return counts_; }

  // Frees the page cache of every connection (each under its own lock, one after the other);
  // called when a large job has ended, so that its pages do not stay resident while idle.
  void release_memory();

  // Converts a file not yet in incremental auto-vacuum (rebuilding it once) when its disk has
  // room for the rebuild, then returns free pages in small cycles. Without that room it fails,
  // saying so, and changes nothing.
  Status vacuum_maintenance();

 private:
  struct Slot {
    std::mutex mu;
    Connection conn;
  };
  Db() = default;

  std::array<Slot, READER_COUNT> readers_;
  std::filesystem::path path_;
  Slot writer_;
  std::atomic<unsigned> next_reader_{0};
  std::atomic<bool> names_pending_{false};
  // Advanced by every writer lock, taken and released (the only way in for writes).
  std::atomic<std::uint64_t> write_generation_{0};
  // Last, so that it is destroyed first: it waits for counts that still read through readers_.
  SharedCounts counts_{write_generation_};
};

// Free-function forms of the two ways in.
inline ConnectionLock read_connection(Db& db) { return db.read_connection(); }

}  // namespace sorvik::db
