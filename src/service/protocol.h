// The line protocol of the drive-reading service's socket: one request line per connection
// (PING, SCAN, USN, POS, EVENTS), its grammar, the drive token, and the numbers of the answers.
//
// A drive is named in a request by its mount point with the trailing "/", written the way the
// mount table writes it (a blank as "\040", a TAB as "\011", a line feed as "\012", a
// backslash as "\134"), so that it is always one token of the space-separated line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/scan_types.h"

namespace sorvik::service {

// The socket of the installed service; /run is root-owned, so no other user can place one there.
inline constexpr const char* SERVICE_SOCKET = "/run/sorvik-mft.sock";
// The protocol version the service reports to PING and the client compares with.
inline constexpr std::string_view SERVICE_VERSION = "9.34.4";
// The answer to a request that found its user's slot, the scan lock or the user's connections
// taken for longer than the service waits.
inline constexpr std::string_view BUSY_ANSWER = "ERR busy";
// Bytes of a request line the server reads at most.
inline constexpr std::size_t MAX_REQUEST_BYTES = 256;

struct PingRequest {
  bool operator==(const PingRequest&) const = default;
};
struct ScanRequest {
  std::string root;  // the mount point with its trailing "/"
  bool all = false;
  bool operator==(const ScanRequest&) const = default;
};
struct UsnRequest {
  std::string root;
  std::uint64_t journal_id = 0;
  std::int64_t next_usn = 0;
  bool operator==(const UsnRequest&) const = default;
};
struct PosRequest {
  std::string root;
  bool operator==(const PosRequest&) const = default;
};
// The file events of a volume, streamed until the client hangs up.
struct EventsRequest {
  std::string root;
  bool operator==(const EventsRequest&) const = default;
};
using PipeRequest = std::variant<PingRequest, ScanRequest, UsnRequest, PosRequest, EventsRequest>;

// The request grammar: tokens split at every single space, exactly as many as the request
// has, none empty, keywords case-sensitive. None for anything else.
std::optional<PipeRequest> parse_pipe_request(std::string_view line);

// The drive token of a drive root ("/mnt/data/" -> "/mnt/data/", "/mnt/my disk" ->
// "/mnt/my\040disk/"); none for a root that is not an absolute path.
std::optional<std::string> drive_spec_of(std::string_view root);
// The root a drive token names; none when the token is not an absolute path ending in "/",
// holds a raw blank or control character, a ".", ".." or empty component, or an escape other
// than the four the mount table writes (the token must be exactly `drive_spec_of` its root).
std::optional<std::string> root_of_drive_spec(std::string_view token);

// Decimal numbers as the protocol writes them: an optional leading "+" (and "-" for the
// signed one), then digits only, in range.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::int64_t> parse_i64(std::string_view text);

// "{journal_id} {next_usn}" (more pieces after a further space are ignored); none when
// either number is malformed.
std::optional<volumes::JournalPosition> parse_position(std::string_view text);

}  // namespace sorvik::service
