// Every rule about path text lives here: the separator, roots, joining, parents, names,
// components, subtree key ranges and the case- and composition-insensitive comparison.
//
// Paths are Linux paths: "/" is the only separator (a backslash is an ordinary name
// character). A root is "/" itself or a mount point written with its trailing "/", such as
// "/mnt/data/". All functions work on the text alone; none touches the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvik::paths {

inline constexpr char kSeparator = '/';

inline bool is_separator(char c) { return c == kSeparator; }

// True for a path that begins with "/".
bool is_absolute(std::string_view p);

// True for "/" and for any path that ends with "/" (the written form of a root).
bool is_root_like(std::string_view p);

// base + "/" + name with exactly one separator between them; leading separators of name are
// dropped. An empty base gives name, an empty name gives base.
std::string join(std::string_view base, std::string_view name);

// The path without its trailing separators, never shortened below "/": "/a/b//" -> "/a/b",
// "///" -> "/", "" -> "".
std::string trim_trailing_separators(std::string_view p);

// The path with exactly one trailing separator (the root form of a mount point):
// "/mnt/data" -> "/mnt/data/", "/" -> "/". An empty path stays empty.
std::string with_trailing_separator(std::string_view p);

// The folder that holds p, or none for "/", "" and a single relative name:
// "/a/b/" -> "/a", "/a" -> "/", "a/b" -> "a".
std::optional<std::string> parent_of(std::string_view p);

// The last component: the text after the last "/"; empty when p ends with "/"; all of p
// when it has no "/".
std::string file_name_of(std::string_view p);

// The non-empty components in order; repeated, leading and trailing separators make none.
// The views point into p.
std::vector<std::string_view> components(std::string_view p);

// The lexical form of a path: repeated separators collapsed, "." components and trailing
// separators dropped ("/" stays "/"); ".." is kept as written. "/home//u/./tmp/" ->
// "/home/u/tmp". Touches no file system.
std::string normalize(std::string_view p);

// The one check of a path that is about to reach a file call (a registered folder, a walk's
// root): none when it is empty, holds a NUL byte (the file call would see only the text before
// it) or is not absolute; otherwise its lexical form with ".." taken away with the component
// before it ("/a/b/../c" -> "/a/c", "/.." -> "/"). "/a", "/a/", "//a", "/./a" and "/b/../a" are
// all "/a". Touches no file system.
std::optional<std::string> checked_absolute(std::string_view p);

// True when some component is "..".
bool has_parent_component(std::string_view p);

// The key range of every path stored below a folder, for "path >= lower AND path < upper"
// with byte-wise comparison. lower is the path without its trailing separators followed by
// "/", upper the same followed by "0" (the byte after "/"). The folder's own text is outside;
// a path of only separators (or empty) gives ("/", "0"): every absolute path.
struct PrefixBounds {
  std::string lower;
  std::string upper;
  bool operator==(const PrefixBounds&) const = default;
};
PrefixBounds path_prefix_bounds(std::string_view p);

// The database form of a path, the key of its documents row and the text the page gets back:
// the file system's bytes as they are when they are UTF-8 (a decomposed name stays decomposed:
// composition is for matching only). A byte that is not UTF-8, and each byte of a character in
// U+F700..U+F7FF, becomes the character U+F700 + byte, so every name can be stored and sent as
// text and still be turned back into its bytes.
std::string db_form(std::string_view p);

// The bytes a database-form path stands for, for a file call: the reverse of db_form.
std::string fs_form(std::string_view db_path);

// What the user sees of a database-form text: each escaped byte shown as U+FFFD.
std::string display_form(std::string_view db_text);

// The comparison key of a path: bad UTF-8 bytes read as U+FFFD, NFC, full Unicode lower-case
// mapping. Separators are kept as they are: keys are compared component by component.
std::string path_key(std::string_view p);

// True when path is base itself or lies anywhere below it, comparing path keys component by
// component. Repeated and trailing separators and "." components do not count; an absolute
// path is never within a relative base or the reverse. "/A/b" is within "/a/", "/ab" is not
// within "/a", everything absolute is within "/".
bool path_is_within(std::string_view path, std::string_view base);

// True when both paths name the same place by their keys (within each other).
bool path_equals(std::string_view a, std::string_view b);

// path_is_within with the components compared byte for byte: on a Linux file system "/A/b" is
// not within "/a". Where several folders hold a path by their keys, the one that holds it
// exactly is the one that really does.
bool path_is_within_exactly(std::string_view path, std::string_view base);

// A path's bytes percent-encoded for a URI: ASCII letters, digits, "-", "_", ".", "~" and "/"
// stay, every other byte becomes "%XX" (upper-case hex).
std::string percent_encode_path(std::string_view p);
// The reverse: "%XX" gives its byte; none for a "%" not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view s);
// The "file://" URI of an absolute path.
std::string file_uri(std::string_view absolute_path);

// Share addresses: a share of a server is written "//host/share" (the form the mount table
// uses), optionally followed by "/" and a path inside the share. An address names a share; its
// files are reached through the folder where the share is mounted.
struct ShareAddress {
  std::string_view host;
  std::string_view share;
  std::string_view rest;  // the text after "//host/share/" (empty when none)
};
// Host and share of an address: it begins with exactly two "/" and its first two components are
// not empty. Views into the text.
std::optional<ShareAddress> parse_share_address(std::string_view address);
// "//" + host + "/" + share.
std::string share_address(std::string_view host, std::string_view share);

}  // namespace sorvik::paths
