// The ZIP member reader on libarchive. Names are taken as UTF-8: libarchive's conversions run
// under a thread-local UTF-8 character type, which leaves the process locale alone.
#include "extract/zip_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "extract/extract.h"
#include "files/file_io.h"

namespace sorvik::extract {

namespace {

// Switches the calling thread to a UTF-8 character type while libarchive converts names.
class Utf8CtypeScope {
 public:
  Utf8CtypeScope() {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 != static_cast<locale_t>(nullptr)) previous_ = uselocale(utf8);
  }
  ~Utf8CtypeScope() {
    if (previous_ != static_cast<locale_t>(nullptr)) uselocale(previous_);
  }
  Utf8CtypeScope(const Utf8CtypeScope&) = delete;
  Utf8CtypeScope& operator=(const Utf8CtypeScope&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

std::string archive_message(::archive* a, std::string_view fallback) {
  const char* msg = a ? archive_error_string(a) : nullptr;
  return msg && *msg ? std::string(msg) : std::string(fallback);
}

std::optional<std::string> entry_name(archive_entry* e) {
  if (const char* utf8 = archive_entry_pathname_utf8(e)) return std::string(utf8);
  if (const char* raw = archive_entry_pathname(e)) return std::string(raw);
  return std::nullopt;
}

constexpr std::size_t kReadChunk = 64 * 1024;

std::uint32_t le16(const unsigned char* p) { return static_cast<std::uint32_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) { return le16(p) | (le16(p + 2) << 16); }

// Reads up to n bytes at offset; the count read.
std::size_t read_at(int fd, unsigned char* out, std::size_t n, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

constexpr std::uint32_t kMethodLzma = 14;
constexpr std::uint32_t kMethodXz = 95;

// The refusal of the local header at `at` (its first 30 bytes in `h`), if its member's decoder
// would take more memory than allowed. An LZMA member's data begins with the version (2 bytes),
// the size of the properties (2 bytes) and the properties, whose bytes 1..4 are the dictionary size.
std::optional<std::string> decoder_memory_refusal(int fd, const unsigned char* h, std::uint64_t at) {
  const std::uint32_t method = le16(h + 8);
  if (method == kMethodXz) return "an XZ-compressed member is not read";
  if (method != kMethodLzma) return std::nullopt;
  unsigned char d[9];
  if (read_at(fd, d, sizeof d, at + 30 + le16(h + 26) + le16(h + 28)) < sizeof d) return std::nullopt;
  const std::uint32_t dictionary = le32(d + 5);
  if (dictionary <= ZipArchive::MAX_DICTIONARY) return std::nullopt;
  return fmt::format("an LZMA member asks for a {}-byte dictionary (at most {})", dictionary,
                     ZipArchive::MAX_DICTIONARY);
}

// Looks at every local header of the file, since the library takes a member's method from its
// local header, wherever the directory points.
Status check_decoder_memory(int fd) {
  constexpr std::size_t kStep = 1 << 20;
  constexpr std::size_t kHeader = 30;
  std::vector<unsigned char> buf(kStep + kHeader);
  for (std::uint64_t off = 0;; off += kStep) {
    throw_if_stopped();
    const std::size_t got = read_at(fd, buf.data(), buf.size(), off);
    for (std::size_t p = 0; p < kStep && p + kHeader <= got; ++p) {
      const auto* hit = static_cast<const unsigned char*>(std::memchr(buf.data() + p, 'P', std::min(kStep, got) - p));
      if (hit == nullptr) break;
      p = static_cast<std::size_t>(hit - buf.data());
      if (p + kHeader > got || std::memcmp(hit, "PK\x03\x04", 4) != 0) continue;
      if (auto refusal = decoder_memory_refusal(fd, hit, off + p)) return fail(AppError::zip(std::move(*refusal)));
    }
    if (got < buf.size()) return {};
  }
}

}  // namespace

ZipArchive::ZipArchive(ZipArchive&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      reader_(std::exchange(o.reader_, nullptr)),
      position_(std::exchange(o.position_, std::nullopt)),
      data_consumed_(o.data_consumed_),
      steps_(o.steps_),
      members_(std::move(o.members_)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& o) noexcept {
  if (this != &o) {
    close_reader();
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    reader_ = std::exchange(o.reader_, nullptr);
    position_ = std::exchange(o.position_, std::nullopt);
    data_consumed_ = o.data_consumed_;
    steps_ = o.steps_;
    members_ = std::move(o.members_);
  }
  return *this;
}

ZipArchive::~ZipArchive() {
  close_reader();
  if (fd_ >= 0) ::close(fd_);
}

void ZipArchive::close_reader() {
  if (reader_) archive_read_free(reader_);
  reader_ = nullptr;
  position_.reset();
}

Status ZipArchive::restart() {
  close_reader();
  if (::lseek(fd_, 0, SEEK_SET) < 0) return fail(AppError::io_errno(errno));
  reader_ = archive_read_new();
  if (!reader_) return fail(AppError::zip("out of memory"));
  archive_read_support_format_zip_seekable(reader_);
  if (archive_read_open_fd(reader_, fd_, kReadChunk) != ARCHIVE_OK) {
    std::string msg = archive_message(reader_, "not a ZIP archive");
    close_reader();
    return fail(AppError::zip(std::move(msg)));
  }
  return {};
}

Result<ZipArchive> ZipArchive::open(const std::filesystem::path& path) {
  ZipArchive z;
  // fs-gate: child office archives are opened only in the extraction worker
  const int fd = files::open_regular_file(path);
  if (fd < 0) return fail(AppError::io_errno(-fd));
  z.fd_ = fd;
  if (auto s = check_decoder_memory(fd); !s) return fail(s.error());
  Utf8CtypeScope utf8;
  if (auto s = z.restart(); !s) return fail(s.error());
  for (;;) {
    if (z.members_.size() >= MAX_MEMBERS || z.steps_ >= MAX_HEADER_STEPS) break;
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(z.reader_, &e);
    ++z.steps_;
    if (r == ARCHIVE_EOF) break;
    if (r == ARCHIVE_FATAL) {
      // A directory that cannot be read at all is not a ZIP archive; a bad member later on
      // ends the list there.
      if (z.members_.empty()) return fail(AppError::zip(archive_message(z.reader_, "not a ZIP archive")));
      break;
    }
    Member m;
    if (r != ARCHIVE_FAILED && !archive_entry_is_encrypted(e)) m.name = entry_name(e);
    if (archive_entry_size_is_set(e) && archive_entry_size(e) >= 0) {
      m.declared_size = static_cast<std::uint64_t>(archive_entry_size(e));
    }
    z.members_.push_back(std::move(m));
  }
  z.close_reader();
  return z;
}

std::optional<std::size_t> ZipArchive::find(std::string_view name) const {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].name && *members_[i].name == name) return i;
  }
  return std::nullopt;
}

Status ZipArchive::seek_to(std::size_t index) {
  if (!reader_ || !position_ || *position_ > index || (*position_ == index && data_consumed_)) {
    if (auto s = restart(); !s) return s;
  }
  while (!position_ || *position_ < index) {
    if (steps_ >= MAX_HEADER_STEPS) {
      close_reader();
      return fail(AppError::zip("too many archive members visited"));
    }
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(reader_, &e);
    ++steps_;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      std::string msg = archive_message(reader_, "cannot open archive member");
      close_reader();
      return fail(AppError::zip(std::move(msg)));
    }
    position_ = position_ ? *position_ + 1 : 0;
    data_consumed_ = false;
  }
  return {};
}

Result<std::string> ZipArchive::read(std::size_t index, std::uint64_t max_bytes) {
  if (index >= members_.size() || !members_[index].name) return fail(AppError::zip("cannot open archive member"));
  Utf8CtypeScope utf8;
  if (auto s = seek_to(index); !s) return fail(s.error());
  data_consumed_ = true;
  std::string out;
  const std::uint64_t cap = max_bytes + 1;
  if (const auto& declared = members_[index].declared_size) {
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*declared, cap)));
  }
  char buf[kReadChunk];
  while (out.size() < cap) {
    throw_if_stopped();  // a member of up to 64 MiB decompresses in many chunks
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, cap - out.size()));
    const la_ssize_t n = archive_read_data(reader_, buf, want);
    if (n == 0) break;
    if (n < 0) {
      std::string msg = archive_message(reader_, "cannot read archive member");
      close_reader();
      return fail(AppError::zip(std::move(msg)));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace sorvik::extract
