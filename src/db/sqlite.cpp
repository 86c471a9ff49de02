// RAII owners of SQLite connections and statements, and the statement cache.
#include "db/sqlite.h"

#include <cstring>
#include <string_view>
#include <utility>

namespace sorvik::db {

// Carries the extended code, whose low byte is the primary one: 517 (SQLITE_BUSY_SNAPSHOT) & 0xff
// is 5 (SQLITE_BUSY). The message belongs to the connection's latest call, so ask before making
// another.
AppError sqlite_error(sqlite3* conn) {
  if (conn == nullptr) return AppError::db("out of memory");
  return AppError::db(sqlite3_errmsg(conn), sqlite3_extended_errcode(conn));
}

AppError sqlite_error_code(int rc) { return AppError::db(sqlite3_errstr(rc), rc); }

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)), owned_(o.owned_), bind_rc_(o.bind_rc_) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    this->~Statement();
    stmt_ = std::exchange(o.stmt_, nullptr);
    owned_ = o.owned_;
    bind_rc_ = o.bind_rc_;
  }
  return *this;
}

// A moved-from handle holds null and does nothing. A borrowed statement still belongs to its
// Connection, whose close() finalizes it, so the handle must be dropped before that.
Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  stmt_ = nullptr;
}

// Only the first failure is remembered, which lets calls be chained unchecked: a later good bind
// does not hide it, and step() then refuses to run.
Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away before step().
  // A view whose data() is null binds NULL, not an empty text.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Result<bool> Statement::step() {
  if (bind_rc_ != SQLITE_OK) return fail(sqlite_error_code(bind_rc_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(sqlite3_db_handle(stmt_)));
}

Status Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() {
  // The return value repeats the error of the last step, which step() has already reported.
  sqlite3_reset(stmt_);
}

bool Statement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }

std::string Statement::column_text(int col) const {
  // The text is asked for before its byte count, since this call may convert the value to UTF-8
  // and change the length. NULL comes back as an empty string; column_is_null tells the two apart.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

// ---- Connection ----

namespace {

// A database in the held data folder is named through the folder's descriptor
// ("/proc/self/fd/<n>/sorvik.db", core/private_files.h). SQLite's own file layer resolves the
// symbolic links of a name once, at open, and would turn that road back into the folder's
// name, by which it then reaches the log, shared-memory and journal files later on. This file
// layer is SQLite's own with that one step left out for such names.
constexpr std::string_view kHeldRoad = "/proc/self/fd/";
sqlite3_vfs* base_vfs = nullptr;  // set once, under held_vfs's static initialisation

int held_full_pathname(sqlite3_vfs*, const char* name, int out_size, char* out) {
  const std::string_view n(name);
  if (!n.starts_with(kHeldRoad)) return base_vfs->xFullPathname(base_vfs, name, out_size, out);
  // The terminator needs a byte too: a name of 20 bytes fits from an out_size of 21.
  if (n.size() >= static_cast<std::size_t>(out_size)) return SQLITE_CANTOPEN;
  std::memcpy(out, n.data(), n.size() + 1);
  return SQLITE_OK;
}

// The static initialiser registers the layer once, even with several threads opening at the same
// time. The vfs object is static because SQLite keeps the pointer. It starts as a copy of the
// default layer, and registering with 0 leaves that one the default. A null name makes the open
// use the default layer.
const char* held_vfs() {
  static const char* name = [] {
    static sqlite3_vfs vfs{};
    base_vfs = sqlite3_vfs_find(nullptr);
    if (base_vfs == nullptr) return static_cast<const char*>(nullptr);
    vfs = *base_vfs;
    vfs.zName = "sorvik-held-folder";
    vfs.pNext = nullptr;
    vfs.xFullPathname = held_full_pathname;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
  }();
  return name;
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, held_vfs());  // fs-gate: own the database file in the data folder
  // A failed open usually still hands out a connection, which holds the message and has to be
  // closed; the error is therefore built first.
  if (rc != SQLITE_OK) {
    AppError err = raw ? sqlite_error(raw) : sqlite_error_code(rc);
    sqlite3_close_v2(raw);
    return fail(err);
  }
  // Calls return primary codes, while sqlite_error still reads the extended one.
  sqlite3_extended_result_codes(raw, 0);
  return Connection(raw);
}

// A moved-from map has no promised content, so it is cleared: otherwise both connections could
// finalize the same statements. A Transaction points at its Connection object, so do not move the
// connection while one is open.
Connection::Connection(Connection&& o) noexcept
    : conn_(std::exchange(o.conn_, nullptr)), cache_(std::move(o.cache_)) {
  o.cache_.clear();
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    conn_ = std::exchange(o.conn_, nullptr);
    cache_ = std::move(o.cache_);
    o.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

// Cached statements are finalized first; any left over would keep the closed connection alive
// inside SQLite.
void Connection::close() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  if (conn_ != nullptr) sqlite3_close_v2(conn_);
  conn_ = nullptr;
}

// The copy supplies the terminating zero that sqlite3_exec needs. Outside a transaction, the
// statements before a failing one stay in effect.
Status Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(conn_, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  std::string detail = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return fail(AppError::db(std::move(detail), sqlite3_extended_errcode(conn_)));
}

// Only the first statement of the text is compiled and the rest is ignored. Text with nothing but
// blanks or comments compiles to null without an error, hence the check below.
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(conn_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(sqlite_error(conn_));
  }
  if (stmt == nullptr) return fail(AppError::db("empty statement"));
  return Statement(stmt, true);
}

// The key is the exact SQL text and entries stay until the connection closes, so values belong in
// parameters, not in the text. Handles for the same text share one statement: finish with one
// before asking again.
Result<Statement> Connection::cached(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(conn_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return fail(sqlite_error(conn_));
    }
    if (stmt == nullptr) return fail(AppError::db("empty statement"));
    it = cache_.emplace(std::string(sql), stmt).first;
  }
  sqlite3_reset(it->second);
  sqlite3_clear_bindings(it->second);
  return Statement(it->second, false);
}

// A NULL in the column reads as 0. The statement is finalized on return, so no read stays open.
Result<std::int64_t> Connection::query_int(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::db("query returned no rows"));
  return stmt->column_int(0);
}

Result<std::optional<std::string>> Connection::query_text(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::db("query returned no rows"));
  if (stmt->column_is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(stmt->column_text(0));
}

// Counts direct changes only: rows that a trigger deletes, such as those of doc_fts, are not
// included.
std::int64_t Connection::changes() const { return sqlite3_changes64(conn_); }

bool Connection::in_transaction() const { return conn_ != nullptr && sqlite3_get_autocommit(conn_) == 0; }

// SQLite ends the transaction by itself on some errors, such as a full disk, so the state is asked
// first.
void Connection::rollback_if_open() {
  if (in_transaction()) sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn, std::string_view mode) {
  // The mode is pasted into the SQL, so it must be a keyword: "IMMEDIATE" gives "BEGIN IMMEDIATE".
  // SQLite does not nest transactions, and a BEGIN inside an open one fails.
  std::string sql = "BEGIN ";
  sql += mode;
  if (auto st = conn.exec(sql); !st) return fail(st.error());
  return Transaction(&conn);
}

Transaction::~Transaction() {
  if (conn_ != nullptr) conn_->rollback_if_open();
}

Status Transaction::commit() {
  // Giving up the pointer first makes a second commit() an error and leaves the destructor nothing
  // to do.
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) return fail(AppError::db("transaction already finished"));
  auto st = conn->exec("COMMIT");
  // A COMMIT that fails, for example as busy, can leave the transaction open. The error in `st`
  // was built before the rollback and is unaffected by it.
  if (!st) conn->rollback_if_open();
  return st;
}

}  // namespace sorvik::db
