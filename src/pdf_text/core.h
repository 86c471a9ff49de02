// Shared internals of the extractor: the abort signals, the matrix type and the document
// accessor that follows references, decodes streams and counts everything against the limits.
#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "text/utf8.h"
#include "pdf_text/pdf_text.h"

namespace sorvik::pdf_text {

// An unrecoverable fault in the document: ends the extraction of the whole document.
class Abort : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A limit was passed.
class LimitExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void abort_with(const std::string& message) { throw Abort(message); }

struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  // P * Q: P applied first, then Q.
  Matrix operator*(const Matrix& q) const {
    return {a * q.a + b * q.c, a * q.b + b * q.d, c * q.a + d * q.c,
            c * q.b + d * q.d, e * q.a + f * q.c + q.e, e * q.b + f * q.d + q.f};
  }
  static Matrix translate(double tx, double ty) { return {1, 0, 0, 1, tx, ty}; }
};

using Obj = QPDFObjectHandle;

// The loaded document with its limits and counters.
class Doc {
 public:
  Doc(QPDF& qpdf, const Limits& limits) : qpdf_(qpdf), limits_(limits) {}

  QPDF& qpdf() { return qpdf_; }
  const Limits& limits() const { return limits_; }

  // Ends the extraction when the caller asked it to stop. The counting calls below do this too.
  void check_stop() const;
  // Counts one object look-up; past the limit the extraction ends.
  void visit();
  // Counts one interpreted operator.
  void count_operation();

  // The value under a key; absent (a null handle) when missing or dangling.
  Obj entry(Obj dict, std::string_view key);
  // The value under a key when it is a dictionary (a stream's dictionary does not count).
  std::optional<Obj> dictionary(Obj dict, std::string_view key);
  std::optional<Obj> stream(Obj dict, std::string_view key);
  // A direct or referenced array of numbers; nullopt when not an array, abort on a non-number.
  std::optional<std::vector<double>> number_array(Obj value);
  // The decoded bytes of a stream, or its stored bytes when its filters cannot be decoded.
  std::string stream_bytes(Obj stream);
  // Bytes of a stream dictionary's data through all lossless filters, bounded by the limits.
  // nullopt when a filter fails (the caller may then take the stored bytes).
  std::optional<std::string> decoded_bytes(Obj stream);

  // The decoded form of a stream that several fonts of the document may share (an embedded
  // font program's cmap): made by `make` the first time, then handed out again.
  template <class T, class Make>
  std::shared_ptr<const T> shared_decoding(Obj stream, Make make) {
    auto& slot = shared_[{stream.getObjGen(), std::type_index(typeid(T))}];
    if (!slot) slot = std::make_shared<const T>(make());
    return std::static_pointer_cast<const T>(slot);
  }

 private:
  std::map<std::pair<QPDFObjGen, std::type_index>, std::shared_ptr<const void>> shared_;
  QPDF& qpdf_;
  Limits limits_;
  std::uint64_t visited_ = 0;
  std::uint64_t operations_ = 0;
  std::uint64_t stream_total_ = 0;
};

// Object helpers that need no counting.
bool is_number(Obj o);
double as_number(Obj o);  // aborts "not a number"
// A name's text without the leading slash, or nullopt.
std::optional<std::string> name_of(Obj o);
// A text string (UTF-16BE with FE FF, else PDFDocEncoding) as UTF-8.
std::string text_string_to_utf8(std::string_view bytes);
// A short diagnostic rendering of an object (for messages only).
std::string describe_object(Obj o);

// UTF-8 helpers.
using text::append_utf8;
// Strict UTF-16 (big-endian units) to UTF-8; nullopt on an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(const std::vector<std::uint16_t>& units);

}  // namespace sorvik::pdf_text
