// Files of ours and files a helper holds for us.
#include "platform/bounded_io/open_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/cause_text.h"
#include "platform/bounded_io/bounded_io.h"
#include "platform/bounded_io/helpers.h"

namespace sorvik::bounded_io {

OpenFile::OpenFile() = default;

OpenFile::~OpenFile() { (void)close(); }

// The members' default initialisers run first, so the close() inside the assignment finds nothing
// open.
OpenFile::OpenFile(OpenFile&& other) noexcept { *this = std::move(other); }

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this == &other) return *this;
  (void)close();
  // Taking the descriptor and the handle out of `other` leaves it with nothing to close when it is
  // destroyed. The handle and the lease move together, as the number means something only to the
  // helper that gave it.
  fd_ = std::exchange(other.fd_, -1);
  owned_ = std::exchange(other.owned_, true);
  handle_ = std::exchange(other.handle_, -1);
  lease_ = std::move(other.lease_);
  gone_ = std::exchange(other.gone_, 0);
  path_ = std::move(other.path_);
  st_ = other.st_;
  cancelled_ = std::move(other.cancelled_);
  return *this;
}

OpenFile OpenFile::of_descriptor(int fd) {
  OpenFile f;
  f.fd_ = fd;
  // Makes close() forget the descriptor instead of closing it.
  f.owned_ = false;
  return f;
}

void OpenFile::set_cancel(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }

// A file still open is closed first and its close error dropped. The stop test in cancelled_ is
// kept, so one set before opening also covers the open request sent to a helper.
int OpenFile::open(Op op, const std::string& path, mode_t mode) {
  (void)close();
  gone_ = 0;
  st_ = {};
  path_ = path;
  Request request;
  request.op = op;
  request.path = path;
  request.number = mode;
  const auto mount = landing(path);
  // With no mount to go through, the call runs here and the reply's number is a descriptor of
  // ours; further down the same field is the helper's handle.
  if (!mount) {
    const Reply r = perform(request);
    if (r.err == 0) {
      fd_ = static_cast<int>(r.number);
      owned_ = true;
      st_ = r.st;
    }
    return r.err;
  }
  int err = 0;
  auto lease = take_helper(*mount, err);
  if (!lease) return err;
  // The lease has to be in place before the request, since ask() answers EBADF without one.
  lease_ = std::make_unique<Lease>(std::move(*lease));
  const Reply r = ask(request);
  if (r.err != 0) {
    let_go();
    return r.err;
  }
  handle_ = r.number;
  st_ = r.st;
  return 0;
}

int OpenFile::open_read(const std::string& path) { return open(Op::OpenRead, path, 0); }

int OpenFile::create_new(const std::string& path, mode_t mode) { return open(Op::CreateNew, path, mode); }

Reply OpenFile::ask(Request request) {
  Reply r;
  // After a read that ended in NO_ANSWER, for example, the next call returns NO_ANSWER from here
  // at once, without another wait.
  if (gone_ != 0 || !lease_) {
    r.err = gone_ != 0 ? gone_ : EBADF;
    return r;
  }
  request.handle = handle_;
  r = bounded_io::ask(*lease_, request, cancelled_);
  // An ordinary errno leaves the pid set, and the file can still be used.
  if (lease_->helper.pid == 0) {  // abandoned, cancelled or gone: so is the file
    gone_ = r.err;
    handle_ = -1;
  }
  return r;
}

// The helper back once nothing of ours is open in it; ended otherwise.
void OpenFile::let_go() {
  if (!lease_) return;
  if (handle_ >= 0) {
    end(*lease_);
  } else {
    give_back(*lease_);
  }
  lease_.reset();
  handle_ = -1;
}

ssize_t OpenFile::read(char* out, std::size_t n) {
  if (fd_ >= 0) return read_up_to(fd_, out, n);
  std::size_t got = 0;
  while (got < n) {
    // For n = 2 * MAX_CHUNK + 10 the pieces are MAX_CHUNK, MAX_CHUNK and 10. An error in a later
    // piece gives -errno, even when earlier ones already filled part of `out`.
    const std::size_t want = std::min(n - got, MAX_CHUNK);
    Request request;
    request.op = Op::Read;
    request.number = static_cast<std::int64_t>(want);
    const Reply r = ask(std::move(request));
    if (r.err != 0) return -r.err;
    // Never copies more than was asked for, as `out` has room for no more.
    const std::size_t k = std::min(r.data.size(), want);
    std::copy_n(r.data.begin(), k, out + got);
    got += k;
    if (k < want) break;  // the end of the file
  }
  return static_cast<ssize_t>(got);
}

int OpenFile::write_at(std::string_view data, off_t offset) {
  if (fd_ >= 0) return write_all_at(fd_, data.data(), data.size(), offset);
  // The body runs once even for empty data, so a file that is gone still reports its error. When a
  // later piece fails, the earlier ones stay written.
  do {
    const std::size_t piece = std::min(data.size(), MAX_CHUNK);
    Request request;
    request.op = Op::Write;
    request.offset = offset;
    request.data.assign(data.data(), piece);
    if (const int err = ask(std::move(request)).err; err != 0) return err;
    data.remove_prefix(piece);
    // -1 stands for the current position and has to stay negative: adding a piece of 100 bytes
    // would turn it into offset 99.
    if (offset >= 0) offset += static_cast<off_t>(piece);
  } while (!data.empty());
  return 0;
}

int OpenFile::write(std::string_view data) { return write_at(data, -1); }

int OpenFile::truncate(off_t length) {
  // ftruncate leaves the position where it was; without the lseek, a write after a cut could start
  // beyond the new end and leave a gap of zeros.
  if (fd_ >= 0) return ::ftruncate(fd_, length) == 0 && ::lseek(fd_, length, SEEK_SET) >= 0 ? 0 : errno;
  Request request;
  request.op = Op::Truncate;
  request.number = length;
  return ask(std::move(request)).err;
}

int OpenFile::set_mode(mode_t mode) {
  if (fd_ >= 0) return ::fchmod(fd_, mode) == 0 ? 0 : errno;
  Request request;
  request.op = Op::SetMode;
  request.number = mode;
  return ask(std::move(request)).err;
}

int OpenFile::set_owner(uid_t uid, gid_t gid) {
  if (fd_ >= 0) return ::fchown(fd_, uid, gid) == 0 ? 0 : errno;
  Request request;
  request.op = Op::SetOwner;
  request.number = uid;
  // The group travels in the offset field, which is no file position for this request.
  request.offset = gid;
  return ask(std::move(request)).err;
}

int OpenFile::close() {
  if (fd_ >= 0) {
    // Forgotten before the close, because Linux frees the number even when close reports an error,
    // and a second close could hit a descriptor opened since.
    const int fd = std::exchange(fd_, -1);
    if (!owned_) return 0;
    return ::close(fd) == 0 ? 0 : errno;
  }
  // An open that lost its helper has no lease left but its error in gone_: it is told once, and
  // the next close() gives 0.
  if (!lease_) return std::exchange(gone_, 0);
  int err = gone_;
  if (handle_ >= 0) {
    Request request;
    request.op = Op::Close;
    err = ask(std::move(request)).err;
    // Cleared before let_go(), which would otherwise end the helper instead of giving it back.
    handle_ = -1;  // closed, whatever the close said
  }
  let_go();
  gone_ = 0;
  return err;
}

Result<std::string> create_temp_beside(OpenFile& file, const std::string& dir, mode_t mode,
                                       const files::NameHook& before_create) {
  // Only a name already taken leads to another try, up to 16; other errors end the loop at once.
  // The hook runs before each try, so it may hear of names that were not created here.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = files::part_path_in(dir);
    if (before_create) before_create(path);
    const int err = file.create_new(path, mode);
    if (err == 0) return path;
    if (err == NO_ANSWER) return fail(no_answer_error(dir));
    if (err != EEXIST) return fail(AppError::msg(cause_text(err)));
  }
  return fail(AppError::msg(cause_text(EEXIST)));
}

}  // namespace sorvik::bounded_io
