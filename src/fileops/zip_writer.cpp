// The ZIP writer: local headers, Deflate data through zlib, the central directory and the
// end records, as the PKWARE application note lays them out.
#include "fileops/zip_writer.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"
#include "text/utf8.h"

namespace sorvik::fileops {

namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint16_t kUtf8Flag = 1u << 11;
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kVersion20 = 20;
constexpr std::uint16_t kVersion45 = 45;   // ZIP64 records
// The high byte 3 names Unix as the maker, which is what lets readers take the upper half of the
// external attributes as a Unix mode.
constexpr std::uint16_t kMadeByUnix = 3u << 8;
constexpr std::uint32_t kRegularFileRwRR = 0100644u << 16;
constexpr std::size_t kFlushAt = 256 * 1024;
constexpr std::uint32_t k32Max = 0xFFFFFFFFu;

// Little-endian field writers into a byte vector.
void le16(std::vector<char>& b, std::uint64_t v) {
  // Lowest byte first: 0x0304 is stored as 04 03. Bits above the field's width are dropped
  // silently, so values must be bounded before they get here.
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void le32(std::vector<char>& b, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void le64(std::vector<char>& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool plain_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The UTF-8 flag for a name that is UTF-8 and not plain ASCII. A name holding bytes that are not
// UTF-8 (a file named in a legacy encoding) keeps its bytes without the flag, which is how
// archivers have always stored such names: they read them in the system's legacy code page.
std::uint16_t flags_of(std::string_view name) {
  return plain_ascii(name) || !text::is_valid_utf8(name) ? 0 : kUtf8Flag;
}

}  // namespace

// 315532800 is the start of 1980 in UTC, the first date the format knows. Its seven-bit year ends
// at 1980 + 127 = 2107. Times outside that range become 1980-01-01, midnight.
DosTime dos_time_utc(std::int64_t unix_seconds) {
  std::tm tm{};
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  if (unix_seconds < 315532800 || ::gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 > 2107) {
    return DosTime{0, static_cast<std::uint16_t>((0u << 9) | (1u << 5) | 1u)};
  }
  DosTime d;
  // Seconds are stored halved, so odd ones round down: 13:45:31 gives 26624 + 1440 + 15 = 28079.
  d.time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  // 2024-03-09 gives 44 * 512 + 3 * 32 + 9 = 22633.
  d.date = static_cast<std::uint16_t>(((tm.tm_year + 1900 - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return d;
}

// The caller's file must outlive the writer, which never closes it.
ZipWriter::ZipWriter(bounded_io::OpenFile& file, int level) : file_(file), level_(level) {}

ZipWriter::ZipWriter(int fd, int level) : own_(bounded_io::OpenFile::of_descriptor(fd)), file_(own_), level_(level) {}

// A share that stopped answering is named by the archive's folder.
AppError ZipWriter::sys_error(std::string_view what, int err) const {
  const std::string folder = paths::parent_of(file_.path()).value_or(file_.path());
  return AppError::zip(fmt::format("{}: {}", what, bounded_io::failure_text(err, folder)));
}

// Frees the compressor only. Buffered bytes are not written, so an archive is complete only after
// finish().
ZipWriter::~ZipWriter() { end_stream(); }

// Clearing the pointer lets this run again without harm, as when remove_entry() follows a
// finish_entry() that failed after ending the stream.
void ZipWriter::end_stream() {
  if (!z_) return;
  deflateEnd(z_);
  delete z_;
  z_ = nullptr;
}

// `end_` counts the bytes already written plus those still in `out_`. The position where the
// buffer begins in the file is therefore end_ - out_.size(), which patching and removing entries
// rely on.
Status ZipWriter::put(const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  out_.insert(out_.end(), p, p + len);
  end_ += len;
  if (out_.size() >= kFlushAt) return flush();
  return {};
}

Status ZipWriter::flush() {
  if (out_.empty()) return {};
  const int err = file_.write(std::string_view(out_.data(), out_.size()));
  out_.clear();
  if (err != 0) return fail(sys_error("write", err));
  return {};
}

Status ZipWriter::start_entry(const std::string& name, DosTime when) {
  if (finished_) return fail(AppError::zip("the archive is finished"));
  if (open_) return fail(AppError::zip("an entry is still open"));
  // The header's name length field has 16 bits.
  if (name.empty() || name.size() > 0xFFFF) return fail(AppError::zip("invalid entry name"));
  z_ = new z_stream_s{};
  // Negative window bits ask zlib for raw Deflate data without its own header and checksum, as ZIP
  // requires; the CRC is kept separately in write().
  if (deflateInit2(z_, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    delete z_;
    z_ = nullptr;
    return fail(AppError::zip("the compressor cannot start"));
  }
  // The offset is taken before the header is put, so it marks the entry's first byte for patching,
  // removal and the central directory.
  current_ = Record{name, when, static_cast<std::uint32_t>(crc32(0, nullptr, 0)), 0, 0, end_};
  std::vector<char> h;
  le32(h, kLocalSig);
  le16(h, kVersion20);
  le16(h, flags_of(name));
  le16(h, kDeflate);
  le16(h, when.time);
  le16(h, when.date);
  le32(h, 0);  // crc, sizes: patched when the entry ends
  le32(h, 0);
  le32(h, 0);
  le16(h, name.size());
  le16(h, 0);
  h.insert(h.end(), name.begin(), name.end());
  open_ = true;
  return put(h.data(), h.size());
}

Status ZipWriter::deflate_some(int flush_mode) {
  char buf[64 * 1024];
  for (;;) {
    z_->next_out = reinterpret_cast<Bytef*>(buf);
    z_->avail_out = sizeof buf;
    const int rc = ::deflate(z_, flush_mode);
    // Other codes are no failure: when the last call filled `buf` exactly, the next may have
    // nothing to do, makes zero bytes and ends the loop.
    if (rc == Z_STREAM_ERROR) return fail(AppError::zip("compressor error"));
    const std::size_t made = sizeof buf - z_->avail_out;
    current_.compressed += made;
    // Checked apart from the input size, since data that does not compress comes out slightly
    // larger than it went in.
    if (current_.compressed > k32Max) return fail(AppError::zip("entry too large for a zip without ZIP64"));
    if (auto st = put(buf, made); !st) return st;
    // When finishing, only Z_STREAM_END means all is out. Otherwise, room left in `buf` shows that
    // zlib has used up the input.
    if (flush_mode == Z_FINISH ? rc == Z_STREAM_END : z_->avail_out != 0) return {};
  }
}

Status ZipWriter::write(std::span<const char> data) {
  if (!open_) return fail(AppError::zip("no entry is open"));
  // Subtracting avoids an overflow in the sum. With 4294967290 bytes held, 5 more fit and 6 are
  // refused.
  if (data.size() > MAX_ENTRY_BYTES - current_.size) {
    return fail(AppError::zip("file too large for a zip entry (more than 4294967295 bytes)"));
  }
  std::size_t done = 0;
  while (done < data.size()) {
    // zlib's counters are 32 bits wide on common platforms, so larger spans go in steps of 1 GiB.
    const std::size_t step = std::min<std::size_t>(data.size() - done, 1u << 30);
    current_.crc = static_cast<std::uint32_t>(
        crc32(current_.crc, reinterpret_cast<const Bytef*>(data.data() + done), static_cast<uInt>(step)));
    z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + done));
    z_->avail_in = static_cast<uInt>(step);
    if (auto st = deflate_some(Z_NO_FLUSH); !st) return st;
    done += step;
  }
  current_.size += data.size();
  return {};
}

Status ZipWriter::patch_local_header(const Record& r) {
  std::vector<char> f;
  le32(f, r.crc);
  le32(f, r.compressed);
  le32(f, r.size);
  // The CRC follows the signature (4 bytes) and five 16-bit fields, 4 + 10 = 14. The two sizes
  // come right after it.
  const std::uint64_t at = r.offset + 14;
  const std::uint64_t flushed = end_ - out_.size();
  if (at >= flushed) {  // still in the buffer
    std::memcpy(out_.data() + (at - flushed), f.data(), f.size());
    return {};
  }
  // The 12 bytes straddle the file and the buffer, say at 100 with 106 flushed. Patching the file
  // alone would let the buffered zeros be written over the new values later.
  if (at + f.size() > flushed) {
    if (auto st = flush(); !st) return st;
  }
  if (const int err = file_.write_at(std::string_view(f.data(), f.size()), static_cast<off_t>(at)); err != 0) {
    return fail(sys_error("write", err));
  }
  return {};
}

// The sizes are final only after the last Deflate output, so the header is patched after it. The
// record is added last, which keeps a failed entry out of the central directory and still open for
// remove_entry().
Status ZipWriter::finish_entry() {
  if (!open_) return fail(AppError::zip("no entry is open"));
  z_->next_in = nullptr;
  z_->avail_in = 0;
  if (auto st = deflate_some(Z_FINISH); !st) return st;
  end_stream();
  if (auto st = patch_local_header(current_); !st) return st;
  records_.push_back(current_);
  open_ = false;
  return {};
}

Status ZipWriter::remove_entry() {
  if (!open_) return {};
  end_stream();
  open_ = false;
  const std::uint64_t flushed = end_ - out_.size();
  // With 1000 bytes flushed and the entry at 1200, the buffer keeps its first 200 bytes. An entry
  // at 800 has begun in the file, so the whole buffer belongs to it and the file is cut back to
  // 800.
  if (current_.offset >= flushed) {
    out_.resize(static_cast<std::size_t>(current_.offset - flushed));
    end_ = current_.offset;
    return {};
  }
  out_.clear();
  end_ = current_.offset;
  if (const int err = file_.truncate(static_cast<off_t>(current_.offset)); err != 0) {
    return fail(sys_error("truncate", err));
  }
  return {};
}

Status ZipWriter::finish() {
  if (finished_) return fail(AppError::zip("the archive is finished"));
  if (open_) {
    if (auto st = finish_entry(); !st) return st;
  }
  const std::uint64_t cd_start = end_;
  for (const Record& r : records_) {
    // The largest 32-bit value is itself the mark for "see the ZIP64 field", so an offset equal to
    // it needs that field too. Sizes never do, as write() and deflate_some() bound them.
    const bool far = r.offset >= k32Max;
    std::vector<char> h;
    le32(h, kCentralSig);
    le16(h, kMadeByUnix | (far ? kVersion45 : kVersion20));
    le16(h, far ? kVersion45 : kVersion20);
    le16(h, flags_of(r.name));
    le16(h, kDeflate);
    le16(h, r.when.time);
    le16(h, r.when.date);
    le32(h, r.crc);
    le32(h, r.compressed);
    le32(h, r.size);
    le16(h, r.name.size());
    // Two bytes of id, two of length and eight of offset.
    le16(h, far ? 12 : 0);  // extra field: ZIP64 offset
    le16(h, 0);            // comment
    le16(h, 0);            // disk
    le16(h, 0);            // internal attributes
    le32(h, kRegularFileRwRR);
    le32(h, far ? k32Max : r.offset);
    h.insert(h.end(), r.name.begin(), r.name.end());
    if (far) {
      le16(h, 0x0001);
      le16(h, 8);
      le64(h, r.offset);
    }
    if (auto st = put(h.data(), h.size()); !st) return st;
  }
  const std::uint64_t cd_size = end_ - cd_start;
  const std::uint64_t count = records_.size();
  // 0xFFFF is likewise a mark, so 65535 entries already need the ZIP64 records.
  const bool zip64 = count >= 0xFFFF || cd_size >= k32Max || cd_start >= k32Max;
  std::vector<char> e;
  if (zip64) {
    // Nothing is put until `e` is complete, so the ZIP64 record will start exactly here, where the
    // locator points.
    const std::uint64_t z64_at = end_;
    le32(e, kZip64EndSig);
    // The size leaves out the signature and this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    le64(e, 44);
    le16(e, kMadeByUnix | kVersion45);
    le16(e, kVersion45);
    le32(e, 0);
    le32(e, 0);
    le64(e, count);
    le64(e, count);
    le64(e, cd_size);
    le64(e, cd_start);
    le32(e, kZip64LocatorSig);
    le32(e, 0);
    le64(e, z64_at);
    le32(e, 1);
  }
  le32(e, kEndSig);
  le16(e, 0);
  le16(e, 0);
  le16(e, zip64 ? 0xFFFF : count);
  le16(e, zip64 ? 0xFFFF : count);
  le32(e, zip64 ? k32Max : cd_size);
  le32(e, zip64 ? k32Max : cd_start);
  le16(e, 0);
  if (auto st = put(e.data(), e.size()); !st) return st;
  // Set before the last flush, so a second finish() is refused even if that flush fails.
  finished_ = true;
  return flush();
}

}  // namespace sorvik::fileops
