// A file read or written where its mount may stall (copies, zip archives, exports): on a mount
// that answers by itself it is a descriptor of ours, used directly; on one that may stall it is
// held open by a helper process lent to this file alone, and every read, write and close goes
// there in pieces, each one a sign of life. A call that moves nothing for CALL_BOUND while the
// mount no longer answers either, or for DATA_PATIENCE in any case, is abandoned with
// NO_ANSWER (the helper left behind, the mount remembered as not answering); a call that a
// cancel ends answers ECANCELED. Either way the file is gone from then on: every further call
// answers that error again.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "files/place_file.h"
#include "platform/bounded_io/file_calls.h"

namespace sorvik::bounded_io {

struct Lease;

class OpenFile {
 public:
  OpenFile();
  ~OpenFile();  // closes what is still open; its error is lost (call close() to see it)
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // A descriptor of the caller's, used as it is and never closed here.
  static OpenFile of_descriptor(int fd);

  // Each gives 0 or the errno: NO_ANSWER when the mount did not answer, EAGAIN when no helper
  // could be started. A regular file only: EISDIR for a folder, EINVAL for anything else.
  int open_read(const std::string& path);
  // A new file (never an existing name, never through a link), open for reading and writing.
  int create_new(const std::string& path, mode_t mode);

  // While it answers true, a call waiting on the helper gives up with ECANCELED.
  void set_cancel(std::function<bool()> cancelled);

  // Up to n bytes (fewer only at the end of the file), or -errno.
  ssize_t read(char* out, std::size_t n);
  // All of `data` at the current position, or at `offset`.
  int write(std::string_view data);
  int write_at(std::string_view data, off_t offset);
  // The file cut (or grown) to `length` bytes, positioned there.
  int truncate(off_t length);
  int set_mode(mode_t mode);
  int set_owner(uid_t uid, gid_t gid);
  // A write the file system delayed fails here.
  int close();

  bool is_open() const { return fd_ >= 0 || handle_ >= 0; }
  // The path it was opened with ("" for a descriptor of the caller's).
  const std::string& path() const { return path_; }
  // What open_read found.
  const struct stat& stat() const { return st_; }
  // Whether a helper holds it (its mount may stall).
  bool through_helper() const { return lease_ != nullptr; }

 private:
  int open(Op op, const std::string& path, mode_t mode);
  Reply ask(Request request);
  void let_go();

  int fd_ = -1;  // ours
  bool owned_ = true;
  std::int64_t handle_ = -1;  // the helper's
  std::unique_ptr<Lease> lease_;
  int gone_ = 0;  // the error that ended the helper's file
  std::string path_;
  struct stat st_ {};
  std::function<bool()> cancelled_;
};

// files::create_temp_beside where `dir` may stall: a new hidden file (files::part_path_in),
// told to `before_create` before it is made, opened into `file`. Its path, or the failure:
// no_answer_error(dir) when the mount did not answer, the cause's text otherwise.
Result<std::string> create_temp_beside(OpenFile& file, const std::string& dir, mode_t mode = 0666,
                                       const files::NameHook& before_create = {});

}  // namespace sorvik::bounded_io
