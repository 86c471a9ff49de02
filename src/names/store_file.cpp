// Writing and reading name-store files: the grouped layout written today, and the choice of
// reader by the magic.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer: frames decompress straight into columns
#include "names/store_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "core/private_files.h"
#include "names/finish.h"
#include "names/store_file_parts.h"

namespace sorvik::names {
namespace {

using namespace file_parts;

static_assert(std::endian::native == std::endian::little, "the file layout is little-endian");

constexpr std::size_t kOutBuffer = 1 << 20;
// Compressed bytes a loading task reads at a time.
constexpr std::size_t kTaskInput = 64 << 10;
constexpr std::uint64_t kMaxFooter = std::uint64_t{1} << 28;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// The frames of one group, in file order.
enum GroupFrame : std::size_t {
  kParentFrame,
  kFlagsFrame,
  kSizeFrame,
  kMtimeFrame,
  kCtimeFrame,
  kNameLenFrame,
  kNamesFrame,
  kPathOrderFrame,
  kNextSiblingFrame,
  kFramesPerGroup
};

std::uint64_t group_count(std::uint64_t n) { return (n + kGroupEntries - 1) / kGroupEntries; }
// First-child links are n + 1 values, framed in groups of the same size.
std::uint64_t link_frame_count(std::uint64_t n) { return (n + 1 + kGroupEntries - 1) / kGroupEntries; }

// ---- Writing ----

// Compresses each piece it is given as a frame of its own, writes it and notes its sizes.
class FrameSink {
 public:
  explicit FrameSink(std::FILE* f) : f_(f), cctx_(ZSTD_createCCtx()) {}

  Status start() {
    if (!cctx_) return fail(AppError::io("zstd: cannot create a compression context"));
    if (auto r = ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_compressionLevel, 3); ZSTD_isError(r)) return fail(zstd_error(r));
    if (auto r = ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_checksumFlag, 1); ZSTD_isError(r)) return fail(zstd_error(r));
    return {};
  }
  // One frame, listed in the table.
  Status frame(std::string_view plain) {
    auto packed = compress(plain);
    if (!packed) return fail(packed.error());
    put<std::uint64_t>(table_, *packed);
    put<std::uint64_t>(table_, plain.size());
    return {};
  }
  // The footer frame and its size; nothing may follow.
  Status close(std::string_view footer) {
    auto packed = compress(footer);
    if (!packed) return fail(packed.error());
    std::string size;
    put<std::uint64_t>(size, *packed);
    if (std::fwrite(size.data(), 1, size.size(), f_) != size.size()) return fail(AppError::io_errno(errno));
    return {};
  }
  const std::string& table() const { return table_; }

 private:
  Result<std::uint64_t> compress(std::string_view plain) {
    out_.resize(ZSTD_compressBound(plain.size()));
    const std::size_t packed = ZSTD_compress2(cctx_.get(), out_.data(), out_.size(), plain.data(), plain.size());
    if (ZSTD_isError(packed)) return fail(zstd_error(packed));
    if (std::fwrite(out_.data(), 1, packed, f_) != packed) return fail(AppError::io_errno(errno));
    return static_cast<std::uint64_t>(packed);
  }

  std::FILE* f_;
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx_;
  std::string out_;
  std::string table_;
};

template <class T>
std::string_view column_bytes(const T* data, std::size_t begin, std::size_t end) {
  return {reinterpret_cast<const char*>(data + begin), (end - begin) * sizeof(T)};
}

Status write_group(const NameStore& s, FrameSink& sink, std::size_t begin, std::size_t end, bool linked, std::string& buf) {
  const std::size_t m = end - begin;
  const auto plain = [&](auto fill) {
    buf.clear();
    for (std::size_t i = begin; i < end; ++i) fill(i);
    return sink.frame(buf);
  };
  if (auto st = sink.frame(column_bytes(s.parent.data(), begin, end)); !st) return st;
  if (auto st = plain([&](std::size_t i) { buf += static_cast<char>(s.flags[i] & 7); }); !st) return st;
  if (auto st = plain([&](std::size_t i) { put_varint(buf, s.size[i]); }); !st) return st;
  if (auto st = sink.frame(column_bytes(s.mtime.data(), begin, end)); !st) return st;
  if (auto st = plain([&](std::size_t i) { put_varint(buf, ctime_delta(s.ctime[i], s.mtime[i])); }); !st) return st;
  if (auto st = plain([&](std::size_t i) { put_varint(buf, s.name_len[i]); }); !st) return st;
  if (auto st = plain([&](std::size_t i) { buf += s.raw_name(static_cast<std::uint32_t>(i)); }); !st) return st;
  if (linked) {
    if (auto st = sink.frame(column_bytes(s.path_order.data(), begin, end)); !st) return st;
    return sink.frame(column_bytes(s.next_sibling.data(), begin, end));
  }
  buf.assign(m * 4, '\0');
  if (auto st = sink.frame(buf); !st) return st;
  buf.assign(m * 4, '\xFF');
  return sink.frame(buf);
}

Status write_body(const NameStore& s, std::FILE* f, std::string_view journal) {
  if (std::fwrite(kNamesMagic.data(), 1, kNamesMagic.size(), f) != kNamesMagic.size()) return fail(AppError::io_errno(errno));
  FrameSink sink(f);
  if (auto st = sink.start(); !st) return st;
  const std::uint64_t n = s.count();
  const bool linked = s.linked() && s.path_order.size() == n && s.next_sibling.size() == n;
  std::string buf;
  for (std::uint64_t b = 0; b < n; b += kGroupEntries) {
    const std::size_t end = std::min<std::uint64_t>(n, b + kGroupEntries);
    if (auto st = write_group(s, sink, b, end, linked, buf); !st) return st;
  }
  for (std::uint64_t b = 0; b < n + 1; b += kGroupEntries) {
    const std::size_t end = std::min<std::uint64_t>(n + 1, b + kGroupEntries);
    if (linked) {
      if (auto st = sink.frame(column_bytes(s.first_child.data(), b, end)); !st) return st;
      continue;
    }
    buf.assign((end - b) * 4, '\xFF');
    if (auto st = sink.frame(buf); !st) return st;
  }
  std::string footer;
  put<std::uint64_t>(footer, s.root.size());
  footer += s.root;
  put<std::uint64_t>(footer, journal.size());
  footer += journal;
  put<std::uint64_t>(footer, n);
  put<std::uint32_t>(footer, kGroupEntries);
  footer += sink.table();
  return sink.close(footer);
}

// ---- Reading ----

// The bytes of the file being read, by position: from the file itself, or from memory for a
// stream without a descriptor (read whole).
struct FileBytes {
  int fd = -1;
  std::string held;

  // Reads up to len bytes at `at`: the count read, 0 at the end, negative (errno set) on failure.
  ssize_t read_at(void* dst, std::size_t len, std::uint64_t at) const {
    if (fd >= 0) {
      ssize_t got;
      do {
        got = ::pread(fd, dst, len, static_cast<off_t>(at));
      } while (got < 0 && errno == EINTR);
      return got;
    }
    if (at >= held.size()) return 0;
    const std::size_t take = std::min<std::uint64_t>(len, held.size() - at);
    std::memcpy(dst, held.data() + at, take);
    return static_cast<ssize_t>(take);
  }
};

// Where a frame lies in the file and how long it is decompressed.
struct FrameSpan {
  std::uint64_t at = 0;
  std::uint64_t packed = 0;
  std::uint64_t plain = 0;
};

// What a loading thread keeps between frames of one load: its decompression context (writing
// straight into the destination), a small input buffer and a scratch buffer for varint frames
// (on one huge page: fresh small pages cost a fault each).
struct Inflater {
  Inflater() : dctx(ZSTD_createDCtx()), input(kTaskInput) {
    if (dctx) ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1);
  }
  ~Inflater() { ZSTD_freeDCtx(dctx); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  ZSTD_DCtx* dctx;
  std::vector<char> input;
  Column<char> scratch;
};

// Decompresses one frame of the file into dst, which receives exactly frame.plain bytes: a
// frame that holds more or less, ends early or is followed by more bytes in its span fails.
Status inflate(Inflater& t, const FileBytes& file, const FrameSpan& frame, char* dst) {
  if (!t.dctx) return fail(AppError::io("zstd: cannot create a decompression context"));
  ZSTD_DCtx_reset(t.dctx, ZSTD_reset_session_only);
  char none = 0;
  ZSTD_outBuffer out{frame.plain ? dst : &none, frame.plain, 0};
  bool ended = false;
  for (std::uint64_t done = 0; done < frame.packed;) {
    const std::size_t want = std::min<std::uint64_t>(t.input.size(), frame.packed - done);
    const ssize_t got = file.read_at(t.input.data(), want, frame.at + done);
    if (got < 0) return fail(AppError::io_errno(errno));
    if (got == 0) return fail(AppError::io("unexpected end"));
    done += static_cast<std::uint64_t>(got);
    ZSTD_inBuffer in{t.input.data(), static_cast<std::size_t>(got), 0};
    while (in.pos < in.size) {
      if (ended) return fail(bad_file());
      const std::size_t left = ZSTD_decompressStream(t.dctx, &out, &in);
      if (ZSTD_isError(left)) return fail(zstd_error(left));
      ended = left == 0;
    }
  }
  if (!ended) return fail(AppError::io("unexpected end"));
  if (out.pos != frame.plain) return fail(bad_file());
  return {};
}

// Decodes exactly m varints filling all of bytes, handing each to put(k, value), which answers
// false for a value out of bounds.
template <class Put>
bool decode_varints(std::string_view bytes, std::size_t m, Put&& put) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  for (std::size_t k = 0; k < m; ++k) {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      if (p == end) return false;
      const std::uint64_t b = *p++;
      if (shift == 63) {
        if (b > 1) return false;
        v |= b << 63;
        break;
      }
      v |= (b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    if (!put(k, v)) return false;
  }
  return p == end;
}

// Decompresses a varint frame into the thread's scratch buffer and decodes it.
template <class Put>
Status inflate_varints(Inflater& t, const FileBytes& file, const FrameSpan& frame, std::size_t m, Put&& put) {
  Column<char>& scratch = t.scratch;
  if (scratch.capacity() == 0) scratch.reserve(kHugePage);
  if (scratch.size() < frame.plain) scratch.resize(frame.plain);
  if (auto st = inflate(t, file, frame, scratch.data()); !st) return st;
  if (!decode_varints(std::string_view(scratch.data(), frame.plain), m, put)) return fail(bad_file());
  return {};
}

// Whether a frame can decompress to `plain` bytes, judged from its own header and block headers
// without decompressing anything: the header must state that size, and its blocks must be able
// to produce it (a raw or run-length block gives the size it states, a compressed one at most
// the frame's largest block); the blocks and the checksum must fill the frame's span exactly.
// So a size in the table that the frame's bytes cannot back is refused before room is made.
template <class ReadAt>
bool frame_can_hold(ReadAt&& read_at, std::uint64_t at, std::uint64_t packed, std::uint64_t plain) {
  unsigned char head[ZSTD_FRAMEHEADERSIZE_MAX];
  const std::size_t want = std::min<std::uint64_t>(sizeof head, packed);
  if (!read_at(head, want, at)) return false;
  ZSTD_frameHeader zfh{};
  if (ZSTD_getFrameHeader(&zfh, head, want) != 0 || zfh.frameType != ZSTD_frame) return false;
  if (zfh.frameContentSize != plain) return false;
  const std::uint64_t end = at + packed;
  std::uint64_t pos = at + zfh.headerSize, capacity = 0;
  for (bool last = false; !last;) {
    unsigned char b[3];
    if (end - pos < 3 || !read_at(b, 3, pos)) return false;
    const std::uint32_t h = b[0] | (b[1] << 8) | (std::uint32_t{b[2]} << 16);
    last = h & 1;
    const std::uint32_t type = (h >> 1) & 3, size = h >> 3;
    if (type == 3 || size > ZSTD_BLOCKSIZE_MAX) return false;
    const std::uint64_t body = type == 1 ? 1 : size;
    capacity += type == 2 ? zfh.blockSizeMax : size;
    if (end - pos - 3 < body) return false;
    pos += 3 + body;
  }
  if (zfh.checksumFlag) pos += 4;
  return pos == end && capacity >= plain;
}

// The footer's fields and frame table, checked against the file's size.
struct Footer {
  std::string root;
  std::string journal;
  std::uint64_t n = 0;
  std::vector<FrameSpan> frames;
};

// Reads the next `len` bytes of the footer's text.
bool take(std::string_view& from, std::size_t len, std::string_view& out) {
  if (from.size() < len) return false;
  out = from.substr(0, len);
  from.remove_prefix(len);
  return true;
}
template <class T>
bool take_value(std::string_view& from, T& out) {
  std::string_view bytes;
  if (!take(from, sizeof(T), bytes)) return false;
  std::memcpy(&out, bytes.data(), sizeof(T));
  return true;
}

// The plain size a frame must have (fixed-width columns), or the bounds of a variable one.
bool plain_size_ok(std::size_t which, std::uint64_t m, std::uint64_t plain) {
  switch (which) {
    case kFlagsFrame:
      return plain == m;
    case kSizeFrame:
    case kCtimeFrame:
    case kNameLenFrame:
      return plain >= m && plain <= m * 10;
    case kNamesFrame:
      return plain <= m * kMaxNameBytes;
    default:
      return plain == m * 4;
  }
}

Result<Footer> read_footer(const FileBytes& file, std::uint64_t size) {
  const std::uint64_t head = kNamesMagic.size();
  if (size < head + 8) return fail(AppError::io("unexpected end"));
  std::uint64_t packed = 0;
  if (file.read_at(&packed, 8, size - 8) != 8) return fail(AppError::io("unexpected end"));
  if (packed > size - head - 8 || packed > kMaxFooter) return fail(bad_file());
  const std::uint64_t footer_at = size - 8 - packed;
  std::string compressed(packed, '\0');
  if (file.read_at(compressed.data(), packed, footer_at) != static_cast<ssize_t>(packed)) {
    return fail(AppError::io("unexpected end"));
  }
  const auto plain = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  if (plain == ZSTD_CONTENTSIZE_ERROR || plain == ZSTD_CONTENTSIZE_UNKNOWN || plain > kMaxFooter) return fail(bad_file());
  const auto in_footer = [&](void* dst, std::size_t len, std::uint64_t at) {
    if (at > packed || len > packed - at) return false;
    std::memcpy(dst, compressed.data() + at, len);
    return true;
  };
  if (!frame_can_hold(in_footer, 0, packed, plain)) return fail(bad_file());
  std::string text(plain, '\0');
  const std::size_t got = ZSTD_decompress(text.data(), text.size(), compressed.data(), compressed.size());
  if (ZSTD_isError(got)) return fail(zstd_error(got));
  if (got != plain) return fail(bad_file());

  Footer out;
  std::string_view rest = text, piece;
  std::uint64_t len = 0;
  if (!take_value(rest, len) || len > 4096 || !take(rest, len, piece)) return fail(bad_file());
  out.root.assign(piece);
  if (valid_utf8_prefix(out.root) != out.root.size()) return fail(bad_file());
  if (!take_value(rest, len) || len > 4096 || !take(rest, len, piece)) return fail(bad_file());
  out.journal.assign(piece);
  std::uint32_t group = 0;
  if (!take_value(rest, out.n) || !take_value(rest, group)) return fail(bad_file());
  if (group != kGroupEntries || !count_fits_file(out.n, size)) return fail(bad_file());
  const std::uint64_t groups = group_count(out.n), frames = groups * kFramesPerGroup + link_frame_count(out.n);
  if (rest.size() != frames * 16) return fail(bad_file());
  out.frames.resize(frames);
  std::uint64_t at = head;
  for (std::uint64_t k = 0; k < frames; ++k) {
    FrameSpan& f = out.frames[k];
    take_value(rest, f.packed);
    take_value(rest, f.plain);
    if (f.packed > footer_at - at) return fail(bad_file());
    f.at = at;
    at += f.packed;
    const bool link = k >= groups * kFramesPerGroup;
    const std::uint64_t first = link ? (k - groups * kFramesPerGroup) * kGroupEntries : (k / kFramesPerGroup) * kGroupEntries;
    const std::uint64_t m = std::min<std::uint64_t>(kGroupEntries, (link ? out.n + 1 : out.n) - first);
    if (!plain_size_ok(link ? kParentFrame : k % kFramesPerGroup, m, f.plain)) return fail(bad_file());
  }
  if (at != footer_at) return fail(bad_file());
  // Every size the table claims is backed by its frame before any column is sized from it.
  const auto in_file = [&](void* dst, std::size_t want, std::uint64_t from) {
    return file.read_at(dst, want, from) == static_cast<ssize_t>(want);
  };
  for (const FrameSpan& f : out.frames) {
    if (!frame_can_hold(in_file, f.at, f.packed, f.plain)) return fail(bad_file());
  }
  return out;
}

// Fills a store from the frames of a checked footer, every frame a task on the pool.
class GroupLoader {
 public:
  GroupLoader(const FileBytes& file, const Footer& footer, NameStore& s)
      : file_(file), frames_(footer.frames), s_(s), n_(footer.n), groups_(group_count(footer.n)),
        names_at_(groups_ + 1, 0), wide_sizes_(groups_), wide_lens_(groups_) {
    for (std::uint64_t g = 0; g < groups_; ++g) names_at_[g + 1] = names_at_[g] + frame(g, kNamesFrame).plain;
  }

  // Total bytes of the names text.
  std::uint64_t names_bytes() const { return names_at_[groups_]; }

  // Every frame but the names: the columns must be sized, the names text not yet. The name
  // lengths decoded here must add up to each group's names frame, so the names text is given
  // room only for what the store's own lengths claim (a names frame that would decompress to
  // more is refused before it costs anything).
  Status run_columns() {
    // Per group: parent, flags, size, mtime with ctime, name lengths with offsets, path order,
    // next sibling; then the first-child frames.
    const std::size_t tasks = groups_ * kColumnTasks + link_frame_count(n_);
    tbb::parallel_for(std::size_t{0}, tasks, [&](std::size_t k) {
      if (failed_.load(std::memory_order_relaxed)) return;
      const Status st = k < groups_ * kColumnTasks ? group_task(k / kColumnTasks, k % kColumnTasks)
                                                   : link_task(k - groups_ * kColumnTasks);
      if (!st) note(st.error());
    });
    if (failed_) return fail(*error_);
    // Values too wide for their column go to its side table in ascending order.
    for (std::uint64_t g = 0; g < groups_; ++g) {
      for (const auto& [i, v] : wide_sizes_[g]) s_.size.add_wide(i, v);
      for (const auto& [i, v] : wide_lens_[g]) s_.name_len.add_wide(i, v);
    }
    return {};
  }

  // The names frames, into the names text sized by names_bytes(): each fills exactly its share
  // (decompression stops at the end of the room it is given).
  Status run_names() {
    tbb::parallel_for(std::uint64_t{0}, groups_, [&](std::uint64_t g) {
      if (failed_.load(std::memory_order_relaxed)) return;
      if (auto st = inflate_column(frame(g, kNamesFrame), s_.names.data() + names_at_[g]); !st) note(st.error());
    });
    if (failed_) return fail(*error_);
    return {};
  }

 private:
  static constexpr std::size_t kColumnTasks = 7;
  const FrameSpan& frame(std::uint64_t g, std::size_t which) const { return frames_[g * kFramesPerGroup + which]; }

  template <class T>
  Status inflate_column(const FrameSpan& f, T* dst) {
    return inflate(inflaters_.local(), file_, f, reinterpret_cast<char*>(dst));
  }
  Status links_ok(const std::uint32_t* v, std::size_t m) const {
    for (std::size_t k = 0; k < m; ++k) {
      if (!link_ok(v[k], n_)) return fail(bad_file());
    }
    return {};
  }

  Status group_task(std::uint64_t g, std::size_t task) {
    const std::size_t base = g * kGroupEntries;
    const std::size_t m = std::min<std::uint64_t>(kGroupEntries, n_ - base);
    switch (task) {
      case 0: {
        if (auto st = inflate_column(frame(g, kParentFrame), s_.parent.data() + base); !st) return st;
        return links_ok(s_.parent.data() + base, m);
      }
      case 1: {
        if (auto st = inflate_column(frame(g, kFlagsFrame), s_.flags.data() + base); !st) return st;
        for (std::size_t k = 0; k < m; ++k) s_.flags[base + k] &= 7;
        return {};
      }
      case 2:
        return inflate_varints(inflaters_.local(), file_, frame(g, kSizeFrame), m, [&](std::size_t k, std::uint64_t v) {
          if (!s_.size.set_if_narrow(base + k, v)) wide_sizes_[g].emplace_back(base + k, v);
          return true;
        });
      case 3: {
        if (auto st = inflate_column(frame(g, kMtimeFrame), s_.mtime.data() + base); !st) return st;
        return inflate_varints(inflaters_.local(), file_, frame(g, kCtimeFrame), m, [&](std::size_t k, std::uint64_t u) {
          return ctime_from_delta(u, s_.mtime[base + k], s_.ctime[base + k]);
        });
      }
      case 4:
        return name_lengths(g, base, m);
      case 5: return inflate_column(frame(g, kPathOrderFrame), s_.path_order.data() + base);
      default: {
        if (auto st = inflate_column(frame(g, kNextSiblingFrame), s_.next_sibling.data() + base); !st) return st;
        return links_ok(s_.next_sibling.data() + base, m);
      }
    }
  }

  // The lengths of a group's names, and their offsets in the names text; together they must
  // cover the group's names frame exactly.
  Status name_lengths(std::uint64_t g, std::size_t base, std::size_t m) {
    std::uint64_t off = names_at_[g];
    auto st = inflate_varints(inflaters_.local(), file_, frame(g, kNameLenFrame), m, [&](std::size_t k, std::uint64_t len) {
      if (len > kMaxNameBytes || off + len > names_at_[g + 1]) return false;
      if (!s_.name_len.set_if_narrow(base + k, static_cast<std::uint16_t>(len))) {
        wide_lens_[g].emplace_back(base + k, static_cast<std::uint16_t>(len));
      }
      s_.name_off[base + k] = static_cast<std::uint32_t>(off);
      off += len;
      return true;
    });
    if (!st) return st;
    if (off != names_at_[g + 1]) return fail(bad_file());
    return {};
  }

  Status link_task(std::uint64_t j) {
    const std::size_t base = j * kGroupEntries;
    const std::size_t m = std::min<std::uint64_t>(kGroupEntries, n_ + 1 - base);
    if (auto st = inflate_column(frames_[groups_ * kFramesPerGroup + j], s_.first_child.data() + base); !st) return st;
    return links_ok(s_.first_child.data() + base, m);
  }

  void note(const AppError& e) {
    std::lock_guard lock(error_mutex_);
    if (!failed_.exchange(true)) error_ = e;
  }

  const FileBytes& file_;
  const std::vector<FrameSpan>& frames_;
  NameStore& s_;
  std::uint64_t n_;
  std::uint64_t groups_;
  std::vector<std::uint64_t> names_at_;  // where each group's names start in the names text
  std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> wide_sizes_;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint16_t>>> wide_lens_;
  tbb::enumerable_thread_specific<Inflater> inflaters_;  // one per thread, gone with the load
  std::atomic<bool> failed_{false};
  std::mutex error_mutex_;  // guards error_
  std::optional<AppError> error_;
};

// Gives every column its n entries, the columns side by side on the pool (their pages are
// mapped as they are zeroed, each column by its own thread).
bool size_columns(NameStore& s, std::uint64_t n) {
  if (!reserve_columns(s, n)) return false;
  std::vector<std::function<void()>> jobs;
  for_each_column(s, [&](auto& col) { jobs.push_back([&col, n] { col.resize(n); }); });
  jobs.push_back([&] { s.first_child.resize(n + 1); });
  tbb::parallel_for(
      std::size_t{0}, jobs.size(), [&](std::size_t k) { jobs[k](); }, tbb::simple_partitioner());
  return true;
}

// Room for the names text, once its size is backed by the name lengths.
bool size_names(NameStore& s, std::uint64_t names_bytes) {
  try {
    s.names.reserve(names_bytes);
    s.names.resize(names_bytes);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

// The file's bytes for reading by position; a stream without a descriptor (one in memory) is
// read whole, after the magic already taken.
FileBytes file_bytes(std::FILE* f) {
  FileBytes out;
  out.fd = ::fileno(f);
  if (out.fd >= 0) return out;
  out.held.assign(kNamesMagic);
  char chunk[65536];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;) out.held.append(chunk, got);
  return out;
}

Result<LoadedStore> read_body(std::FILE* f, std::uint64_t size) {
  const FileBytes file = file_bytes(f);
  auto footer = read_footer(file, size);
  if (!footer) return fail(footer.error());
  LoadedStore out;
  out.journal = std::move(footer->journal);
  NameStore& s = out.store;
  s = NameStore(std::move(footer->root), 0);
  GroupLoader loader(file, *footer, s);
  if (loader.names_bytes() > 0xFFFFFFFFull) return fail(bad_file());
  if (!size_columns(s, footer->n)) return fail(bad_file());
  if (auto st = loader.run_columns(); !st) return fail(st.error());
  if (!size_names(s, loader.names_bytes())) return fail(bad_file());
  if (auto st = loader.run_names(); !st) return fail(st.error());
  if (!build_folded_names_checked(s, true)) return fail(bad_file());
  if (!tree_is_sound(s)) return fail(bad_file());
  return out;
}

Result<LoadedStore> read_any(std::FILE* f, std::uint64_t size) {
  char magic[8];
  if (std::fread(magic, 1, 8, f) != 8) return fail(AppError::io("not a name-store file"));
  const std::string_view m(magic, 8);
  if (m == kNamesMagic) return read_body(f, size);
  if (m == kNamesMagicV3) {
    auto loaded = read_v3_body(f, size);
    if (loaded) loaded->previous_layout = true;
    return loaded;
  }
  return fail(AppError::io("not a name-store file"));
}

// Writes a whole file through a temporary file beside the target and a rename.
template <class Body>
Status write_through_temporary(const std::filesystem::path& target, Body&& write) {
  static std::atomic<std::uint64_t> counter{0};
  auto tmp = target;
  tmp.replace_extension(fmt::format("{}.{}.tmp", ::getpid(), counter.fetch_add(1)));
  const int fd = private_files::open_private(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return fail(AppError::io_errno(-fd));
  FilePtr f(::fdopen(fd, "wb"));
  if (!f) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());  // fs-gate: own a name store's temporary in the data folder
    return fail(AppError::io_errno(err));
  }
  std::vector<char> buffer(kOutBuffer);
  std::setvbuf(f.get(), buffer.data(), _IOFBF, buffer.size());
  auto cleanup = [&](AppError e) -> Status {
    f.reset();
    std::error_code ec;
    std::filesystem::remove(tmp, ec);  // fs-gate: own a name store's temporary in the data folder
    return fail(std::move(e));
  };
  if (auto st = write(f.get()); !st) return cleanup(st.error());
  if (std::fflush(f.get()) != 0) return cleanup(AppError::io_errno(errno));
  if (::fsync(::fileno(f.get())) != 0) return cleanup(AppError::io_errno(errno));
  if (std::fclose(f.release()) != 0) return cleanup(AppError::io_errno(errno));
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);  // fs-gate: own a name store in the data folder
  if (ec) return cleanup(AppError::io(ec));
  return {};
}

}  // namespace

std::string journal_bytes(const std::optional<JournalPosition>& position) {
  std::string out;
  if (!position) return out;
  put<std::uint64_t>(out, position->journal_id);
  put<std::int64_t>(out, position->next_usn);
  return out;
}

std::optional<JournalPosition> journal_from_bytes(std::string_view bytes) {
  if (bytes.size() != 16) return std::nullopt;
  JournalPosition p;
  std::memcpy(&p.journal_id, bytes.data(), 8);
  std::memcpy(&p.next_usn, bytes.data() + 8, 8);
  return p;
}

Status write_name_store(const NameStore& store, const std::filesystem::path& target, std::string_view journal) {
  return write_through_temporary(target, [&](std::FILE* f) { return write_body(store, f, journal); });
}

Status write_name_store_v3(const NameStore& store, const std::filesystem::path& target, std::string_view journal) {
  return write_through_temporary(target, [&](std::FILE* f) { return write_v3_body(store, f, journal); });
}

Result<LoadedStore> read_name_store(std::FILE* file, std::uint64_t size) { return read_any(file, size); }

// The file is read unbuffered by the grouped reader (each task reads its own frames) and in
// large pieces by the previous layout's reader, so the stream keeps its default buffer.
Result<LoadedStore> read_name_store_file(const std::filesystem::path& path) {
  FilePtr f(std::fopen(path.c_str(), "rb"));  // fs-gate: own a name store in the data folder
  if (!f) return fail(AppError::io_errno(errno));
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);  // fs-gate: own a name store in the data folder
  if (ec) return fail(AppError::io(ec));
  return read_name_store(f.get(), size);
}

namespace {

// "{digits}.{digits}.{digits}.tmp" with the process id in the middle.
std::optional<long> store_temporary_pid(std::string_view name) {
  if (!name.ends_with(".tmp")) return std::nullopt;
  name.remove_suffix(4);
  long parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? name.find('.') : name.size();
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view digits = name.substr(0, dot);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos || digits.size() > 18) return std::nullopt;
    parts[i] = std::stol(std::string(digits));
    name.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return parts[1];
}

}  // namespace

std::size_t remove_stale_store_temporaries(const std::filesystem::path& names_dir) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(names_dir, ec);  // fs-gate: own the name stores' folder in the data folder
  if (ec) return 0;
  // fs-gate: own the name stores' folder in the data folder
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto pid = store_temporary_pid(it->path().filename().native());
    if (!pid || *pid == ::getpid()) continue;
    // unlink, not remove: a folder that happens to match is never deleted.
    if (::unlink(it->path().c_str()) == 0) ++removed;  // fs-gate: own a name store's temporary in the data folder
  }
  return removed;
}

void save_dirty_name_indexes() {
  for (const auto& idx : name_indexes()) {
    if (!idx->dirty.exchange(false)) continue;
    const auto target = names_file_path(idx->folder_id);
    if (!target) continue;
    const std::string journal = journal_bytes(idx->journal_position());
    if (auto st = write_name_store(*idx->read_store(), *target, journal); !st) {
      std::fprintf(stderr, "[names] save failed: %s\n", st.error().text().c_str());
      idx->dirty.store(true);
    }
  }
}

}  // namespace sorvik::names
