// A small reader of the PostScript-like CMap syntax.
#include "pdf_text/cmap_lexer.h"

#include <charconv>

#include "pdf_text/lexical.h"

namespace sorvik::pdf_text {

namespace {


// Turns CMap text into a flat token list in which arrays nest. The position p_ is shared by all
// levels of run, so an inner call leaves it just past its "]" and the outer one goes on from
// there.
class Lexer {
 public:
  explicit Lexer(std::string_view d) : d_(d) {}

  bool run(std::vector<CmapToken>& out, std::string* error, int depth) {
    while (true) {
      skip_space();
      if (p_ >= d_.size()) {
        // The end of the data is a normal end only at the outermost level.
        if (depth > 0) return fail(error, "unterminated array");
        return true;
      }
      char c = d_[p_];
      if (c == ']') {
        if (depth == 0) return fail(error, "unexpected ]");
        ++p_;
        return true;
      }
      CmapToken t;
      if (c == '[') {
        // Each nested array is a recursive call, so the limit bounds the stack: the 66th open
        // bracket in a row fails.
        if (depth > 64) return fail(error, "arrays nested too deep");
        ++p_;
        t.kind = CmapToken::Kind::Array;
        if (!run(t.items, error, depth + 1)) return false;
      } else if (c == '<' && p_ + 1 < d_.size() && d_[p_ + 1] == '<') {
        p_ += 2;
      } else if (c == '>' && p_ + 1 < d_.size() && d_[p_ + 1] == '>') {
        p_ += 2;
      } else if (c == '<') {
        if (!hex_string(t, error)) return false;
      } else if (c == '(') {
        if (!literal_string(t, error)) return false;
      } else if (c == '/') {
        // The text of a name is dropped, but a token is still pushed below, so it keeps its place
        // among the operands.
        ++p_;
        word();
      } else if (c == '{' || c == '}' || c == ')' || c == '>') {
        ++p_;
      } else {
        std::string_view w = word();
        // A delimiter that no branch above handles gives an empty word; without this step p_ would
        // stay put and the loop would not end.
        if (w.empty()) {
          ++p_;
          continue;
        }
        classify(w, t);
      }
      out.push_back(std::move(t));
    }
  }

 private:
  static bool fail(std::string* error, const char* why) {
    if (error) *error = why;
    return false;
  }
  void skip_space() {
    // Loops because a comment may be followed by more space or another comment.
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
  std::string_view word() {
    std::size_t s = p_;
    while (p_ < d_.size() && !is_space(d_[p_]) && !is_delim(d_[p_])) ++p_;
    return d_.substr(s, p_ - s);
  }
  static void classify(std::string_view w, CmapToken& t) {
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    std::string_view digits = w;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    // The whole word must be consumed: "12" is an integer, while "1.5" stops at the "." and falls
    // to the next branch, as does a number too large for 64 bits.
    if (ec == std::errc() && ptr == w.data() + w.size()) {
      t.kind = CmapToken::Kind::Integer;
      t.integer = v;
    } else if (!digits.empty() && (digits[0] == '.' || (digits[0] >= '0' && digits[0] <= '9'))) {
      t.kind = CmapToken::Kind::Other;  // a real or a malformed number
    } else {
      t.kind = CmapToken::Kind::Literal;
      t.bytes.assign(w);
    }
  }
  bool hex_string(CmapToken& t, std::string* error) {
    t.kind = CmapToken::Kind::String;
    // Nothing here advances p_, so the reader has to move it past the string.
    switch (read_hex_string(d_, p_, t.bytes)) {
      case StringRead::Ok: return true;
      case StringRead::BadDigit: return fail(error, "bad hexadecimal string");
      case StringRead::Unterminated: break;
    }
    return fail(error, "unterminated hexadecimal string");
  }
  bool literal_string(CmapToken& t, std::string* error) {
    t.kind = CmapToken::Kind::String;
    if (read_literal_string(d_, p_, t.bytes) == StringRead::Ok) return true;
    return fail(error, "unterminated string");
  }

  std::string_view d_;
  std::size_t p_ = 0;
};

}  // namespace

// All or nothing: after a failure the tokens read so far are dropped. error may be null when the
// reason is not wanted.
std::optional<std::vector<CmapToken>> tokenize_cmap(std::string_view data, std::string* error) {
  std::vector<CmapToken> out;
  Lexer lexer(data);
  if (!lexer.run(out, error, 0)) return std::nullopt;
  return out;
}

}  // namespace sorvik::pdf_text
