// Thin RAII owners of SQLite connections and statements, with a per-connection statement
// cache. Every value goes in through a bound parameter; errors come back as AppError::db.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sqlite3.h>

#include "core/errors.h"

namespace sorvik::db {

// The connection's last error as an AppError of the Db kind.
AppError sqlite_error(sqlite3* conn);
// An error code without a connection (open failures and the like).
AppError sqlite_error_code(int rc);

// Characters as SQLite's length() and substr() count them in UTF-8 text: every byte that is not
// a continuation byte (0x80..0xBF) starts one. This differs from text::code_point_count on
// malformed text; code that builds arguments for those SQL functions must count the same way.
inline std::size_t sqlite_char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}
// The bytes after the first n characters counted that way.
inline std::string_view after_sqlite_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (i < s.size() && n > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  return s.substr(i);
}

// One prepared statement. An owning statement is finalized when dropped; a statement
// borrowed from a connection's cache is only reset (and its bindings cleared), so that no
// half-read query keeps a read transaction open.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt, bool owned) : stmt_(stmt), owned_(owned) {}
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* get() const { return stmt_; }

  // Parameters are 1-based, as in the SQL text (?1, ?2, ...).
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind_null(int index);

  // Steps once: true with a row, false when done. A failed bind surfaces here.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Status run();
  // Resets for another run; bindings are kept.
  void reset();

  bool column_is_null(int col) const;
  std::int64_t column_int(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  int column_type(int col) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = true;
  int bind_rc_ = SQLITE_OK;
};

// One open connection. Not thread-safe on its own: the Db serialises use of each one.
class Connection {
 public:
  Connection() = default;
  // Opens for reading and writing, creating the file when missing.
  static Result<Connection> open(const std::filesystem::path& path);
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const { return conn_; }
  explicit operator bool() const { return conn_ != nullptr; }

  // Runs one or more statements as a batch; the first failing one ends it.
  Status exec(std::string_view sql);
  // A new statement, finalized when dropped.
  Result<Statement> prepare(std::string_view sql);
  // A statement from the connection's cache, reset with cleared bindings; it is reset again
  // when the returned handle is dropped.
  Result<Statement> cached(std::string_view sql);
  // The first column of the first row as an integer; no row is an error.
  Result<std::int64_t> query_int(std::string_view sql);
  // The first column of the first row as text (NULL gives nullopt); no row is an error.
  Result<std::optional<std::string>> query_text(std::string_view sql);
  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True while a transaction is open.
  bool in_transaction() const;
  // Runs ROLLBACK when a transaction is open (errors ignored).
  void rollback_if_open();

 private:
  explicit Connection(sqlite3* conn) : conn_(conn) {}
  void close();

  sqlite3* conn_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

// Runs "BEGIN DEFERRED" and, unless committed, rolls back when dropped.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn, std::string_view mode = "DEFERRED");
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  // COMMIT; on failure the transaction is rolled back and the error returned.
  Status commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

}  // namespace sorvik::db
