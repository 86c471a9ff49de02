// The sizes behind each endpoint's reply bound.
#include "remote/reply_bounds.h"

#include <algorithm>

namespace sorvik::remote::reply_bound {
namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;
// A hit: a path (at most 4 KiB on the server's file system), a short snippet and a few numbers.
constexpr std::size_t kHitBytes = 8 * KiB;
constexpr std::size_t kHitValues = 32;
// A snippet text is a few lines around the match.
constexpr std::size_t kSnippetBytes = 8 * KiB;
// A folder row: an id and a path.
constexpr std::size_t kFolderBytes = 4 * KiB + 256;
// Room for the brackets, white space and a row or two of unknown members.
constexpr std::size_t kSlack = 64 * KiB;

}  // namespace

ReplyBound health() {
  // Six members, one of them a list of at most kMaxFederateHosts host names.
  return {MiB, {64, kMaxFederateHosts, 2 * kMaxFederateHosts + 64, 16}};
}

ReplyBound search(std::optional<std::uint64_t> limit) {
  const std::size_t rows = static_cast<std::size_t>(std::min(limit.value_or(kMaxSearchRows), kMaxSearchRows));
  return {rows * kHitBytes + kSlack, {rows, 64, rows * kHitValues + 64, 16}};
}

ReplyBound snippets(std::size_t ids) {
  const std::size_t entries = std::min<std::size_t>(ids, kMaxSearchRows) * 2 + 16;
  return {entries * kSnippetBytes + kSlack, {entries, 64, entries + 64, 16}};
}

ReplyBound sign_in() { return {64 * KiB, {64, 64, 256, 16}}; }

ReplyBound admin_stats() {
  // Three lists: the top 20 queries and users of a week, and one row per folder.
  return {4 * MiB, {64, kMaxRemoteFolders, 8 * kMaxRemoteFolders + 1024, 16}};
}

ReplyBound folders() {
  return {kMaxRemoteFolders * kFolderBytes + kSlack, {kMaxRemoteFolders, 64, 8 * kMaxRemoteFolders + 64, 16}};
}

ReplyBound unread() { return {64 * KiB, {}}; }

}  // namespace sorvik::remote::reply_bound
