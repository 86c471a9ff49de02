// Reading one NAS folder cache file: its bytes (plain or the first gzip member, within the byte
// bound) and its records through a strict streaming JSON reader.
#include "indexer/folder_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <bitset>
#include <istream>
#include <streambuf>

#include <nlohmann/json.hpp>

#include "platform/bounded_io/bounded_io.h"
#include "platform/bounded_io/open_file.h"

namespace sorvik::indexer {

namespace {

using Json = nlohmann::json;

// ---- Reading the bytes ----

// A file's bytes, decompressed when gzip, ending early (and marked failed) on a read error, a
// decompression error, a bad gzip trailer or past the byte bound. Remembers its first bytes
// so that a byte-order mark (which the JSON reader would skip) can be refused.
class CacheBytes final : public std::streambuf {
 public:
  CacheBytes(bounded_io::OpenFile& file, bool gzip, std::uint64_t limit) : file_(file), gzip_(gzip), limit_(limit) {
    if (gzip_) z_ready_ = ::inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;  // gzip wrapper only
    if (gzip_ && !z_ready_) failed_ = CacheReject::Read;
  }
  ~CacheBytes() override {
    if (z_ready_) ::inflateEnd(&z_);
  }
  CacheBytes(const CacheBytes&) = delete;
  CacheBytes& operator=(const CacheBytes&) = delete;

  CacheReject failed() const { return failed_; }
  bool began_with_bom() const { return head_size_ >= 3 && head_[0] == '\xEF' && head_[1] == '\xBB' && head_[2] == '\xBF'; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (failed_ != CacheReject::None || ended_) return traits_type::eof();
    const std::size_t n = gzip_ ? inflate_some() : read_some();
    if (n == 0) return traits_type::eof();
    total_ += n;
    if (total_ > limit_) {
      failed_ = CacheReject::TooLarge;
      return traits_type::eof();
    }
    for (std::size_t i = 0; i < n && head_size_ < head_.size(); ++i) head_[head_size_++] = out_[i];
    setg(out_.data(), out_.data(), out_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::size_t read_raw(char* into, std::size_t size) {
    const ssize_t n = file_.read(into, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    failed_ = CacheReject::Read;
    return 0;
  }

  std::size_t read_some() {
    const std::size_t n = read_raw(out_.data(), out_.size());
    if (n == 0) ended_ = true;
    return n;
  }

  // Decompresses until some bytes come out, the first member ends (its CRC and length are
  // checked by zlib then) or the input fails; bytes after the first member are never read.
  std::size_t inflate_some() {
    z_.next_out = reinterpret_cast<Bytef*>(out_.data());
    z_.avail_out = static_cast<uInt>(out_.size());
    while (z_.avail_out == out_.size()) {
      if (z_.avail_in == 0) {
        const std::size_t n = read_raw(in_.data(), in_.size());
        if (failed_ != CacheReject::None) return 0;
        if (n == 0) {  // the file ended inside the member
          failed_ = CacheReject::Read;
          return 0;
        }
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(n);
      }
      const int rc = ::inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        failed_ = CacheReject::Read;
        return 0;
      }
    }
    return out_.size() - z_.avail_out;
  }

  bounded_io::OpenFile& file_;
  bool gzip_;
  std::uint64_t limit_;
  z_stream z_{};
  bool z_ready_ = false;
  bool ended_ = false;
  CacheReject failed_ = CacheReject::None;
  std::uint64_t total_ = 0;
  std::array<char, 32768> in_{};
  std::array<char, 8192> out_{};
  std::array<char, 3> head_{};
  std::size_t head_size_ = 0;
};

// ---- Reading the records ----

// The five members of each record, in their array order.
constexpr std::array<std::string_view, 5> FILE_KEYS = {"version", "generated_at", "root", "walk_errors", "files"};
constexpr std::array<std::string_view, 5> ENTRY_KEYS = {"p", "s", "m", "c", "t"};
enum FileField { F_VERSION, F_GENERATED, F_ROOT, F_WALK_ERRORS, F_FILES };
enum EntryField { E_P, E_S, E_M, E_C, E_T };

// A JSON scalar as the reader hands it over.
struct Scalar {
  enum Kind { Null, Bool, Signed, Unsigned, Float, String } kind = Null;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string* s = nullptr;

  static Scalar of(Kind k) {
    Scalar v;
    v.kind = k;
    return v;
  }
};

std::optional<std::uint64_t> as_count(const Scalar& v) {
  if (v.kind == Scalar::Unsigned) return v.u;
  if (v.kind == Scalar::Signed && v.i >= 0) return static_cast<std::uint64_t>(v.i);  // "-0"
  return std::nullopt;
}

std::optional<double> as_number(const Scalar& v) {
  if (v.kind == Scalar::Unsigned) return static_cast<double>(v.u);
  if (v.kind == Scalar::Signed) return static_cast<double>(v.i);
  if (v.kind == Scalar::Float) return v.f;
  return std::nullopt;
}

// The reader's events walk this state: the records open, which member comes next, the values
// being skipped. Any breach of the format ends the parse (a callback answering false).
class CacheSax final : public nlohmann::json_sax<Json> {
 public:
  explicit CacheSax(const CacheBounds& bounds) : bounds_(bounds) {}

  CacheReject reject = CacheReject::None;
  CacheFile file;
  bool done = false;

  bool null() override { return scalar(Scalar{}); }
  bool boolean(bool) override { return scalar(Scalar::of(Scalar::Bool)); }
  bool number_integer(number_integer_t v) override {
    Scalar s = Scalar::of(Scalar::Signed);
    s.i = v;
    return scalar(s);
  }
  bool number_unsigned(number_unsigned_t v) override {
    Scalar s = Scalar::of(Scalar::Unsigned);
    s.u = v;
    return scalar(s);
  }
  bool number_float(number_float_t v, const string_t&) override {
    Scalar s = Scalar::of(Scalar::Float);
    s.f = v;
    return scalar(s);
  }
  bool string(string_t& v) override {
    Scalar s = Scalar::of(Scalar::String);
    s.s = &v;
    return scalar(s);
  }
  bool binary(binary_t&) override { return refuse(); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return refuse(); }

  bool key(string_t& k) override {
    if (skip_depth_ > 0) return true;
    Frame& f = frames_.back();
    const auto& keys = f.kind == Frame::FileRecord ? FILE_KEYS : ENTRY_KEYS;
    f.next = -1;  // a member of no interest: its value is skipped
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (k != keys[i]) continue;
      if (f.seen.test(i)) return refuse();  // a member given twice
      f.seen.set(i);
      f.next = static_cast<int>(i);
    }
    return true;
  }

 private:
  struct Frame {
    enum Kind { FileRecord, EntryRecord, Files } kind;
    bool object = false;
    int next = 0;  // object: the member named by the last key (-1: skip); array: next position
    std::bitset<5> seen{};

    Frame(Kind k, bool is_object) : kind(k), object(is_object) {}
  };

  bool refuse(CacheReject why = CacheReject::Format) {
    if (reject == CacheReject::None) reject = why;
    return false;
  }

  // The member the next value fills; -1 for a value to skip; -2 for an array too long.
  int take_member() {
    Frame& f = frames_.back();
    if (f.object) return std::exchange(f.next, -1);
    if (f.next >= 5) return -2;
    f.seen.set(static_cast<std::size_t>(f.next));
    return f.next++;
  }

  bool open(bool object) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (frames_.empty()) {
      if (done) return refuse();
      frames_.emplace_back(Frame::FileRecord, object);
      return true;
    }
    if (frames_.back().kind == Frame::Files) {
      if (file.files.size() >= bounds_.entries) return refuse(CacheReject::TooManyEntries);
      entry_ = CacheEntry{};
      frames_.emplace_back(Frame::EntryRecord, object);
      return true;
    }
    const int member = take_member();
    if (member == -2) return refuse();
    if (member == -1) {
      skip_depth_ = 1;
      return true;
    }
    if (frames_.back().kind == Frame::FileRecord && member == F_FILES && !object) {
      frames_.emplace_back(Frame::Files, false);
      return true;
    }
    return refuse();  // a record member that is not a scalar
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    const Frame f = frames_.back();
    frames_.pop_back();
    if (f.kind == Frame::EntryRecord) {
      if (!f.seen.test(E_P) || !f.seen.test(E_S) || !f.seen.test(E_M)) return refuse();
      file.files.push_back(std::move(entry_));
      return true;
    }
    if (f.kind == Frame::FileRecord) {
      if (!f.seen.test(F_VERSION) || !f.seen.test(F_FILES)) return refuse();
      done = true;
    }
    return true;
  }

  bool scalar(const Scalar& v) {
    if (skip_depth_ > 0) return true;
    if (frames_.empty() || frames_.back().kind == Frame::Files) return refuse();
    const int member = take_member();
    if (member == -2) return refuse();
    if (member == -1) return true;
    return frames_.back().kind == Frame::FileRecord ? file_member(member, v) : entry_member(member, v);
  }

  bool file_member(int member, const Scalar& v) {
    switch (member) {
      case F_VERSION: {
        const auto n = as_count(v);
        if (!n || *n > 0xFFFFFFFFull) return refuse();
        file.version = static_cast<std::uint32_t>(*n);
        return true;
      }
      case F_GENERATED: {
        const auto n = as_count(v);
        if (!n) return refuse();
        file.generated_at = *n;
        return true;
      }
      case F_ROOT:
        if (v.kind != Scalar::String) return refuse();
        if (v.s->size() > bounds_.path) return refuse(CacheReject::PathTooLong);
        file.root = std::move(*v.s);
        return true;
      case F_WALK_ERRORS: {
        if (v.kind == Scalar::Null) return true;
        const auto n = as_count(v);
        if (!n) return refuse();
        file.walk_errors = *n;
        return true;
      }
      default:
        return refuse();  // "files" must be an array
    }
  }

  bool entry_member(int member, const Scalar& v) {
    switch (member) {
      case E_P:
        if (v.kind != Scalar::String) return refuse();
        if (v.s->size() > bounds_.path) return refuse(CacheReject::PathTooLong);
        entry_.p = std::move(*v.s);
        return true;
      case E_S: {
        const auto n = as_count(v);
        if (!n) return refuse();
        entry_.s = *n;
        return true;
      }
      case E_M:
      case E_C: {
        const auto n = as_number(v);
        if (!n) return refuse();
        (member == E_M ? entry_.m : entry_.c) = *n;
        return true;
      }
      default:
        if (v.kind != Scalar::String) return refuse();
        if (v.s->size() > bounds_.text) return refuse(CacheReject::TextTooLong);
        entry_.t = std::move(*v.s);
        return true;
    }
  }

  const CacheBounds& bounds_;
  std::vector<Frame> frames_;
  std::size_t skip_depth_ = 0;
  CacheEntry entry_;
};

// A file descriptor closed on scope exit.
struct FileHandle {
  int fd = -1;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

// Parses the bytes; a failure of the bytes themselves (read, gzip, size) decides over the parse.
CacheRead parse_cache_bytes(CacheBytes& bytes, const CacheBounds& bounds) {
  CacheRead out;
  CacheSax sax(bounds);
  std::istream in(&bytes);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(in, &sax, nlohmann::detail::input_format_t::json, /*strict=*/true,
                             /*ignore_comments=*/false);
  } catch (...) {
    parsed = false;
  }
  if (bytes.failed() != CacheReject::None) {
    out.reject = bytes.failed();
    return out;
  }
  if (!parsed || !sax.done) {
    out.reject = sax.reject == CacheReject::None ? CacheReject::Format : sax.reject;
    return out;
  }
  if (bytes.began_with_bom()) {
    out.reject = CacheReject::ByteOrderMark;
    return out;
  }
  out.file = std::move(sax.file);
  return out;
}

}  // namespace

namespace {

// The cache file opened for reading: only a regular file, never through a link (a FIFO or a
// device must not stall the job). On a share it is read through a helper process, so a share
// that stops answering midway ends the read instead of holding the job's thread.
bool open_cache_file(const std::string& file, FileHandle& h, bounded_io::OpenFile& out) {
  if (bounded_io::goes_through_helper(file)) {
    const bounded_io::Reply link = bounded_io::lstat_path(file);
    if (link.err != 0 || !S_ISREG(link.st.st_mode)) return false;
    return out.open_read(file) == 0;
  }
  // fs-gate: local goes_through_helper said no just above
  h.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  struct stat st{};
  if (h.fd < 0 || ::fstat(h.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out = bounded_io::OpenFile::of_descriptor(h.fd);
  return true;
}

}  // namespace

CacheRead read_cache_file(const std::string& file, bool gzip, const CacheBounds& bounds) {
  FileHandle h;
  bounded_io::OpenFile opened;
  if (!open_cache_file(file, h, opened)) return CacheRead{std::nullopt, CacheReject::Read};
  CacheBytes bytes(opened, gzip, bounds.bytes);
  return parse_cache_bytes(bytes, bounds);
}
}  // namespace sorvik::indexer
