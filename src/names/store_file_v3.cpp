// The previous layout of the name-store file, "SVKNAME3": one zstd frame (level 3, content
// checksum) holding the root, the journal position, the entries column by column in blocks of
// 1,048,576 and the first-child links. Files written by earlier versions keep loading through
// this reader; the writer stays so that tests can make such files.
#include <zstd.h>

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "names/finish.h"
#include "names/store_file_parts.h"

namespace sorvik::names::file_parts {
namespace {

constexpr std::uint32_t kFileBlock = 1048576;
constexpr std::size_t kStaging = 32768;
constexpr std::size_t kBlockBuffer = 16u << 20;
constexpr std::size_t kInChunk = 1 << 20;
// Names text taken at a time while a block's names are read.
constexpr std::size_t kNamesPiece = 8u << 20;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

template <class T>
void put_column(std::string& out, const Column<T>& col, std::size_t begin, std::size_t end) {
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
  return true;
}

}  // namespace

Status write_v3_body(const NameStore& s, std::FILE* f, std::string_view journal) {
  if (std::fwrite(kNamesMagicV3.data(), 1, kNamesMagicV3.size(), f) != kNamesMagicV3.size()) return fail(AppError::io_errno(errno));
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
    for (std::size_t i = begin; i < end; ++i) put_varint(buf, ctime_delta(s.ctime[i], s.mtime[i]));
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

Result<LoadedStore> read_v3_body(std::FILE* f, std::uint64_t size) {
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
  if (!count_fits_file(*n64, size)) return fail(bad_file());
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
      return ctime_from_delta(u, s.mtime[base + k], s.ctime[base + k]);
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
    // The block's names are checked for UTF-8 by the folding pass. Their lengths are only a
    // claim: the text is taken in pieces as the stream delivers it, so lengths that the rest of
    // the file cannot back end the load before they take much memory.
    if (s.names.size() + block_bytes > 0xFFFFFFFFull) return fail(bad_file());
    std::size_t off = s.names.size();
    if (!reserve_names(s, n, base, m, block_bytes)) return fail(bad_file());
    for (std::uint64_t done = 0; done < block_bytes;) {
      const std::size_t piece = std::min<std::uint64_t>(block_bytes - done, kNamesPiece);
      prefault(s.names.data() + off + done, piece);
      s.names.resize(off + done + piece);
      if (auto st = r.read(s.names.data() + off + done, piece); !st) return fail(st.error());
      done += piece;
    }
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

}  // namespace sorvik::names::file_parts
