// The XML pull reader: one forward pass over the text, no recursion, no entity expansion.
#include "extract/xml_reader.h"

#include <fmt/format.h>

namespace sorvik::extract {

namespace {

// Turns XML text into events, each successful call of next consuming one piece of doc_ from pos_
// onward. Text runs and the end of input are handled in next itself; '<' and '&' go to the markup
// and reference readers. Names, texts and attribute values are views into the document, not
// copies, and the next call that reads on resets them. Start tags push their name on open_ and end
// tags must match and pop it, so input ending inside an element is an error. Failures go through
// fail, which makes them final.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Name characters end at white space and at the markup delimiters.
bool ends_name(char c) {
  // The '?' lets the target of <?xml?> end before its closing mark. Other bytes are accepted as
  // part of a name without further checks.
  return is_space(c) || c == '/' || c == '>' || c == '=' || c == '<' || c == '"' || c == '\'' || c == '?';
}

std::size_t skip_space(std::string_view s, std::size_t pos) {
  while (pos < s.size() && is_space(s[pos])) ++pos;
  return pos;
}

std::size_t read_name(std::string_view s, std::size_t pos) {
  while (pos < s.size() && !ends_name(s[pos])) ++pos;
  return pos;
}

// substr shortens its result near the end of s, so a cut-off opener simply compares unequal; pos
// must not exceed s.size().
bool starts_at(std::string_view s, std::size_t pos, std::string_view what) { return s.substr(pos, what.size()) == what; }

}  // namespace

// Searches in written order; a repeated attribute is not rejected, and its first value is the one
// returned.
std::optional<std::string_view> XmlReader::attribute(std::string_view attr_name) const {
  for (const auto& [k, v] : attrs_) {
    if (k == attr_name) return v;
  }
  return std::nullopt;
}

XmlEvent XmlReader::fail(std::string what) {
  // Readers move pos_ only once a piece is accepted, so the offset is usually where the bad
  // construct starts, not the offending character. The nesting error is the exception: it gives
  // the byte after the tag.
  error_ = fmt::format("{} at byte {}", what, pos_);
  done_ = XmlEvent::Error;
  return XmlEvent::Error;
}

XmlEvent XmlReader::next() {
  if (done_) return *done_;
  name_ = {};
  text_ = {};
  attrs_.clear();
  if (pos_ >= doc_.size()) {
    if (!open_.empty()) return fail(fmt::format("unexpected end of input inside <{}>", open_.back()));
    done_ = XmlEvent::Eof;
    return XmlEvent::Eof;
  }
  const char c = doc_[pos_];
  if (c == '<') return read_markup();
  if (c == '&') return read_reference();
  // A run also stops at '&', so "a &amp; b" comes out as Text "a ", Reference "amp" and Text " b";
  // callers must join the pieces.
  const std::size_t end = doc_.find_first_of("<&", pos_);
  const std::size_t stop = end == std::string_view::npos ? doc_.size() : end;
  text_ = doc_.substr(pos_, stop - pos_);
  pos_ = stop;
  return XmlEvent::Text;
}

XmlEvent XmlReader::read_reference() {
  // pos_ is at '&'; the name runs to ';' and may hold no markup or white space.
  std::size_t p = pos_ + 1;
  while (p < doc_.size() && doc_[p] != ';' && doc_[p] != '<' && doc_[p] != '&' && !is_space(doc_[p])) ++p;
  // A bare '&' in text, as in "a & b", ends up here because the space stops the scan before any
  // ';'.
  if (p >= doc_.size() || doc_[p] != ';') return fail("unterminated reference");
  if (p == pos_ + 1) return fail("empty reference");
  // Character references keep their mark: "&#65;" gives the name "#65".
  name_ = doc_.substr(pos_ + 1, p - pos_ - 1);
  pos_ = p + 1;
  return XmlEvent::Reference;
}

XmlEvent XmlReader::read_markup() {
  if (starts_at(doc_, pos_, "<!--")) {
    // Searching past the opener keeps its own dashes from serving as the end, so "<!-->" alone is
    // not a complete comment.
    const std::size_t end = doc_.find("-->", pos_ + 4);
    if (end == std::string_view::npos) return fail("unterminated comment");
    text_ = doc_.substr(pos_ + 4, end - pos_ - 4);
    pos_ = end + 3;
    return XmlEvent::Comment;
  }
  if (starts_at(doc_, pos_, "<![CDATA[")) {
    if (open_.empty()) return fail("CDATA section outside the root element");
    const std::size_t end = doc_.find("]]>", pos_ + 9);
    if (end == std::string_view::npos) return fail("unterminated CDATA section");
    text_ = doc_.substr(pos_ + 9, end - pos_ - 9);
    pos_ = end + 3;
    return XmlEvent::CData;
  }
  if (starts_at(doc_, pos_, "<!DOCTYPE")) {
    // Skip to the '>' that closes the declaration, past an internal subset and quoted text.
    int brackets = 0;
    char quote = 0;
    // In <!DOCTYPE a [<!ENTITY b "]>">]> the quoted "]>" is ignored, the '>' ending the entity is
    // passed at bracket depth 1, and only the last '>' at depth 0 closes the declaration.
    for (std::size_t p = pos_ + 9; p < doc_.size(); ++p) {
      const char ch = doc_[p];
      if (quote != 0) {
        if (ch == quote) quote = 0;
      } else if (ch == '"' || ch == '\'') {
        quote = ch;
      } else if (ch == '[') {
        ++brackets;
      } else if (ch == ']') {
        --brackets;
      } else if (ch == '>' && brackets <= 0) {
        text_ = doc_.substr(pos_ + 9, p - pos_ - 9);
        pos_ = p + 1;
        return XmlEvent::DocType;
      }
    }
    return fail("unterminated document type declaration");
  }
  // Must come after the comment, CDATA and DOCTYPE tests, whose openers also begin with "<!".
  if (starts_at(doc_, pos_, "<!")) return fail("unknown markup declaration");
  if (starts_at(doc_, pos_, "<?")) {
    const std::size_t end = doc_.find("?>", pos_ + 2);
    if (end == std::string_view::npos) return fail("unterminated processing instruction");
    const std::size_t name_end = read_name(doc_, pos_ + 2);
    name_ = doc_.substr(pos_ + 2, name_end - pos_ - 2);
    if (name_.empty()) return fail("processing instruction without a target");
    // The text includes the target: <?xml version="1.0"?> gives the name "xml" and a text that
    // starts with "xml version".
    text_ = doc_.substr(pos_ + 2, end - pos_ - 2);
    pos_ = end + 2;
    return name_ == "xml" ? XmlEvent::Decl : XmlEvent::PI;
  }
  if (starts_at(doc_, pos_, "</")) return read_end_tag();
  return read_tag();
}

XmlEvent XmlReader::read_end_tag() {
  const std::size_t name_start = pos_ + 2;
  const std::size_t name_end = read_name(doc_, name_start);
  const std::string_view name = doc_.substr(name_start, name_end - name_start);
  // White space is allowed before the '>' but not before the name: "</a >" is accepted, "</ a>"
  // has an empty name and fails.
  const std::size_t close = skip_space(doc_, name_end);
  if (name.empty()) return fail("end tag without a name");
  if (close >= doc_.size() || doc_[close] != '>') return fail(fmt::format("malformed end tag </{}>", name));
  if (open_.empty()) return fail(fmt::format("end tag </{}> without a start tag", name));
  // Only the innermost open element may close, compared byte by byte with any prefix included;
  // with a and then b open, "</a>" fails.
  if (open_.back() != name) return fail(fmt::format("expected </{}>, found </{}>", open_.back(), name));
  open_.pop_back();
  name_ = name;
  pos_ = close + 1;
  return XmlEvent::End;
}

XmlEvent XmlReader::read_tag() {
  const std::size_t name_start = pos_ + 1;
  const std::size_t name_end = read_name(doc_, name_start);
  if (name_end == name_start) return fail("tag without a name");
  std::size_t p = name_end;
  bool empty = false;
  // Works on the local p, so pos_ still marks the '<' if an attribute is bad. fail has already
  // recorded the error by then.
  if (!read_attributes(p, empty)) return XmlEvent::Error;
  name_ = doc_.substr(name_start, name_end - name_start);
  pos_ = p;
  // Empty elements never enter open_: no End event follows them, and they are accepted even at the
  // depth limit.
  if (empty) return XmlEvent::Empty;
  // Tested before the push, so 10,000 elements may be open at once and the next Start fails.
  if (open_.size() >= MAX_DEPTH) return fail("elements nested too deeply");
  open_.push_back(name_);
  return XmlEvent::Start;
}

// Takes p just past the tag name and leaves it past the closing '>' or "/>". A false result means
// fail was called and the tag must be dropped.
bool XmlReader::read_attributes(std::size_t& p, bool& empty) {
  for (;;) {
    const std::size_t before = p;
    p = skip_space(doc_, p);
    if (p >= doc_.size()) {
      fail("unterminated tag");
      return false;
    }
    if (doc_[p] == '>') {
      ++p;
      return true;
    }
    if (doc_[p] == '/') {
      if (p + 1 < doc_.size() && doc_[p + 1] == '>') {
        empty = true;
        p += 2;
        return true;
      }
      fail("stray '/' in tag");
      return false;
    }
    // No white space was skipped, so this attribute touches what came before it, as in a="1"b="2".
    // Tested after '>' and '/', which need no space before them.
    if (p == before) {
      fail("attributes must be separated by white space");
      return false;
    }
    const std::size_t key_end = read_name(doc_, p);
    if (key_end == p) {
      fail("malformed attribute");
      return false;
    }
    const std::string_view key = doc_.substr(p, key_end - p);
    p = skip_space(doc_, key_end);
    if (p >= doc_.size() || doc_[p] != '=') {
      fail(fmt::format("attribute {} without a value", key));
      return false;
    }
    p = skip_space(doc_, p + 1);
    if (p >= doc_.size() || (doc_[p] != '"' && doc_[p] != '\'')) {
      fail(fmt::format("attribute {} value not quoted", key));
      return false;
    }
    const char quote = doc_[p];
    // Only the same kind of quote ends the value, so it may hold '>' or the other quote.
    const std::size_t value_end = doc_.find(quote, p + 1);
    if (value_end == std::string_view::npos) {
      fail("unterminated attribute value");
      return false;
    }
    const std::string_view value = doc_.substr(p + 1, value_end - p - 1);
    if (value.find('<') != std::string_view::npos) {
      fail("'<' in attribute value");
      return false;
    }
    attrs_.emplace_back(key, value);
    p = value_end + 1;
  }
}

}  // namespace sorvik::extract
