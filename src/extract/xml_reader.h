// A small XML pull reader for the text parts of office documents. It reports entity and
// character references as events of their own (never expanding them, so no entity of a
// document type declaration is ever defined or expanded), keeps white-space text as it is,
// reports empty-element tags as such and checks that end tags match. Open elements live on
// a heap stack with a depth cap, so deeply nested input cannot exhaust the thread's stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvik::extract {

enum class XmlEvent : std::uint8_t {
  Start,      // <name ...>
  End,        // </name>
  Empty,      // <name .../>
  Text,       // character data between markup and references
  CData,      // <![CDATA[...]]>
  Comment,    // <!--...-->
  Decl,       // <?xml ...?>
  PI,         // <?target ...?>
  DocType,    // <!DOCTYPE ...>
  Reference,  // &name; or &#...; (name() is the part between & and ;)
  Eof,
  Error,
};

class XmlReader {
 public:
  // Nesting deeper than this is an error.
  static constexpr std::size_t MAX_DEPTH = 10'000;

  // The reader keeps a view of doc, which must outlive it.
  explicit XmlReader(std::string_view doc) : doc_(doc) {}

  // The next event; after Eof or Error every call repeats it.
  XmlEvent next();

  // Start, End, Empty: the qualified name as written; Reference: the reference's name.
  std::string_view name() const { return name_; }
  // Text and CData: the characters exactly as written.
  std::string_view text() const { return text_; }
  // Start and Empty: the raw value (quotes removed, references untouched) of an attribute.
  std::optional<std::string_view> attribute(std::string_view attr_name) const;
  // Error: what went wrong, with the byte offset.
  const std::string& error() const { return error_; }

 private:
  XmlEvent fail(std::string what);
  XmlEvent read_markup();
  XmlEvent read_tag();
  XmlEvent read_end_tag();
  XmlEvent read_reference();
  bool read_attributes(std::size_t& pos, bool& empty);

  std::string_view doc_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
  std::vector<std::pair<std::string_view, std::string_view>> attrs_;
  std::string_view name_;
  std::string_view text_;
  std::string error_;
  std::optional<XmlEvent> done_;
};

}  // namespace sorvik::extract
