// Opening the database handle: connection settings, SQL functions, schema, migrations, bulk
// indexes and the three readers; the writer lock and the readers' rotation.
#include "db/db.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/log.h"
#include "core/private_files.h"

#include "db/functions.h"
#include "db/migrate.h"
#include "db/schema.h"

namespace sorvik::db {
namespace {

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Status set_busy_timeout(Connection& conn) {
  return conn.exec(fmt::format("PRAGMA busy_timeout = {}", BUSY_TIMEOUT_MS));
}

// The database and its side files are the user's alone: a missing file is created 0600 here
// (never through a link) before SQLite opens it, and SQLite gives its -wal, -shm and -journal
// files the mode of the database file. Side files of an older start are narrowed as well.
Status prepare_private_database(const std::filesystem::path& path) {
  const int fd = private_files::open_private(path.c_str(), O_RDWR | O_CREAT);
  if (fd < 0) return fail(AppError::io(fmt::format("{}: {}", path.string(), os_error_text(-fd))));
  ::close(fd);
  for (const char* side : {"-wal", "-shm", "-journal"}) private_files::tighten(path.string() + side);
  return {};
}

Result<Connection> open_reader(const std::filesystem::path& path) {
  auto conn = Connection::open(path);
  if (!conn) return fail(conn.error());
  if (auto st = connection_pragmas(*conn); !st) return fail(st.error());
  if (auto st = conn->exec("PRAGMA query_only = ON"); !st) return fail(st.error());
  if (auto st = register_sql_functions(*conn); !st) return fail(st.error());
  return conn;
}

}  // namespace

Status set_journal_mode_wal(Connection& conn) {
  // The auto-vacuum mode is written into the file's first page and cannot change after it
  // without a rebuild; switching to the log writes that page.
  auto pages = conn.query_int("PRAGMA page_count");
  if (!pages) return fail(pages.error());
  if (*pages == 0) {
    if (auto st = conn.exec("PRAGMA auto_vacuum = INCREMENTAL"); !st) return st;
  }
  auto mode = conn.query_text("PRAGMA journal_mode = WAL");
  if (!mode) return fail(mode.error());
  std::string got = mode->value_or("");
  if (!equals_ignore_ascii_case(got, "wal")) {
    diag("warning: journal_mode is {}, expected WAL", got);
  }
  return {};
}

Status connection_pragmas(Connection& conn) {
  // The busy time-out first: every later setting may have to wait for another connection.
  if (auto st = set_busy_timeout(conn); !st) return st;
  if (auto st = set_journal_mode_wal(conn); !st) return st;
  static constexpr std::string_view kSettings[] = {
      "PRAGMA synchronous = NORMAL",   "PRAGMA temp_store = MEMORY",
      "PRAGMA cache_size = -65536",    "PRAGMA mmap_size = 1073741824",
      "PRAGMA foreign_keys = ON",      "PRAGMA journal_size_limit = 67108864",
  };
  for (auto sql : kSettings) {
    if (auto st = conn.exec(sql); !st) return st;
  }
  return {};
}

Result<std::shared_ptr<Db>> Db::open(const std::filesystem::path& path) {
  std::shared_ptr<Db> db(new Db());
  db->path_ = path;

  if (auto st = prepare_private_database(path); !st) return fail(st.error());
  auto writer = Connection::open(path);
  if (!writer) return fail(writer.error());
  Connection& w = *writer;
  if (auto st = set_busy_timeout(w); !st) return fail(st.error());
  // The version is read before anything is written: a file of a newer layout is refused as it
  // is (no log mode, no schema), and one that is busy, damaged or not a database fails here.
  auto version = w.query_int("PRAGMA user_version");
  if (!version) return fail(version.error());
  if (*version > SCHEMA_VERSION) {
    return fail(AppError::db(fmt::format(
        "database user version {} is newer than this program's version {}; refusing to downgrade",
        *version, SCHEMA_VERSION)).with_code(kErrDbNewer));
  }
  // A new file gets its auto-vacuum mode with the log mode (set_journal_mode_wal), before the
  // schema script, whose own setting would come too late to take effect.
  if (auto st = connection_pragmas(w); !st) return fail(st.error());
  if (auto st = register_ngram_functions(w); !st) return fail(st.error());
  if (auto st = register_sql_functions(w); !st) return fail(st.error());
  if (auto st = w.exec(SCHEMA_SQL); !st) return fail(st.error());
  if (*version != SCHEMA_VERSION) {
    if (auto st = migrate(w, *version); !st) return fail(st.error());
  }
  if (auto st = migrate_search_indexes(w); !st) return fail(st.error());

  auto pending = w.query_int(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'pending_names'");
  if (!pending) return fail(pending.error());
  db->names_pending_.store(*pending > 0);

  if (auto st = w.exec(BULK_INDEX_SQL); !st) return fail(st.error());
  if (*pending == 0) {
    if (auto st = w.exec(NAME_INDEX_SQL); !st) return fail(st.error());
  }

  for (auto& slot : db->readers_) {
    auto reader = open_reader(path);
    if (!reader) return fail(reader.error());
    slot.conn = std::move(*reader);
  }
  db->writer_.conn = std::move(w);
  return db;
}

ConnectionLock Db::writer() {
  return ConnectionLock(std::unique_lock(writer_.mu), writer_.conn, &write_generation_);
}

namespace {

// Frees the connection's page cache and drops its memory map of the file (mapped pages that a
// job read or wrote stay resident otherwise); the map comes back, at its size, as reads need it.
void release_connection_memory(Connection& conn) {
  if (!conn.get()) return;
  sqlite3_db_release_memory(conn.get());
  auto size = conn.query_int("PRAGMA mmap_size");
  if (!size || *size <= 0) return;
  (void)conn.exec("PRAGMA mmap_size = 0");
  (void)conn.exec(fmt::format("PRAGMA mmap_size = {}", *size));
}

}  // namespace

void Db::release_memory() {
  {
    std::lock_guard lock(writer_.mu);
    release_connection_memory(writer_.conn);
  }
  for (auto& slot : readers_) {
    std::lock_guard lock(slot.mu);
    release_connection_memory(slot.conn);
  }
}

ConnectionLock Db::read_connection() {
  const unsigned start = next_reader_.fetch_add(1, std::memory_order_relaxed) % READER_COUNT;
  for (unsigned i = 0; i < READER_COUNT; ++i) {
    Slot& slot = readers_[(start + i) % READER_COUNT];
    std::unique_lock lock(slot.mu, std::try_to_lock);
    if (lock.owns_lock()) return ConnectionLock(std::move(lock), slot.conn);
  }
  Slot& first = readers_[start];
  return ConnectionLock(std::unique_lock(first.mu), first.conn);
}

}  // namespace sorvik::db
