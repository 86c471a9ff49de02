// Reads a content stream one operation at a time: operands, then the operator. Inline images
// become one "BI" operation whose data is skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sorvik::pdf_text {

struct Operand {
  enum class Kind : std::uint8_t { Null, Bool, Integer, Real, Name, String, Array, Dict };
  Kind kind = Kind::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;            // Name (without the slash, #xx decoded) or String
  std::vector<Operand> items;   // Array, or Dict as key, value, key, value...

  bool is_number() const { return kind == Kind::Integer || kind == Kind::Real; }
  double number() const { return kind == Kind::Integer ? static_cast<double>(integer) : real; }
  std::string describe() const;
};

struct Operation {
  std::string op;
  std::vector<Operand> operands;
};

class ContentLexer {
 public:
  explicit ContentLexer(std::string_view data) : d_(data) {}
  // The next operation; false at the end of the data or at damage it cannot read past.
  bool next(Operation& op);
  bool damaged() const { return damaged_; }

 private:
  enum class Tok : std::uint8_t { End, Operand, Keyword, ArrayEnd, DictEnd, Error };
  Tok token(Operand& value, std::string& keyword, int depth);
  void skip_space();
  bool read_string(Operand& v);
  bool read_hex(Operand& v);
  void read_name(Operand& v);
  void skip_inline_image();

  std::string_view d_;
  std::size_t p_ = 0;
  bool damaged_ = false;
};

}  // namespace sorvik::pdf_text
