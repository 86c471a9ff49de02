// A small reader of the PostScript-like CMap syntax.
#include "pdf_text/cmap_lexer.h"

#include <charconv>

namespace sorvik::pdf_text {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0'; }
bool is_delim(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '/' || c == '%';
}
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Lexer {
 public:
  explicit Lexer(std::string_view d) : d_(d) {}

  bool run(std::vector<CmapToken>& out, std::string* error, int depth) {
    while (true) {
      skip_space();
      if (p_ >= d_.size()) {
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
        ++p_;
        word();
      } else if (c == '{' || c == '}' || c == ')' || c == '>') {
        ++p_;
      } else {
        std::string_view w = word();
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
    ++p_;
    t.kind = CmapToken::Kind::String;
    int hi = -1;
    while (p_ < d_.size() && d_[p_] != '>') {
      char c = d_[p_++];
      if (is_space(c)) continue;
      int v = hex_value(c);
      if (v < 0) return fail(error, "bad hexadecimal string");
      if (hi < 0) {
        hi = v;
      } else {
        t.bytes.push_back(static_cast<char>(hi * 16 + v));
        hi = -1;
      }
    }
    if (p_ >= d_.size()) return fail(error, "unterminated hexadecimal string");
    ++p_;
    if (hi >= 0) t.bytes.push_back(static_cast<char>(hi * 16));
    return true;
  }
  bool literal_string(CmapToken& t, std::string* error) {
    ++p_;
    t.kind = CmapToken::Kind::String;
    int nest = 1;
    while (p_ < d_.size()) {
      char c = d_[p_++];
      if (c == '\\' && p_ < d_.size()) {
        char e = d_[p_++];
        switch (e) {
          case 'n': t.bytes.push_back('\n'); break;
          case 'r': t.bytes.push_back('\r'); break;
          case 't': t.bytes.push_back('\t'); break;
          case 'b': t.bytes.push_back('\b'); break;
          case 'f': t.bytes.push_back('\f'); break;
          case '\r': if (p_ < d_.size() && d_[p_] == '\n') ++p_; break;
          case '\n': break;
          default:
            if (e >= '0' && e <= '7') {
              int v = e - '0';
              for (int k = 0; k < 2 && p_ < d_.size() && d_[p_] >= '0' && d_[p_] <= '7'; ++k) v = v * 8 + (d_[p_++] - '0');
              t.bytes.push_back(static_cast<char>(v & 0xFF));
            } else {
              t.bytes.push_back(e);
            }
        }
        continue;
      }
      if (c == '(') ++nest;
      if (c == ')' && --nest == 0) return true;
      t.bytes.push_back(c);
    }
    return fail(error, "unterminated string");
  }

  std::string_view d_;
  std::size_t p_ = 0;
};

}  // namespace

std::optional<std::vector<CmapToken>> tokenize_cmap(std::string_view data, std::string* error) {
  std::vector<CmapToken> out;
  Lexer lexer(data);
  if (!lexer.run(out, error, 0)) return std::nullopt;
  return out;
}

}  // namespace sorvik::pdf_text
