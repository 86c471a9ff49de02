// AppError: the one error type of every fallible operation and command. Its text is what the
// user sees; a failed command replies with exactly that text, and its machine-readable kind
// (error_kind) travels beside the text so that callers and the page decide by kind, never by
// reading the words.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace sorvik {

class AppError {
 public:
  // Variants in their fixed order.
  enum class Kind : std::uint8_t { Io, Db, Zip, Xml, Shell, Msg, AuthExpired };

  static AppError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static AppError io(const std::error_code& ec) { return {Kind::Io, ec.message()}; }
  // An I/O error from errno (or another errno value).
  static AppError io_errno(int err);
  static AppError db(std::string detail) { return {Kind::Db, std::move(detail)}; }
  // A database error with SQLite's extended result code (0 when there is none).
  static AppError db(std::string detail, int sqlite_code) {
    AppError e{Kind::Db, std::move(detail)};
    e.sqlite_code_ = sqlite_code;
    return e;
  }
  static AppError zip(std::string detail) { return {Kind::Zip, std::move(detail)}; }
  static AppError xml(std::string detail) { return {Kind::Xml, std::move(detail)}; }
  static AppError shell(std::string detail) { return {Kind::Shell, std::move(detail)}; }
  static AppError msg(std::string text) { return {Kind::Msg, std::move(text)}; }
  // A ready message in the UI language of this moment.
  static AppError msg3(std::string_view ko, std::string_view en, std::string_view ja);
  static AppError auth_expired() { return {Kind::AuthExpired, {}}; }

  // The same error with a finer machine-readable kind (one of the kErr... names below).
  AppError with_code(std::string_view code) && {
    code_ = code;
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  // SQLite's extended result code of a Db error; 0 otherwise.
  int sqlite_code() const { return sqlite_code_; }
  // A Db error because another connection holds the database (SQLITE_BUSY or SQLITE_LOCKED).
  bool is_db_busy() const;
  // The machine-readable kind: the finer code when one was given, "db_busy" for a busy
  // database, else the variant's name in lower case ("io", "db", "msg", "auth_expired", ...).
  std::string_view error_kind() const;
  // The component's own text (empty for AuthExpired).
  const std::string& detail() const { return detail_; }
  // The user-facing text; AuthExpired picks its language now, not when raised.
  std::string text() const;
  // Variant name and payload, for fatal messages only.
  std::string debug() const;

  bool operator==(const AppError&) const = default;

 private:
  AppError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  int sqlite_code_ = 0;
  std::string_view code_;  // points at one of the kErr... constants
};

// Finer kinds the page or a caller acts on.
inline constexpr std::string_view kErrJobBusy = "job_busy";  // another indexing job runs
inline constexpr std::string_view kErrDataFolderRefused = "data_folder_refused";  // not safely the user's
inline constexpr std::string_view kErrDataFolderHeld = "data_folder_held";        // another instance holds it
inline constexpr std::string_view kErrPortTaken = "port_taken";                   // another program listens on the port

// The system's description of an errno value as the user sees it: its message followed by
// " (os error N)".
std::string os_error_text(int err);

template <class T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }

}  // namespace sorvik
