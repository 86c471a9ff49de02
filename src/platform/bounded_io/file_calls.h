// One file call as data: what the program asks (an operation on one or two paths, or on a file
// the helper holds open) and what the file system answered, the one function that runs it (in
// the program where nothing can stall, in a helper process elsewhere), and its wire form over
// the helper's socket.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sorvik::bounded_io {

enum class Op : std::uint8_t {
  Stat = 1,         // stat, links followed
  Lstat,            // lstat
  RealPath,         // realpath: the path with every link resolved
  ReadCheck,        // a folder is opened for listing, anything else for reading, then closed
  ListCheck,        // a folder is listed up to its first entry: is it empty?
  Rename,           // rename, replacing the target
  RenameNoReplace,  // files::move_without_replacing; with a plan in `data` (files::encode_plan), the
                    // move that plan describes (files::move_as_planned): `number` 1 when it left a
                    // hidden name behind
  ListFolder,       // a folder's entries with their lstat, streamed (listing.h); not one reply
  // Values up to 31 are left for further calls on paths.

  // Calls that move data or make things, and the calls on a file that one caller holds open
  // (its `handle`, given by OpenRead or CreateNew; see open_file.h).
  StatFs = 32,  // statfs: whether the mount answers at all
  MakeFolder,   // mkdir, mode `number`
  Unlink,       // unlink
  OpenRead,     // a regular file opened for reading: its handle in `number`, its stat in `st`
  CreateNew,    // a new file (never an existing name, never through a link), mode `number`,
                // open for reading and writing: its handle in `number`
  Read,         // up to `number` bytes of `handle` into `data` (fewer only at the end)
  Write,        // all of `data` into `handle`, at `offset` (at the current position when < 0)
  Truncate,     // `handle` cut (or grown) to `number` bytes and positioned there
  SetMode,      // fchmod(`handle`, `number`)
  SetOwner,     // fchown(`handle`, uid `number`, gid `offset`)
  Close,        // close(`handle`): a write the file system delayed fails here
  Thumbnail,    // the thumbnail of `path`, at most `number` pixels a side: RGBA in `data`, width
                // and height in `number` (width << 32 | height), why there is none in `text`
  SettleMove,   // files::settle_move of the plan in `data`: the files::Settled value in `number`
};

// True for the values of Op.
bool is_known_op(std::uint8_t value);

struct Request {
  Op op = Op::Stat;
  std::string path;
  std::string target;        // the new path of a rename; empty otherwise
  std::int64_t handle = -1;  // the open file of the calls on one
  std::int64_t number = 0;   // a mode, a count, a length, a size or a uid, by the op
  std::int64_t offset = -1;  // Write: where; SetOwner: the gid
  std::string data;          // Write: the bytes
};

struct Reply {
  int err = 0;              // the call's errno, 0 when it succeeded
  struct stat st {};        // Stat, Lstat, OpenRead
  std::string real_path;    // RealPath
  bool empty = false;       // ListCheck: the folder has no entry but "." and ".."
  std::int64_t number = 0;  // OpenRead, CreateNew: the handle; Thumbnail: the picture's size
  std::string data;         // Read, Thumbnail
  std::string text;         // Thumbnail: why there is no picture
};

// Called while a long call moves on (after each piece of a read or write).
using Progress = std::function<void()>;

// Runs the call here and now. Read and Write go in pieces, telling `progress` after each.
Reply perform(const Request& request, const Progress& progress = {});

// The steps of reading and writing an open file, for perform and for files opened in the
// program itself: up to n bytes (fewer only at the end of the file), or -errno; all n bytes at
// `offset` (at the current position when < 0), 0 or the errno.
ssize_t read_up_to(int fd, char* out, std::size_t n, const Progress& progress = {});
int write_all_at(int fd, const char* data, std::size_t n, off_t offset, const Progress& progress = {});

// Largest data of one Read or Write.
inline constexpr std::size_t MAX_CHUNK = 1 << 20;

// The frames: a 32-bit length, then the body. An empty frame from the helper says "still
// moving" (its first one also says it is ready); every reply has a body.
std::string encode_request(const Request& request);
std::string encode_reply(const Reply& reply);
std::string progress_frame();

// Reads one request (blocking); none at the end of the input or for a malformed frame.
std::optional<Request> read_request(int fd);

// Decodes a reply's body; false when it is malformed.
bool decode_reply(std::string_view body, Reply& reply);

// Largest reply body (a thumbnail's pixels and a little more).
inline constexpr std::uint32_t MAX_REPLY = (16u << 20);

}  // namespace sorvik::bounded_io
