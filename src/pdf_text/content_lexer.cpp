// The content-stream tokenizer: the PDF lexical rules for operands and operators.
#include "pdf_text/content_lexer.h"

#include <charconv>
#include <cstdlib>

#include "pdf_text/lexical.h"

namespace sorvik::pdf_text {

namespace {

// Limits the recursion of token(), which goes one call deeper for each open array or dictionary.
// Starting from depth 0, 64 nested arrays are accepted and the 65th is an error.
constexpr int kMaxNesting = 64;
// Bounds memory: 1,048,576 items at most in one array, and as many operands before one operator.
constexpr std::size_t kMaxOperands = 1u << 20;

// Accepts an optional sign, digits and at most one dot. "1e5", "--5" and "1.2.3" return false with
// v untouched, so that token() can go on to treat the word as a keyword.
bool parse_number(std::string_view w, Operand& v) {
  if (w.empty()) return false;
  std::size_t i = (w[0] == '+' || w[0] == '-') ? 1 : 0;
  bool digit = false, dot = false;
  for (std::size_t k = i; k < w.size(); ++k) {
    if (w[k] >= '0' && w[k] <= '9') digit = true;
    else if (w[k] == '.' && !dot) dot = true;
    else return false;
  }
  if (!digit) {
    if (dot || i == 1) {  // "." "-" "+." are read as 0, as viewers do
      v.kind = Operand::Kind::Real;
      v.real = 0;
      return true;
    }
    return false;
  }
  if (!dot) {
    std::int64_t n = 0;
    // from_chars does not accept a plus sign, so parsing starts after the sign and the sign is
    // applied to the result: "-17" is read as 17 and then negated.
    auto [ptr, ec] = std::from_chars(w.data() + i, w.data() + w.size(), n);
    if (ec == std::errc() && ptr == w.data() + w.size()) {
      v.kind = Operand::Kind::Integer;
      v.integer = (w[0] == '-') ? -n : n;
      return true;
    }
  }
  // Reached by words with a dot and by integers too large for 64 bits, so 99999999999999999999
  // becomes the real 1e20. The word is copied because strtod needs a terminating null, which a
  // string_view does not promise.
  v.kind = Operand::Kind::Real;
  v.real = std::strtod(std::string(w).c_str(), nullptr);
  return true;
}

}  // namespace

// Gives a short form for messages: strings are cut to 40 bytes, arrays show just their length, and
// dictionary contents are left out.
std::string Operand::describe() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return integer ? "true" : "false";
    case Kind::Integer: return std::to_string(integer);
    case Kind::Real: return std::to_string(real);
    case Kind::Name: return "/" + bytes;
    case Kind::String: return "(" + bytes.substr(0, 40) + ")";
    case Kind::Array: return "[array of " + std::to_string(items.size()) + "]";
    case Kind::Dict: return "<<dictionary>>";
  }
  return "?";
}

// Comments count as white space. The inner loop stops at the line break, and the outer loop then
// goes on, so several comment lines in a row are passed in one call.
void ContentLexer::skip_space() {
  while (p_ < d_.size()) {
    if (is_space(d_[p_])) {
      ++p_;
    } else if (d_[p_] == '%') {
      while (p_ < d_.size() && d_[p_] != '\n' && d_[p_] != '\r') ++p_;
    } else {
      break;
    }
  }
}

// Any result but Ok returns false, which token() turns into Tok::Error.
bool ContentLexer::read_string(Operand& v) {
  v.kind = Operand::Kind::String;
  return read_literal_string(d_, p_, v.bytes) == StringRead::Ok;
}

bool ContentLexer::read_hex(Operand& v) {
  v.kind = Operand::Kind::String;
  return read_hex_string(d_, p_, v.bytes) == StringRead::Ok;
}

// Expects p_ at the slash. "#" counts as an escape when two hex digits follow: "/A#20B" gives "A
// B", while "/A#G" keeps its "#". A slash with nothing after it gives an empty name.
void ContentLexer::read_name(Operand& v) {
  ++p_;
  v.kind = Operand::Kind::Name;
  while (p_ < d_.size() && !is_space(d_[p_]) && !is_delim(d_[p_])) {
    char c = d_[p_++];
    if (c == '#' && p_ + 1 < d_.size() && hex_value(d_[p_]) >= 0 && hex_value(d_[p_ + 1]) >= 0) {
      v.bytes.push_back(static_cast<char>(hex_value(d_[p_]) * 16 + hex_value(d_[p_ + 1])));
      p_ += 2;
    } else {
      v.bytes.push_back(c);
    }
  }
}

// Reads one token at p_, leaving a value in v or a word in keyword. Closing brackets come back as
// tokens of their own, so the enclosing loop or next() decides what they mean. v must be a fresh
// Operand, since fields are filled in but not reset.
ContentLexer::Tok ContentLexer::token(Operand& v, std::string& keyword, int depth) {
  skip_space();
  if (p_ >= d_.size()) return Tok::End;
  char c = d_[p_];
  if (c == '(') return read_string(v) ? Tok::Operand : Tok::Error;
  // "<<" has to be tested before the single "<", or a dictionary would be read as a hex string.
  if (c == '<' && p_ + 1 < d_.size() && d_[p_ + 1] == '<') {
    p_ += 2;
    if (depth >= kMaxNesting) return Tok::Error;
    v.kind = Operand::Kind::Dict;
    while (true) {
      Operand item;
      std::string kw;
      Tok t = token(item, kw, depth + 1);
      if (t == Tok::DictEnd) return Tok::Operand;
      // Unlike an array, a dictionary does not tolerate a stray word, since dropping one could
      // shift the key and value pairs in items. Running out of data before ">>" is an error too.
      if (t != Tok::Operand) return t == Tok::Keyword ? Tok::Error : (t == Tok::End ? Tok::Error : t);
      v.items.push_back(std::move(item));
    }
  }
  if (c == '<') return read_hex(v) ? Tok::Operand : Tok::Error;
  if (c == '>' && p_ + 1 < d_.size() && d_[p_ + 1] == '>') {
    p_ += 2;
    return Tok::DictEnd;
  }
  if (c == '[') {
    ++p_;
    if (depth >= kMaxNesting) return Tok::Error;
    v.kind = Operand::Kind::Array;
    while (true) {
      Operand item;
      std::string kw;
      Tok t = token(item, kw, depth + 1);
      if (t == Tok::ArrayEnd) return Tok::Operand;
      if (t == Tok::Keyword) continue;  // stray words inside arrays are dropped
      // The end of the data inside an open array lands here as well, so an unclosed array is an
      // error.
      if (t != Tok::Operand) return Tok::Error;
      if (v.items.size() >= kMaxOperands) return Tok::Error;
      v.items.push_back(std::move(item));
    }
  }
  if (c == ']') {
    ++p_;
    return Tok::ArrayEnd;
  }
  if (c == '/') {
    read_name(v);
    return Tok::Operand;
  }
  if (c == ')' || c == '>' || c == '{' || c == '}') {
    ++p_;
    keyword.assign(1, c);  // stray delimiters are harmless unknown operators
    return Tok::Keyword;
  }
  std::size_t s = p_;
  while (p_ < d_.size() && !is_space(d_[p_]) && !is_delim(d_[p_])) ++p_;
  std::string_view w = d_.substr(s, p_ - s);
  // Numbers are tried before the fixed words, and whatever matches neither is handed on as an
  // operator.
  if (parse_number(w, v)) return Tok::Operand;
  if (w == "true" || w == "false") {
    v.kind = Operand::Kind::Bool;
    v.integer = (w == "true");
    return Tok::Operand;
  }
  // Nothing is assigned because a fresh Operand already has kind Null.
  if (w == "null") return Tok::Operand;
  keyword.assign(w);
  return Tok::Keyword;
}

// Called right after the ID word has been read. The white-space and delimiter tests around "EI"
// let image bytes such as "xEIy" pass without ending the data early.
void ContentLexer::skip_inline_image() {
  // Data starts after one white-space byte and ends at white space, "EI" and a delimiter.
  if (p_ < d_.size() && is_space(d_[p_])) ++p_;
  while (p_ + 1 < d_.size()) {
    if (d_[p_] == 'E' && d_[p_ + 1] == 'I' && (p_ == 0 || is_space(d_[p_ - 1])) &&
        (p_ + 2 >= d_.size() || is_space(d_[p_ + 2]) || is_delim(d_[p_ + 2]))) {
      p_ += 2;
      return;
    }
    ++p_;
  }
  // No closing "EI" was found, so the rest of the stream is taken as image data and the next call
  // reports the end.
  p_ = d_.size();
}

// Gathers operands until a keyword closes the operation. On false, op may still hold operands that
// had no operator and should not be interpreted; damaged() then tells damage from the plain end of
// the data.
bool ContentLexer::next(Operation& op) {
  op.op.clear();
  op.operands.clear();
  while (true) {
    Operand v;
    std::string kw;
    Tok t = token(v, kw, 0);
    switch (t) {
      case Tok::End:
        return false;
      case Tok::Error:
        damaged_ = true;
        return false;
      case Tok::ArrayEnd:
      case Tok::DictEnd:
        continue;  // unbalanced closers are dropped
      case Tok::Operand:
        if (op.operands.size() >= kMaxOperands) {
          damaged_ = true;
          return false;
        }
        op.operands.push_back(std::move(v));
        continue;
      case Tok::Keyword:
        if (kw == "BI") {
          // The image dictionary runs to ID; its data is skipped.
          while (true) {
            Operand item;
            std::string w;
            // Each token is read into a throwaway Operand. Going through token() keeps an "ID"
            // inside a string or name from being taken for the keyword.
            Tok it = token(item, w, 1);
            if (it == Tok::End || it == Tok::Error) {
              damaged_ = it == Tok::Error;
              return false;
            }
            if (it == Tok::Keyword && w == "ID") break;
          }
          skip_inline_image();
          op.op = "BI";
          // Drops any operands that stood before BI, so the operation carries none.
          op.operands.clear();
          return true;
        }
        op.op = std::move(kw);
        return true;
    }
  }
}

}  // namespace sorvik::pdf_text
