// Texts of AppError: what the page shows for a failed command, and the debug form used only
// in fatal messages.
#include "core/errors.h"

#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/language.h"

namespace sorvik {

namespace {

// SQLite's primary result codes for a database held by another connection.
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;

std::string_view kind_name(AppError::Kind k) {
  switch (k) {
    case AppError::Kind::Io: return "Io";
    case AppError::Kind::Db: return "Db";
    case AppError::Kind::Zip: return "Zip";
    case AppError::Kind::Xml: return "Xml";
    case AppError::Kind::Shell: return "Shell";
    case AppError::Kind::Msg: return "Msg";
    case AppError::Kind::AuthExpired: return "AuthExpired";
  }
  return "Unknown";
}

// The page recognises an expired NAS session by the beginnings of these texts.
std::string auth_expired_text() {
  return std::string(pick_text("NAS 로그인이 만료되었습니다. 다시 로그인하세요.",
                               "NAS login expired. Please log in again.",
                               "NAS のログインの有効期限が切れました。もう一度ログインしてください。"));
}

}  // namespace

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

AppError AppError::io_errno(int err) {
  return io(std::error_code(err, std::generic_category()));
}

AppError AppError::msg3(std::string_view ko, std::string_view en, std::string_view ja) {
  return msg(std::string(pick_text(ko, en, ja)));
}

bool AppError::is_db_busy() const {
  const int primary = sqlite_code_ & 0xff;
  return kind_ == Kind::Db && (primary == kSqliteBusy || primary == kSqliteLocked);
}

std::string_view AppError::error_kind() const {
  if (!code_.empty()) return code_;
  if (is_db_busy()) return "db_busy";
  switch (kind_) {
    case Kind::Io: return "io";
    case Kind::Db: return "db";
    case Kind::Zip: return "zip";
    case Kind::Xml: return "xml";
    case Kind::Shell: return "shell";
    case Kind::Msg: return "msg";
    case Kind::AuthExpired: return "auth_expired";
  }
  return "msg";
}

std::string AppError::text() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("io: {}", detail_);
    case Kind::Db: return fmt::format("db: {}", detail_);
    case Kind::Zip: return fmt::format("zip: {}", detail_);
    case Kind::Xml: return fmt::format("xml: {}", detail_);
    case Kind::Shell: return fmt::format("shell: {}", detail_);
    case Kind::Msg: return detail_;
    case Kind::AuthExpired: return auth_expired_text();
  }
  return detail_;
}

std::string AppError::debug() const {
  if (kind_ == Kind::AuthExpired) return std::string(kind_name(kind_));
  // The payload as a quoted, escaped string.
  std::string quoted = nlohmann::json(detail_).dump(-1, ' ', false,
                                                    nlohmann::json::error_handler_t::replace);
  return fmt::format("{}({})", kind_name(kind_), quoted);
}

}  // namespace sorvik
