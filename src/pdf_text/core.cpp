// The document accessor and the object and text helpers shared by the whole extractor.
#include "pdf_text/core.h"

#include <qpdf/Pipeline.hh>

#include <cmath>

#include "pdf_text/encodings.h"

namespace sorvik::pdf_text {

namespace {

// Collects decoded stream bytes and stops the decoding once a limit would be passed.
class BoundedSink : public Pipeline {
 public:
  // The null next pipeline makes this the end of the chain. The sink holds references, so out and
  // doc must outlive it.
  BoundedSink(std::string& out, std::uint64_t limit, const Doc& doc)
      : Pipeline("pdf_text bounded sink", nullptr), out_(out), limit_(limit), doc_(doc) {}
  void write(unsigned char const* data, size_t len) override {
    doc_.check_stop();  // a long decoding stops between its chunks
    // The test comes before the append, so out cannot grow past the limit: with a limit of 100 and
    // 90 bytes held, a chunk of 20 throws and leaves the 90.
    if (out_.size() + len > limit_) {
      // The flag is set before the throw so that decoded_bytes still learns of the overflow if the
      // exception reaches it in another form or not at all.
      overflow_ = true;
      throw LimitExceeded("stream larger than the decoded-stream limit");
    }
    out_.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}
  bool overflow() const { return overflow_; }

 private:
  std::string& out_;
  std::uint64_t limit_;
  const Doc& doc_;
  bool overflow_ = false;
};

}  // namespace

// A null cancel pointer means that no stop can be requested. A requested stop throws
// LimitExceeded, so it leaves by the same route as a passed limit.
void Doc::check_stop() const {
  if (limits_.cancel && limits_.cancel->load(std::memory_order_relaxed)) throw LimitExceeded("extraction stopped");
}

// The count rises before the comparison: with a limit of 1000, the 1000th look-up passes and the
// 1001st throws.
void Doc::visit() {
  check_stop();
  if (++visited_ > limits_.max_objects_visited) throw LimitExceeded("too many objects visited");
}

void Doc::count_operation() {
  check_stop();
  if (++operations_ > limits_.max_operations) throw LimitExceeded("too many content operations");
}

// The key is given without its slash, which is added here. A value that is not a dictionary yields
// null, so look-ups can be chained without a type test between them. Each call counts as a visit,
// found or not.
Obj Doc::entry(Obj dict, std::string_view key) {
  visit();
  if (!dict.isDictionary()) return Obj::newNull();
  std::string k = "/" + std::string(key);
  if (!dict.hasKey(k)) return Obj::newNull();
  return dict.getKey(k);
}

std::optional<Obj> Doc::dictionary(Obj dict, std::string_view key) {
  Obj v = entry(dict, key);
  if (v.isDictionary()) return v;
  return std::nullopt;
}

std::optional<Obj> Doc::stream(Obj dict, std::string_view key) {
  Obj v = entry(dict, key);
  if (v.isStream()) return v;
  return std::nullopt;
}

// The null that entry() returns for a missing key is not an array, so optional keys can be passed
// straight in and come out as nullopt.
std::optional<std::vector<double>> Doc::number_array(Obj value) {
  visit();
  if (!value.isArray()) return std::nullopt;
  std::vector<double> out;
  int n = value.getArrayNItems();
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Obj item = value.getArrayItem(i);
    if (!is_number(item)) abort_with("wrong type");
    out.push_back(item.getNumericValue());
  }
  return out;
}

std::optional<std::string> Doc::decoded_bytes(Obj stream) {
  std::string out;
  // The inner min keeps the unsigned subtraction from wrapping. With a document limit of 500 and
  // 480 used, room is 20; with 510 used, it is 0.
  std::uint64_t room = limits_.max_total_stream_bytes - std::min(stream_total_, limits_.max_total_stream_bytes);
  BoundedSink sink(out, std::min<std::uint64_t>(limits_.max_stream_bytes, room), *this);
  bool ok = false;
  try {
    // The specialized level leaves lossy filters such as DCT undecoded. The true silences qpdf's
    // warnings, and the false says that no retry will follow.
    ok = stream.pipeStreamData(&sink, nullptr, 0, qpdf_dl_specialized, true, false);
  } catch (const LimitExceeded&) {
    // LimitExceeded is itself a std::exception, so it needs its own handler first; otherwise a
    // passed limit or a requested stop would look like a failed filter and the caller would carry
    // on.
    throw;
  } catch (const std::exception&) {
    ok = false;
  }
  if (sink.overflow()) throw LimitExceeded("stream larger than the decoded-stream limit");
  if (!ok) return std::nullopt;
  // Only a successful decoding is charged to the document total; a failed one drops its partial
  // output.
  stream_total_ += out.size();
  return out;
}

std::string Doc::stream_bytes(Obj stream) {
  visit();
  if (!stream.isStream()) return {};
  if (auto decoded = decoded_bytes(stream)) return std::move(*decoded);
  // The filters failed: take the stored bytes, under the same limits.
  std::string raw;
  try {
    auto buf = stream.getRawStreamData();
    // The size is tested before the copy, so an oversized stream is not duplicated in memory.
    if (buf->getSize() > limits_.max_stream_bytes) throw LimitExceeded("stream larger than the decoded-stream limit");
    raw.assign(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
  } catch (const LimitExceeded&) {
    throw;
  } catch (const std::exception&) {
    // A stream whose stored bytes cannot be fetched either counts as empty, and extraction goes
    // on.
    return {};
  }
  stream_total_ += raw.size();
  if (stream_total_ > limits_.max_total_stream_bytes) throw LimitExceeded("decoded streams larger than the document limit");
  return raw;
}

bool is_number(Obj o) { return o.isInteger() || o.isReal(); }

double as_number(Obj o) {
  if (!is_number(o)) abort_with("not a number");
  return o.getNumericValue();
}

// Callers compare against bare names, so "/DeviceRGB" is returned as "DeviceRGB".
std::optional<std::string> name_of(Obj o) {
  if (!o.isName()) return std::nullopt;
  std::string n = o.getName();
  if (!n.empty() && n[0] == '/') n.erase(0, 1);
  return n;
}


std::optional<std::string> utf16_to_utf8(const std::vector<std::uint16_t>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      // Each half of the pair supplies ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600. The low half is then skipped by the extra increment.
      u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      // A valid low surrogate is consumed together with its high one, so meeting one here means
      // that it is unpaired.
      return std::nullopt;
    }
    append_utf8(out, u);
  }
  return out;
}

std::string text_string_to_utf8(std::string_view bytes) {
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
      static_cast<unsigned char>(bytes[1]) == 0xFF) {
    std::vector<std::uint16_t> units;
    // The two marker bytes and two bytes for each unit make an even length, so an odd one means a
    // cut unit.
    if (bytes.size() % 2 != 0) abort_with("malformed UTF-16 text string");
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
      units.push_back(static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[i]) << 8) |
                                                 static_cast<unsigned char>(bytes[i + 1])));
    auto text = utf16_to_utf8(units);
    if (!text) abort_with("malformed UTF-16 text string");
    return *text;
  }
  std::string out;
  out.reserve(bytes.size());
  // The loop variable is unsigned so that bytes above 127 index the table at 128 to 255 and not at
  // a negative position.
  for (unsigned char c : bytes) append_utf8(out, pdfdoc_table()[c]);
  return out;
}

// Used while building abort messages, so a failure to render the object is swallowed here and does
// not replace the fault being reported. Longer renderings are cut at 200 bytes.
std::string describe_object(Obj o) {
  try {
    std::string s = o.unparse();
    if (s.size() > 200) s = s.substr(0, 200) + "...";
    return s;
  } catch (const std::exception&) {
    return "<object>";
  }
}

}  // namespace sorvik::pdf_text
