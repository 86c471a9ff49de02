// One small file call as data: what the program asks (an operation on one or two paths) and
// what the file system answered, the one function that runs it (in the program for local
// paths, in a helper process for network paths), and its wire form over the helper's socket.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace sorvik::bounded_io {

enum class Op : std::uint8_t {
  Stat = 1,         // stat, links followed
  Lstat,            // lstat
  RealPath,         // realpath: the path with every link resolved
  ReadCheck,        // a folder is opened for listing, anything else for reading, then closed
  ListCheck,        // a folder is listed up to its first entry: is it empty?
  Rename,           // rename, replacing the target
  RenameNoReplace,  // renameat2 with RENAME_NOREPLACE
  ListFolder,       // a folder's entries with their lstat, streamed (listing.h); not one reply
};

struct Request {
  Op op = Op::Stat;
  std::string path;
  std::string target;  // the new path of a rename; empty otherwise
};

struct Reply {
  int err = 0;            // the call's errno, 0 when it succeeded
  struct stat st {};      // Stat, Lstat
  std::string real_path;  // RealPath
  bool empty = false;     // ListCheck: the folder has no entry but "." and ".."
};

// Runs the call here and now.
Reply perform(const Request& request);

// The frames: a 32-bit length, then the body.
std::string encode_request(const Request& request);
std::string encode_reply(const Reply& reply);

// Reads one request (blocking); none at the end of the input or for a malformed frame.
std::optional<Request> read_request(int fd);

// How reading a reply ended.
enum class ReadEnd : std::uint8_t { Done, Closed, TimedOut };

// Reads one reply, waiting until `deadline` at most.
ReadEnd read_reply(int fd, std::chrono::steady_clock::time_point deadline, Reply& reply);

}  // namespace sorvik::bounded_io
