// Cleaning and reading typed SMB hosts and share addresses.
#include "smb/addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

#include <fmt/format.h>

#include "core/language.h"
#include "paths/paths.h"
#include "text/text.h"

namespace sorvik::smb {
namespace {

constexpr std::string_view kScheme = "smb://";
constexpr std::string_view kExample = "smb://192.168.0.10/share";
// DNS limits: a whole name, and one label of it.
constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxHostLabel = 63;

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// The five-character cap keeps the number well inside an int. from_chars stops at the first
// non-digit, so the end pointer is compared to refuse "44a", and it reads a minus sign, so "-1"
// falls to the range check. Leading zeros pass: "00445" is 445.
bool is_port(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  int value = 0;
  const auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  return ec == std::errc() && ptr == p.data() + p.size() && value > 0 && value < 65536;
}

AppError missing_host() { return AppError::msg3("호스트 누락", "Missing host", "ホストがありません"); }

// A host name by the rules of DNS names, which NetBIOS names (at most 15 characters) also meet:
// at most 253 characters, dot-separated labels of 1 to 63 characters. "." and ".." have empty
// labels and are refused, as is a name that begins with "-" (it could be read as an option).
bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxHostName || name.front() == '-') return false;
  // Counts the characters since the last dot; zero at a dot means an empty label, as in "a..b".
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!is_name_char(c) || ++label > kMaxHostLabel) return false;
  }
  // The last label has no dot after it to trigger the check in the loop, so "nas." is refused
  // here.
  return label != 0;
}

bool is_ipv6_literal(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating NUL, hence ">=".
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  in6_addr a{};
  // inet_pton needs a NUL-terminated string, which a string_view does not promise, so the text is
  // copied.
  return ::inet_pton(AF_INET6, std::string(text).c_str(), &a) == 1;
}

}  // namespace

std::string clean_auth_host(std::string_view typed) {
  std::string_view s = text::trim_white_space(typed);
  if (s.starts_with(kScheme)) s.remove_prefix(kScheme.size());
  while (s.starts_with('/')) s.remove_prefix(1);
  return std::string(s.substr(0, s.find('/')));
}

std::string_view strip_user_info(std::string_view text) {
  // Searching from the end lets a password hold "@": "me:p@ss@nas" gives "nas".
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at == 0) return text;
  if (text.substr(0, at).find(':') == std::string_view::npos) return text;
  return text.substr(at + 1);
}

std::string clean_browse_host(std::string_view typed) {
  std::string_view s = text::trim_white_space(typed);
  while (s.starts_with(kScheme)) s.remove_prefix(kScheme.size());
  s = strip_user_info(s);
  return std::string(s.substr(0, s.find('/')));
}

bool is_valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    // For "[::1]:445" the bracket closes at 4, so three characters, "::1", are checked and ":445"
    // is left as the rest.
    if (close == std::string_view::npos || !is_ipv6_literal(host.substr(1, close - 1))) return false;
    const std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && is_port(rest.substr(1));
  }
  std::string_view name = host;
  // An IPv6 address without brackets fails here: "fe80::1" splits at its first colon and leaves
  // ":1", which is no port.
  if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    if (!is_port(host.substr(colon + 1))) return false;
  }
  return is_host_name(name);
}

AppError invalid_host_error(std::string_view host) {
  // The format text is picked at run time, so the compiler cannot check it; each translation must
  // keep its one "{}".
  return AppError::msg(fmt::format(
      fmt::runtime(pick_text("잘못된 호스트입니다: {}", "Invalid host: {}", "無効なホストです: {}")), host));
}

// Judges nothing: a "[" without "]" leaves the whole text as the name, and a port that is_port
// refuses is dropped, so "nas:0" gives "nas" without a port.
HostPort split_host_port(std::string_view host) {
  HostPort out;
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close != std::string_view::npos) {
      name = host.substr(1, close - 1);
      if (host.substr(close + 1).starts_with(':')) port = host.substr(close + 2);
    }
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  out.name = std::string(name);
  if (is_port(port)) {
    int value = 0;
    // The result needs no check because is_port has already parsed the same text.
    std::from_chars(port.data(), port.data() + port.size(), value);
    out.port = value;
  }
  return out;
}

Result<ShareTarget> parse_share_url(std::string_view typed) {
  const std::string_view url = text::trim_white_space(typed);
  if (url.empty()) return fail(AppError::msg3("빈 URL", "Empty URL", "URL が空です"));
  std::string text;
  if (url.starts_with(kScheme)) {
    std::string_view rest = url.substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    // Only the part before the first slash is searched, so an "@" in a share name survives:
    // "me@nas/a@b" becomes "nas/a@b".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    text = std::string(rest);
  } else if (url.starts_with("//")) {
    std::string_view rest = url;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    text = std::string(strip_user_info(rest));
  } else {
    return fail(AppError::msg(fmt::format(
        "{}{}", pick_text("형식 오류. 예: ", "Invalid format. Example: ", "形式が正しくありません。例: "), kExample)));
  }
  const std::size_t slash = text.find('/');
  ShareTarget target;
  target.host = text.substr(0, slash);
  if (target.host.empty()) return fail(missing_host());
  if (slash == std::string::npos || slash + 1 >= text.size()) {
    return fail(AppError::msg3("공유 이름 누락", "Missing share name", "共有名がありません"));
  }
  const std::string_view after = std::string_view(text).substr(slash + 1);
  target.share = std::string(after.substr(0, after.find('/')));
  // Catches an empty name between two slashes, as in "nas//docs", which the length check above
  // lets through.
  if (target.share.empty()) return fail(AppError::msg3("공유 이름 누락", "Missing share name", "共有名がありません"));
  // Checked last, so a missing host or share gets its own message instead of the general format
  // error.
  if (!is_valid_host(target.host)) {
    return fail(AppError::msg(fmt::format(
        "{}{}", pick_text("형식 오류. 예: ", "Invalid format. Example: ", "形式が正しくありません。例: "), kExample)));
  }
  return target;
}

namespace {

// Percent-encodes everything but name characters, "~", "$" and, when kept, "/".
std::string url_encoded(std::string_view text, bool keep_slash) {
  std::string encoded;
  // Bytes are taken unsigned so that those above 0x7F format as two hex digits: "é" in UTF-8
  // becomes "%C3%A9". "%" is encoded too, so text passed in must not be encoded already.
  for (unsigned char c : text) {
    if (is_name_char(static_cast<char>(c)) || c == '~' || c == '$' || (keep_slash && c == '/')) {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return encoded;
}

}  // namespace

std::string smb_url(std::string_view host, std::string_view share) {
  // The share name is percent-encoded; the host is a checked host text.
  return fmt::format("smb://{}/{}", host, url_encoded(share, false));
}

std::string address_url(std::string_view address) {
  const auto a = paths::parse_share_address(address);
  if (!a) return {};
  const std::string url = smb_url(a->host, a->share);
  // The rest keeps its slashes as folder separators, while one inside a share name would become
  // "%2F": "a b/c#1" gives "a%20b/c%231".
  return a->rest.empty() ? url : url + "/" + url_encoded(a->rest, true);
}

}  // namespace sorvik::smb
