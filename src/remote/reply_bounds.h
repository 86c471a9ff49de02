// How much each reply of the NAS server may hold: a bound on the body's bytes, and bounds on the
// JSON inside it (entries of the top list or map, entries of any list or map below it, values in
// all, nesting), sized for what an honest reply of that endpoint can contain. A reply past a
// bound is refused before it is built in memory, so a hostile or broken server cannot make the
// program grow without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace sorvik::remote {

struct JsonBounds {
  std::size_t max_top = 64;      // entries of the outermost array or object
  std::size_t max_inner = 64;    // entries of any array or object inside it
  std::size_t max_values = 256;  // values in the whole document, containers included
  std::size_t max_depth = 16;    // nesting of arrays and objects
};

struct ReplyBound {
  std::size_t max_bytes = 64 * 1024;  // the body, after content decoding
  JsonBounds json;
};

// Host names: a DNS name is at most 253 characters; a server names at most this many hosts.
inline constexpr std::size_t kMaxHostName = 253;
inline constexpr std::size_t kMaxFederateHosts = 1024;
// The most rows one search reply may carry, whatever the request's limit.
inline constexpr std::uint64_t kMaxSearchRows = 10'000;
// The most folders the server's folder list may name.
inline constexpr std::size_t kMaxRemoteFolders = 4096;

namespace reply_bound {

ReplyBound health();
// A search reply: at most `limit` rows (kMaxSearchRows when absent or larger).
ReplyBound search(std::optional<std::uint64_t> limit);
// A snippet reply for `ids` asked ids (the server may add a few it was not asked for).
ReplyBound snippets(std::size_t ids);
// The sign-in replies (login, who-am-I).
ReplyBound sign_in();
ReplyBound admin_stats();
ReplyBound folders();
// Replies that are not read (token probe, sign-out): only the status counts.
ReplyBound unread();

}  // namespace reply_bound
}  // namespace sorvik::remote
