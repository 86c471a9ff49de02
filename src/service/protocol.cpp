// The request grammar and the numbers of the service protocol.
#include "service/protocol.h"

#include <charconv>
#include <vector>

#include "platform/mounts/mounts.h"

namespace sorvik::service {
namespace {

// Turns request lines and decimal text into typed values, answering with an empty optional for
// anything that does not fit. A line is cut at its spaces, its keyword and token count pick the
// request type, and the drive and number parsers then have to accept their tokens before a request
// is built. Empty pieces survive the cut, so a doubled space shows up as an empty token that
// callers can refuse. The pieces are views into the caller's text, while roots are copied into the
// request as strings.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto cut = line.find(' ');
    out.push_back(line.substr(0, cut));
    if (cut == std::string_view::npos) return out;
    line.remove_prefix(cut + 1);
  }
}

template <class T>
std::optional<T> parse_number(std::string_view text, bool allow_minus) {
  bool negative = false;
  // At most one sign is taken off; a plus has to go because from_chars does not accept one.
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Without this check "+-5" would reach from_chars as "-5" and pass for a signed type.
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with its sign so that the most negative value is in range.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  T value{};
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A value too large for T ends here through ec, such as 18446744073709551616 for the unsigned
  // parser.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::string> drive(std::string_view token) { return root_of_drive_spec(token); }

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_number<std::uint64_t>(text, false); }
std::optional<std::int64_t> parse_i64(std::string_view text) { return parse_number<std::int64_t>(text, true); }

std::optional<volumes::JournalPosition> parse_position(std::string_view text) {
  const auto parts = split_spaces(text);
  // "5  7" has three pieces, but the second is empty and fails as a number below.
  if (parts.size() < 2) return std::nullopt;
  const auto id = parse_u64(parts[0]);
  const auto usn = parse_i64(parts[1]);
  if (!id || !usn) return std::nullopt;
  return volumes::JournalPosition{*id, *usn};
}

std::optional<std::string> drive_spec_of(std::string_view root) {
  if (root.empty() || root.front() != '/') return std::nullopt;
  std::string out;
  for (const char c : root) {
    switch (c) {
      case ' ': out += "\\040"; break;
      case '\t': out += "\\011"; break;
      case '\n': out += "\\012"; break;
      case '\\': out += "\\134"; break;
      default: out += c;
    }
  }
  // The root "/" already ends in a slash and stays "/".
  if (out.back() != '/') out += '/';
  return out;
}

std::optional<std::string> root_of_drive_spec(std::string_view token) {
  if (token.empty() || token.front() != '/' || token.back() != '/') return std::nullopt;
  for (const char c : token) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from comparing as negative and being
    // refused where char is signed.
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return std::nullopt;
  }
  std::string root = mounts::decode_mount_escapes(token);
  // One spelling per mount point: escapes only where the mount table writes them ("\057" for a
  // "/" would name another folder than it shows), and no ".", ".." or empty component.
  if (drive_spec_of(root) != token) return std::nullopt;
  if (root != "/") {
    // Drops both outer slashes: "/mnt/data/" leaves "mnt/data", while "//" leaves one empty part
    // and is refused.
    std::string_view rest = std::string_view(root).substr(1, root.size() - 2);
    for (;;) {
      const auto cut = rest.find('/');
      const auto part = rest.substr(0, cut);
      if (part.empty() || part == "." || part == "..") return std::nullopt;
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  return root;
}

std::optional<PipeRequest> parse_pipe_request(std::string_view line) {
  const auto t = split_spaces(line);
  // An empty line gives one empty token, so it is refused here too.
  for (const auto& token : t) {
    if (token.empty()) return std::nullopt;
  }
  const std::string_view keyword = t[0];
  if (keyword == "PING" && t.size() == 1) return PingRequest{};
  if (keyword == "POS" && t.size() == 2) {
    if (auto root = drive(t[1])) return PosRequest{*root};
    return std::nullopt;
  }
  if (keyword == "EVENTS" && t.size() == 2) {
    if (auto root = drive(t[1])) return EventsRequest{*root};
    return std::nullopt;
  }
  if (keyword == "SCAN" && (t.size() == 2 || (t.size() == 3 && t[2] == "ALL"))) {
    // Three tokens can only mean that the last is "ALL", hence the flag.
    if (auto root = drive(t[1])) return ScanRequest{*root, t.size() == 3};
    return std::nullopt;
  }
  if (keyword == "USN" && t.size() == 4) {
    auto root = drive(t[1]);
    auto id = parse_u64(t[2]);
    auto usn = parse_i64(t[3]);
    if (root && id && usn) return UsnRequest{*root, *id, *usn};
  }
  return std::nullopt;
}

}  // namespace sorvik::service
