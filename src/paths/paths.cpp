// Path text rules for Linux paths: "/" separates, roots end with "/", keys ignore case and
// Unicode composition.
#include "paths/paths.h"

#include "text/utf8.h"

#include "text/text.h"

namespace sorvik::paths {
namespace {

// Walks the components of a path, skipping empty ones (repeated separators) and, when asked,
// "." components.
class ComponentCursor {
 public:
  // Keeps a view of p and copies nothing, so the path text must outlive the cursor and each
  // component it hands out.
  ComponentCursor(std::string_view p, bool skip_dots) : p_(p), skip_dots_(skip_dots) {}

  // Skips separators, then takes the text up to the next one, so "//a/./b" gives "a" and "b" when
  // dots are skipped. Use out only after true: on "/a/." the last call has already put the skipped
  // "." there before it returns false.
  bool next(std::string_view& out) {
    for (;;) {
      while (pos_ < p_.size() && is_separator(p_[pos_])) ++pos_;
      if (pos_ == p_.size()) return false;
      const std::size_t start = pos_;
      while (pos_ < p_.size() && !is_separator(p_[pos_])) ++pos_;
      out = p_.substr(start, pos_ - start);
      if (!(skip_dots_ && out == ".")) return true;
    }
  }

 private:
  std::string_view p_;
  bool skip_dots_;
  std::size_t pos_ = 0;
};

// Cuts by view, so the result points into p. It is empty only for an empty p, which lets callers
// read back() after testing p alone.
std::string_view trimmed_view(std::string_view p) {
  std::size_t end = p.size();
  while (end > 0 && is_separator(p[end - 1])) --end;
  if (end == 0 && !p.empty()) return p.substr(0, 1);  // only separators: the root
  return p.substr(0, end);
}

// Comparing sizes first is right only because ASCII lower-casing keeps the length. key_prefix
// calls this only when both paths are ASCII.
bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

// Component-wise "starts with" of path by base; equal component counts are reported too.
struct Prefix {
  bool within = false;
  // Has meaning only when within is true; a failed match leaves both false.
  bool same_length = false;
};

// Walks both paths in step until base runs out. For "/a/b" against "/a" the pair "a", "a" matches,
// base ends, and path still has "b": within, but not the same length. eq gets the path component
// first and the base component second.
template <class Eq>
Prefix component_prefix(std::string_view path, std::string_view base, Eq eq) {
  // The cursors drop leading separators, so without this test "a/b" and "/a/b" would look the
  // same.
  if (is_absolute(path) != is_absolute(base)) return {};
  ComponentCursor pc(path, true), bc(base, true);
  std::string_view a, b;
  while (bc.next(b)) {
    // A path that ends before base lies above it and is not within it.
    if (!pc.next(a) || !eq(a, b)) return {};
  }
  // With base "/" the loop body never runs, so each absolute path reaches this line and is within.
  return {true, !pc.next(a)};
}

Prefix key_prefix(std::string_view path, std::string_view base) {
  // Both sides must be ASCII: U+212A (the Kelvin sign) folds to "k", so an ASCII path can equal
  // one that is not.
  if (text::is_ascii(path) && text::is_ascii(base)) {
    // ASCII keys are the ASCII lower-case: compare in place without building them.
    return component_prefix(path, base, ascii_equal_ignore_case);
  }
  // Named strings, because the cursors in component_prefix only hold views of them.
  const std::string pk = path_key(path);
  const std::string bk = path_key(base);
  return component_prefix(pk, bk, [](std::string_view a, std::string_view b) { return a == b; });
}

}  // namespace

bool is_absolute(std::string_view p) { return !p.empty() && is_separator(p.front()); }

bool is_root_like(std::string_view p) { return !p.empty() && is_separator(p.back()); }

std::string join(std::string_view base, std::string_view name) {
  while (!name.empty() && is_separator(name.front())) name.remove_prefix(1);
  if (base.empty()) return std::string(name);
  std::string out(base);
  if (name.empty()) return out;
  if (!is_separator(out.back())) out.push_back(kSeparator);
  out.append(name);
  return out;
}

std::string trim_trailing_separators(std::string_view p) { return std::string(trimmed_view(p)); }

std::string with_trailing_separator(std::string_view p) {
  if (p.empty()) return {};
  std::string out(trimmed_view(p));
  // After trimming, only "/" still ends with a separator; adding another would make "//".
  if (!is_separator(out.back())) out.push_back(kSeparator);
  return out;
}

std::optional<std::string> parent_of(std::string_view p) {
  const std::string_view t = trimmed_view(p);
  if (t.empty() || t == "/") return std::nullopt;
  const std::size_t slash = t.rfind(kSeparator);
  if (slash == std::string_view::npos) return std::nullopt;
  // The cut keeps the slash, so "/a" leaves "/", which trimmed_view preserves. For "/a//b" it
  // leaves "/a//", trimmed to "/a".
  return std::string(trimmed_view(t.substr(0, slash + 1)));
}

std::string file_name_of(std::string_view p) {
  const std::size_t slash = p.rfind(kSeparator);
  if (slash == std::string_view::npos) return std::string(p);
  return std::string(p.substr(slash + 1));
}

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  // Dots are kept here: normalize and checked_absolute drop "." themselves, and checked_absolute
  // must see "..".
  ComponentCursor cursor(p, false);
  std::string_view c;
  while (cursor.next(c)) out.push_back(c);
  return out;
}

std::string normalize(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  if (is_absolute(p)) out.push_back(kSeparator);
  for (std::string_view c : components(p)) {
    if (c == ".") continue;
    // An absolute path starts out as "/", so its first component needs no separator; a relative
    // one starts empty and must not gain a leading "/".
    if (!out.empty() && out.back() != kSeparator) out.push_back(kSeparator);
    out.append(c);
  }
  return out;
}

std::optional<std::string> checked_absolute(std::string_view p) {
  if (p.empty() || p.find('\0') != std::string_view::npos || !is_absolute(p)) return std::nullopt;
  std::vector<std::string_view> kept;
  for (std::string_view c : components(p)) {
    if (c == ".") continue;
    if (c == "..") {
      // With nothing left to take away, ".." stays at the root: "/../a" keeps only "a".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(c);
  }
  std::string out;
  out.reserve(p.size());
  for (std::string_view c : kept) {
    // The separator goes before each component, which makes the result absolute and leaves no
    // trailing "/".
    out.push_back(kSeparator);
    out.append(c);
  }
  // No component survived, as for "/" or "/a/..": the result is the root.
  if (out.empty()) out.push_back(kSeparator);
  return out;
}

bool has_parent_component(std::string_view p) {
  ComponentCursor cursor(p, false);
  std::string_view c;
  while (cursor.next(c)) {
    if (c == "..") return true;
  }
  return false;
}

PrefixBounds path_prefix_bounds(std::string_view p) {
  // Trims by itself instead of through trimmed_view, which would keep "/" for the root and turn
  // lower into "//".
  std::size_t end = p.size();
  while (end > 0 && is_separator(p[end - 1])) --end;
  const std::string_view base = p.substr(0, end);
  // For "/a/" the bounds become "/a/" and "/a0": "/a/x" falls between them, while "/a" sorts
  // before lower and "/ab" after upper.
  PrefixBounds b{std::string(base), std::string(base)};
  b.lower.push_back(kSeparator);
  b.upper.push_back(static_cast<char>(kSeparator + 1));  // "0"
  return b;
}

namespace {

constexpr char32_t kEscapeBase = 0xF700;  // U+F700 + byte stands for that byte

bool is_escape(char32_t cp) { return cp >= kEscapeBase && cp <= kEscapeBase + 0xFF; }

}  // namespace

// Decodes one character at a time and copies good ones by their original bytes, so nothing is
// recomposed or re-encoded.
std::string db_form(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  std::size_t i = 0;
  while (i < p.size()) {
    const std::size_t start = i;
    const char32_t cp = text::decode_utf8(p, i);
    // Characters already in the escape range are escaped too. Stored as it is, U+F741 would come
    // back from fs_form as the single byte 0x41.
    if (cp != text::kBadByte && !is_escape(cp)) {
      out.append(p.substr(start, i - start));
      continue;
    }
    for (std::size_t k = start; k < i; ++k) {
      // The cast keeps the sum in range: byte 0xFF gives U+F7FF, where a signed char of -1 would
      // give U+F6FF.
      text::append_utf8(out, kEscapeBase + static_cast<unsigned char>(p[k]));
    }
  }
  return out;
}

std::string fs_form(std::string_view db_path) {
  std::string out;
  out.reserve(db_path.size());
  std::size_t i = 0;
  while (i < db_path.size()) {
    const std::size_t start = i;
    const char32_t cp = text::decode_utf8(db_path, i);
    if (is_escape(cp)) {
      // is_escape bounds the difference to 0..0xFF, so it fits one byte: U+F7FF gives back 0xFF.
      out.push_back(static_cast<char>(cp - kEscapeBase));
    } else {
      out.append(db_path.substr(start, i - start));
    }
  }
  return out;
}

std::string display_form(std::string_view db_text) {
  std::string out;
  out.reserve(db_text.size());
  std::size_t i = 0;
  while (i < db_text.size()) {
    const std::size_t start = i;
    const char32_t cp = text::decode_utf8(db_text, i);
    if (is_escape(cp) || cp == text::kBadByte) {
      text::append_utf8(out, text::kReplacement);
      continue;
    }
    out.append(db_text.substr(start, i - start));
  }
  return out;
}

std::string path_key(std::string_view p) { return text::fold_text(p); }

bool path_is_within(std::string_view path, std::string_view base) {
  return key_prefix(path, base).within;
}

bool path_equals(std::string_view a, std::string_view b) {
  const Prefix r = key_prefix(a, b);
  // Within alone would also accept a path below b; the equal component count rules that out.
  return r.within && r.same_length;
}

bool path_is_within_exactly(std::string_view path, std::string_view base) {
  return component_prefix(path, base, [](std::string_view a, std::string_view b) { return a == b; }).within;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_encode_path(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (const char ch : p) {
    // Unsigned, so that bytes from 0x80 up give table indexes 0..15 below: 0xC3 becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~' || c == '/';
    if (keep) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // i is below size() here, so the subtraction cannot wrap. "%4" at the end leaves 2 characters
    // and fails before s[i + 2] is read.
    if (s.size() - i < 3) return std::nullopt;
    const int hi = hex_value(s[i + 1]);
    const int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%41" gives 4 * 16 + 1 = 65, the letter "A".
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Passes the two digits; the loop's own step passes the "%".
    i += 2;
  }
  return out;
}

std::string file_uri(std::string_view absolute_path) { return "file://" + percent_encode_path(absolute_path); }

std::optional<ShareAddress> parse_share_address(std::string_view address) {
  // The size test comes first, since address[2] is read to refuse a third "/".
  if (address.size() < 3 || address[0] != '/' || address[1] != '/' || address[2] == '/') return std::nullopt;
  const std::string_view rest = address.substr(2);
  const std::size_t host_end = rest.find('/');
  if (host_end == std::string_view::npos || host_end == 0) return std::nullopt;
  const std::string_view after_host = rest.substr(host_end + 1);
  const std::size_t share_end = after_host.find('/');
  ShareAddress out;
  out.host = rest.substr(0, host_end);
  // Without a further "/" share_end is npos and substr takes all that is left: "//h/s" gives the
  // share "s" and an empty rest.
  out.share = after_host.substr(0, share_end);
  // Refuses "//h/" and "//h//x", where no share name follows the host.
  if (out.share.empty()) return std::nullopt;
  if (share_end != std::string_view::npos) out.rest = after_host.substr(share_end + 1);
  return out;
}

std::string share_address(std::string_view host, std::string_view share) {
  std::string out = "//";
  out += host;
  out += '/';
  out += share;
  return out;
}

}  // namespace sorvik::paths
