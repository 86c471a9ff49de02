// The texts of SMB commands: cleaning a typed host, dropping a user part, reading a typed share
// address, the share address form "//host/share" and the "smb://" URL of a host or share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace sorvik::smb {

// smb_authenticate's host: white space trimmed, an "smb://" prefix and leading "/" removed,
// then the text before the next "/". "//nas/share" and "smb://nas/share" give "nas".
std::string clean_auth_host(std::string_view typed);

// browse_smb's host: trimmed, every leading "smb://" removed, a user part dropped, then the
// text before the first "/" or "\". Empty for a text that begins with "/" or "\".
std::string clean_browse_host(std::string_view typed);

// Drops "user:password@" before a host: the text after the last "@" when that "@" is not the
// first character and the text before it holds a ":"; otherwise the text unchanged.
std::string_view strip_user_info(std::string_view text);

// True for a host name, an IPv4 address or a bracketed IPv6 address, optionally followed by
// ":" and a port: the only texts that go into an "smb://" URL or a tool's argument. A name
// follows the DNS limits (253 characters, labels of 1 to 63; NetBIOS names fit within them),
// so "." and ".." are refused.
bool is_valid_host(std::string_view host);

// The refusal of a host that is_valid_host refuses, naming it.
AppError invalid_host_error(std::string_view host);

// A host split from its port: "127.0.0.1:4450" -> ("127.0.0.1", 4450); "[::1]:445" -> ("::1", 445).
struct HostPort {
  std::string name;
  std::optional<int> port;
};
HostPort split_host_port(std::string_view host);

struct ShareTarget {
  std::string host;  // as typed, port included
  std::string share;
};
// connect_smb's URL: "smb://[user@]host/share[/...]" or "//host/share[/...]" (a user part with a
// password dropped). The errors are the command's texts in the UI language.
Result<ShareTarget> parse_share_url(std::string_view typed);

// "smb://host/" and "smb://host/share".
std::string smb_url(std::string_view host, std::string_view share = {});

// The "smb://" URL of a share address "//host/share/rest" (every name percent-encoded); empty
// for a text that is no share address.
std::string address_url(std::string_view address);

}  // namespace sorvik::smb
