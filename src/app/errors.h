// AppError: the one error type of every fallible operation and command. Its text is what the
// user sees; a failed command replies with exactly that text.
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
  static AppError zip(std::string detail) { return {Kind::Zip, std::move(detail)}; }
  static AppError xml(std::string detail) { return {Kind::Xml, std::move(detail)}; }
  static AppError shell(std::string detail) { return {Kind::Shell, std::move(detail)}; }
  static AppError msg(std::string text) { return {Kind::Msg, std::move(text)}; }
  // A ready message in the UI language of this moment.
  static AppError msg3(std::string_view ko, std::string_view en, std::string_view ja);
  static AppError auth_expired() { return {Kind::AuthExpired, {}}; }

  Kind kind() const { return kind_; }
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
};

template <class T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }

}  // namespace sorvik
