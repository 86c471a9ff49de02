// Writing and reading name-store files.
#include "names/store_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "core/private_files.h"
#include "names/finish.h"

namespace sorvik::names {
namespace {

static_assert(std::endian::native == std::endian::little, "the file layout is little-endian");

constexpr std::size_t kOutBuffer = 1 << 20;
constexpr std::size_t kStaging = 32768;
constexpr std::size_t kBlockBuffer = 16u << 20;
constexpr std::size_t kInChunk = 1 << 20;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

AppError zstd_error(std::size_t code) { return AppError::io(fmt::format("zstd: {}", ZSTD_getErrorName(code))); }

template <class T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

template <class T>
void put_column(std::string& out, const std::vector<T>& col, std::size_t begin, std::size_t end) {
  out.append(reinterpret_cast<const char*>(col.data() + begin), (end - begin) * sizeof(T));
}

// Compresses pieces into one frame and writes it through a buffered file.
class FrameWriter {
 public:
  FrameWriter(std::FILE* f) : f_(f), cctx_(ZSTD_createCCtx()), staging_(kStaging) {}

  Status start() {
    if (!cctx_) return fail(AppError::io("zstd: cannot create a compression context"));
    if (auto r = ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_compressionLevel, 3); ZSTD_isError(r)) return fail(zstd_error(r));
    if (auto r = ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_checksumFlag, 1); ZSTD_isError(r)) return fail(zstd_error(r));
    return {};
  }
  Status feed(std::string_view piece, ZSTD_EndDirective mode = ZSTD_e_continue) {
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    while (true) {
      ZSTD_outBuffer out{staging_.data(), staging_.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx_.get(), &out, &in, mode);
      if (ZSTD_isError(left)) return fail(zstd_error(left));
      if (out.pos > 0 && std::fwrite(staging_.data(), 1, out.pos, f_) != out.pos) return fail(AppError::io_errno(errno));
      const bool done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
      if (done) return {};
    }
  }
  Status finish() { return feed({}, ZSTD_e_end); }

 private:
  std::FILE* f_;
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx_;
  std::vector<char> staging_;
};

Status write_body(const NameStore& s, std::FILE* f, std::string_view journal) {
  if (std::fwrite(kNamesMagic.data(), 1, kNamesMagic.size(), f) != kNamesMagic.size()) return fail(AppError::io_errno(errno));
  FrameWriter w(f);
  if (auto st = w.start(); !st) return st;
  const std::uint64_t n = s.count();
  std::string buf;
  buf.reserve(kBlockBuffer);
  put<std::uint64_t>(buf, s.root.size());
  buf += s.root;
  put<std::uint64_t>(buf, journal.size());
  buf += journal;
  put<std::uint64_t>(buf, n);
  if (auto st = w.feed(buf); !st) return st;
  const bool linked = s.linked() && s.path_order.size() == n && s.next_sibling.size() == n;
  for (std::uint64_t b = 0; b < n; b += kFileBlock) {
    const std::size_t begin = b, end = std::min<std::uint64_t>(n, b + kFileBlock);
    buf.clear();
    put_column(buf, s.parent, begin, end);
    for (std::size_t i = begin; i < end; ++i) buf += static_cast<char>(s.flags[i] & 7);
    for (std::size_t i = begin; i < end; ++i) put_varint(buf, s.size[i]);
    put_column(buf, s.mtime, begin, end);
    for (std::size_t i = begin; i < end; ++i) {
      const std::int64_t d = static_cast<std::int64_t>(s.ctime[i]) - static_cast<std::int64_t>(s.mtime[i]);
      put_varint(buf, d < 0 ? static_cast<std::uint64_t>(-d) * 2 + 1 : static_cast<std::uint64_t>(d) * 2);
    }
    for (std::size_t i = begin; i < end; ++i) put_varint(buf, s.name_len[i]);
    for (std::size_t i = begin; i < end; ++i) buf += s.raw_name(static_cast<std::uint32_t>(i));
    if (linked) {
      put_column(buf, s.path_order, begin, end);
      put_column(buf, s.next_sibling, begin, end);
    } else {
      buf.append((end - begin) * 4, '\0');
      buf.append((end - begin) * 4, '\xFF');
    }
    if (auto st = w.feed(buf); !st) return st;
  }
  buf.clear();
  if (linked) {
    put_column(buf, s.first_child, 0, n + 1);
  } else {
    buf.append((n + 1) * 4, '\xFF');
  }
  if (auto st = w.feed(buf); !st) return st;
  return w.finish();
}

// Decompressing reader over the rest of the file. Small values come from a staging buffer;
// large runs are decompressed straight into their destination.
class StreamReader {
 public:
  StreamReader(std::FILE* f) : f_(f), dctx_(ZSTD_createDCtx()), in_(kInChunk), buf_(kInChunk) {}
  bool ok() const { return dctx_ != nullptr; }

  Status read(void* dst, std::size_t n) {
    auto* out = static_cast<char*>(dst);
    const std::size_t take = std::min(n, tail_ - head_);
    std::memcpy(out, buf_.data() + head_, take);
    head_ += take;
    std::size_t done = take;
    while (done < n) {
      auto got = decompress_into(out + done, n - done);
      if (!got) return fail(got.error());
      if (*got == 0) return fail(AppError::io("unexpected end"));
      done += *got;
    }
    return {};
  }
  template <class T>
  Result<T> value() {
    T v;
    if (auto st = read(&v, sizeof(T)); !st) return fail(st.error());
    return v;
  }
  Result<std::uint64_t> varint() {
    std::uint64_t v = 0;
    for (int k = 0; k < 10; ++k) {
      if (head_ == tail_) {
        auto more = refill();
        if (!more) return fail(more.error());
        if (!*more) return fail(AppError::io("unexpected end"));
      }
      const auto b = static_cast<unsigned char>(buf_[head_++]);
      if (k == 9) {
        if (b & 0x80) return fail(AppError::io("bad varint"));
        return v | (static_cast<std::uint64_t>(b & 1) << 63);
      }
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * k);
      if (!(b & 0x80)) return v;
    }
    return fail(AppError::io("bad varint"));
  }
  // Reads m varints, handing each to put(k, value); put answers false for a value out of
  // bounds ("bad file"). Values wholly inside the staging buffer are decoded in one loop.
  template <class Put>
  Status varints(std::size_t m, Put&& put) {
    std::size_t k = 0;
    while (k < m) {
      if (tail_ - head_ < 10) {
        auto v = varint();
        if (!v) return fail(v.error());
        if (!put(k++, *v)) return fail(AppError::io("bad file"));
        continue;
      }
      const auto* p = reinterpret_cast<const unsigned char*>(buf_.data()) + head_;
      const auto* safe = reinterpret_cast<const unsigned char*>(buf_.data()) + tail_ - 10;
      for (; k < m && p <= safe; ++k) {
        std::uint64_t v = *p++;
        if (v >= 0x80) {
          v &= 0x7F;
          int shift = 7;
          while (true) {
            const std::uint64_t b = *p++;
            if (shift == 63) {
              if (b & 0x80) return fail(AppError::io("bad varint"));
              v |= (b & 1) << 63;
              break;
            }
            v |= (b & 0x7F) << shift;
            if (!(b & 0x80)) break;
            shift += 7;
          }
        }
        if (!put(k, v)) return fail(AppError::io("bad file"));
      }
      head_ = static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(buf_.data()));
    }
    return {};
  }

  // Reads on to the end: any further byte, trailing input or a decoder failure is an error.
  Status expect_end() {
    if (head_ < tail_) return fail(AppError::io("bad file"));
    auto more = refill();
    if (!more) return fail(more.error());
    if (*more) return fail(AppError::io("bad file"));
    return {};
  }

 private:
  // Refills the empty staging buffer; false at the end of the stream.
  Result<bool> refill() {
    head_ = tail_ = 0;
    auto got = decompress_into(buf_.data(), buf_.size());
    if (!got) return fail(got.error());
    tail_ = *got;
    return tail_ > 0;
  }

  // Decompresses up to `cap` bytes into dst; 0 once the frame has ended and the file is used up.
  Result<std::size_t> decompress_into(char* dst, std::size_t cap) {
    while (true) {
      if (frame_done_) {
        if (in_pos_ < in_len_) return fail(AppError::io("bad file"));
        const std::size_t got = std::fread(in_.data(), 1, in_.size(), f_);
        if (got > 0) return fail(AppError::io("bad file"));
        if (std::ferror(f_)) return fail(AppError::io_errno(errno));
        return 0;
      }
      if (in_pos_ == in_len_ && !eof_) {
        in_len_ = std::fread(in_.data(), 1, in_.size(), f_);
        in_pos_ = 0;
        if (in_len_ == 0) {
          if (std::ferror(f_)) return fail(AppError::io_errno(errno));
          eof_ = true;
        }
      }
      ZSTD_inBuffer in{in_.data(), in_len_, in_pos_};
      ZSTD_outBuffer out{dst, cap, 0};
      const std::size_t r = ZSTD_decompressStream(dctx_.get(), &out, &in);
      in_pos_ = in.pos;
      if (ZSTD_isError(r)) return fail(zstd_error(r));
      if (r == 0) frame_done_ = true;
      if (out.pos > 0) return out.pos;
      if (eof_ && in_pos_ == in_len_ && !frame_done_) return fail(AppError::io("unexpected end"));
    }
  }

  std::FILE* f_;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx_;
  std::vector<char> in_;
  std::size_t in_pos_ = 0, in_len_ = 0;
  bool eof_ = false;
  bool frame_done_ = false;
  std::vector<char> buf_;
  std::size_t head_ = 0, tail_ = 0;
};

AppError bad_file() { return AppError::io("bad file"); }

// Calls fn on every per-entry column a file fills.
template <class Fn>
void for_each_column(NameStore& s, Fn&& fn) {
  fn(s.parent), fn(s.name_off), fn(s.name_len), fn(s.fold_off), fn(s.fold_len), fn(s.flags), fn(s.size);
  fn(s.mtime), fn(s.ctime), fn(s.path_order), fn(s.next_sibling);
}

// Room for every entry of every column is reserved once, from the count, before the first
// block: the columns then never move (a growing reservation copied each column whenever the
// file crossed a block boundary). The reservation is address space only; pages are taken as
// blocks fill them. A count that no allocation can hold rejects the file.
bool reserve_columns(NameStore& s, std::uint64_t n) {
  try {
    for_each_column(s, [&](auto& col) { col.reserve(n); });
    s.first_child.reserve(n + 1);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  // Huge pages under the big columns before they are first touched.
  for_each_column(s, [](auto& col) { advise_huge(col.data(), col.capacity() * sizeof(*col.data())); });
  advise_huge(s.first_child.data(), s.first_child.capacity() * 4);
  return true;
}

// Maps the pages of block [base, base + m) of every column ahead of use, on the pool.
void prefault_block(NameStore& s, std::size_t base, std::size_t m) {
  for_each_column(s, [&](auto& col) { prefault(col.data() + base, m * sizeof(*col.data())); });
}

// The names text of a block goes after the text so far. Its room is reserved from the first
// block's bytes per entry with a quarter to spare, so the text moves only when a later block
// is much wordier than the first.
bool reserve_names(NameStore& s, std::uint64_t n, std::uint64_t base, std::uint64_t m, std::uint64_t block_bytes) {
  const std::uint64_t off = s.names.size();
  std::uint64_t want = off + block_bytes;
  if (base == 0 && n > m) want = block_bytes + block_bytes / m * (n - m) * 5 / 4 + (64u << 10);
  if (want <= s.names.capacity()) return true;
  if (base != 0) want = std::max<std::uint64_t>(want, s.names.capacity() + s.names.capacity() / 2);
  try {
    s.names.reserve(std::min<std::uint64_t>(want, 0xFFFFFFFFull));
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  advise_huge(s.names.data(), s.names.capacity());
  return true;
}

bool link_ok(std::uint32_t v, std::uint64_t n) { return v == NO_ENTRY || v < n; }

// Every entry must sit once in the child list of its own parent, and parents must not loop:
// a damaged file whose links form a cycle is refused instead of trapping later walks.
bool tree_is_sound(const NameStore& s) {
  const std::uint32_t n = s.count();
  std::vector<std::uint8_t> seen(n, 0);
  std::uint64_t listed = 0;
  for (std::uint64_t slot = 0; slot <= n; ++slot) {
    const std::uint32_t want = slot == n ? NO_ENTRY : static_cast<std::uint32_t>(slot);
    for (std::uint32_t e = s.first_child[slot]; e != NO_ENTRY; e = s.next_sibling[e]) {
      if (seen[e] || s.parent[e] != want) return false;
      seen[e] = 1;
      ++listed;
    }
  }
  if (listed != n) return false;
  // Parent chains: 0 unknown, 1 on the walk in progress, 2 known to reach the top.
  std::fill(seen.begin(), seen.end(), 0);
  std::vector<std::uint32_t> walk;
  for (std::uint32_t i = 0; i < n; ++i) {
    walk.clear();
    std::uint32_t e = i;
    while (e != NO_ENTRY && seen[e] == 0) {
      seen[e] = 1;
      walk.push_back(e);
      e = s.parent[e];
    }
    if (e != NO_ENTRY && seen[e] == 1) return false;
    for (auto w : walk) seen[w] = 2;
  }
  return true;
}

Result<LoadedStore> read_body(std::FILE* f, std::uint64_t size) {
  char magic[8];
  if (std::fread(magic, 1, 8, f) != 8 || std::memcmp(magic, kNamesMagic.data(), 8) != 0) {
    return fail(AppError::io("not a name-store file"));
  }
  StreamReader r(f);
  if (!r.ok()) return fail(AppError::io("zstd: cannot create a decompression context"));
  auto root_len = r.value<std::uint64_t>();
  if (!root_len) return fail(root_len.error());
  if (*root_len > 4096) return fail(bad_file());
  std::string root(*root_len, '\0');
  if (auto st = r.read(root.data(), root.size()); !st) return fail(st.error());
  if (valid_utf8_prefix(root) != root.size()) return fail(bad_file());
  auto journal_len = r.value<std::uint64_t>();
  if (!journal_len) return fail(journal_len.error());
  if (*journal_len > 4096) return fail(bad_file());
  LoadedStore out;
  out.journal.assign(*journal_len, '\0');
  if (auto st = r.read(out.journal.data(), out.journal.size()); !st) return fail(st.error());
  auto n64 = r.value<std::uint64_t>();
  if (!n64) return fail(n64.error());
  const std::uint64_t by_size = size > UINT64_MAX / 64 ? UINT64_MAX : size * 64;
  if (*n64 > 0xFFFFFFFEull || *n64 > std::max<std::uint64_t>(65536, by_size)) return fail(bad_file());
  const std::uint64_t n = *n64;
  NameStore& s = out.store;
  s = NameStore(std::move(root), 0);
  s.path_order.reserve(0);
  if (!reserve_columns(s, n)) return fail(bad_file());
  for (std::uint64_t b = 0; b < n; b += kFileBlock) {
    const std::size_t m = std::min<std::uint64_t>(n - b, kFileBlock);
    const std::size_t base = b;
    prefault_block(s, base, m);
    s.parent.resize(base + m);
    if (auto st = r.read(s.parent.data() + base, m * 4); !st) return fail(st.error());
    s.flags.resize(base + m);
    if (auto st = r.read(s.flags.data() + base, m); !st) return fail(st.error());
    for (std::size_t k = 0; k < m; ++k) s.flags[base + k] &= 7;
    s.size.resize(base + m);
    if (auto st = r.varints(m, [&](std::size_t k, std::uint64_t v) {
          if (!s.size.set_if_narrow(base + k, v)) s.size.add_wide(base + k, v);
          return true;
        }); !st) {
      return fail(st.error());
    }
    s.mtime.resize(base + m);
    if (auto st = r.read(s.mtime.data() + base, m * 4); !st) return fail(st.error());
    s.ctime.resize(base + m);
    const auto put_ctime = [&](std::size_t k, std::uint64_t u) {
      if (u >= (std::uint64_t{1} << 33)) return false;
      std::int64_t d = static_cast<std::int64_t>(u / 2);
      if (u & 1) d = -d;
      s.ctime[base + k] = clamp_time(static_cast<std::int64_t>(s.mtime[base + k]) + d);
      return true;
    };
    if (auto st = r.varints(m, put_ctime); !st) return fail(st.error());
    s.name_len.resize(base + m);
    std::uint64_t block_bytes = 0;
    const auto put_len = [&](std::size_t k, std::uint64_t len) {
      if (len > kMaxNameBytes) return false;
      if (!s.name_len.set_if_narrow(base + k, static_cast<std::uint16_t>(len))) {
        s.name_len.add_wide(base + k, static_cast<std::uint16_t>(len));
      }
      block_bytes += len;
      return true;
    };
    if (auto st = r.varints(m, put_len); !st) return fail(st.error());
    // The block's names are read in one piece; they are checked for UTF-8 by the folding pass.
    if (s.names.size() + block_bytes > 0xFFFFFFFFull) return fail(bad_file());
    std::size_t off = s.names.size();
    if (!reserve_names(s, n, base, m, block_bytes)) return fail(bad_file());
    prefault(s.names.data() + off, block_bytes);
    s.names.resize(off + block_bytes);
    if (auto st = r.read(s.names.data() + off, block_bytes); !st) return fail(st.error());
    s.name_off.resize(base + m);
    for (std::size_t k = 0; k < m; ++k) {
      s.name_off[base + k] = static_cast<std::uint32_t>(off);
      off += s.name_len[base + k];
    }
    s.path_order.resize(base + m);
    if (auto st = r.read(s.path_order.data() + base, m * 4); !st) return fail(st.error());
    s.next_sibling.resize(base + m);
    if (auto st = r.read(s.next_sibling.data() + base, m * 4); !st) return fail(st.error());
  }
  prefault(s.first_child.data(), (n + 1) * 4);
  s.first_child.resize(n + 1);
  if (auto st = r.read(s.first_child.data(), (n + 1) * 4); !st) return fail(st.error());
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!link_ok(s.parent[i], n) || !link_ok(s.next_sibling[i], n)) return fail(bad_file());
  }
  for (const auto v : s.first_child) {
    if (!link_ok(v, n)) return fail(bad_file());
  }
  if (!build_folded_names_checked(s, true)) return fail(bad_file());
  if (auto st = r.expect_end(); !st) return fail(st.error());
  // Consistency of the columns and byte ranges, then of the tree itself.
  const auto cols_ok = s.parent.size() == n && s.name_off.size() == n && s.name_len.size() == n &&
                       s.fold_off.size() == n && s.fold_len.size() == n && s.flags.size() == n &&
                       s.size.size() == n && s.mtime.size() == n && s.ctime.size() == n &&
                       s.path_order.size() == n && s.next_sibling.size() == n && s.first_child.size() == n + 1;
  if (!cols_ok) return fail(bad_file());
  for (std::uint64_t i = 0; i < n; ++i) {
    if (std::uint64_t{s.name_off[i]} + s.name_len[i] > s.names.size()) return fail(bad_file());
    const auto& fold_bytes = (s.flags[i] & ENTRY_FOLD_SAME) ? s.names : s.folded;
    if (std::uint64_t{s.fold_off[i]} + s.fold_len[i] > fold_bytes.size()) return fail(bad_file());
  }
  if (!tree_is_sound(s)) return fail(bad_file());
  // The columns are exactly n long; the names text keeps its small spare room (untouched pages
  // cost nothing) unless the estimate was far off.
  if (s.names.capacity() - s.names.size() > s.names.size() / 4) s.names.shrink_to_fit();
  s.folded.shrink_to_fit();
  return out;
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
  static std::atomic<std::uint64_t> counter{0};
  auto tmp = target;
  tmp.replace_extension(fmt::format("{}.{}.tmp", ::getpid(), counter.fetch_add(1)));
  const int fd = private_files::open_private(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return fail(AppError::io_errno(-fd));
  FilePtr f(::fdopen(fd, "wb"));
  if (!f) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(AppError::io_errno(err));
  }
  std::vector<char> buffer(kOutBuffer);
  std::setvbuf(f.get(), buffer.data(), _IOFBF, buffer.size());
  auto cleanup = [&](AppError e) -> Status {
    f.reset();
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return fail(std::move(e));
  };
  if (auto st = write_body(store, f.get(), journal); !st) return cleanup(st.error());
  if (std::fflush(f.get()) != 0) return cleanup(AppError::io_errno(errno));
  if (::fsync(::fileno(f.get())) != 0) return cleanup(AppError::io_errno(errno));
  if (std::fclose(f.release()) != 0) return cleanup(AppError::io_errno(errno));
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
  if (ec) return cleanup(AppError::io(ec));
  return {};
}

Result<LoadedStore> read_name_store(std::FILE* file, std::uint64_t size) { return read_body(file, size); }

Result<LoadedStore> read_name_store_file(const std::filesystem::path& path) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return fail(AppError::io_errno(errno));
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail(AppError::io(ec));
  std::vector<char> buffer(kInChunk);
  std::setvbuf(f.get(), buffer.data(), _IOFBF, buffer.size());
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
  std::filesystem::directory_iterator it(names_dir, ec);
  if (ec) return 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto pid = store_temporary_pid(it->path().filename().native());
    if (!pid || *pid == ::getpid()) continue;
    // unlink, not remove: a folder that happens to match is never deleted.
    if (::unlink(it->path().c_str()) == 0) ++removed;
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
