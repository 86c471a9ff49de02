// The framing between the program and its extraction workers, on one socket. A request is
// [u32 length][u32 CPU budget in ms][u32 memory grant in MiB][u32 head bytes][path bytes]; a
// reply is [u32 length][u8 kind][payload]; lengths are little-endian and count what follows
// them. A worker answers each request with two frames: Received as soon as it has read the
// request (so the program knows whether a worker that died had taken the document at all, and
// from what memory of the worker's own the document started), then the outcome, which Retiring
// precedes when the worker ends after it. Both sides read and write whole frames; a frame longer
// than the reader allows is a broken channel.
//
// What one exchange costs is what it moves: a reply's head and payload leave the worker in one
// gathered write with no copy of the text, and the program reads a payload straight into the
// string its outcome keeps, sized from the frame's length; only heads and small frames pass
// through a small buffer of the reader's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvik::extract {

// Reply kinds.
enum class ReplyKind : std::uint8_t {
  Text = 'T',         // payload: the text (possibly empty)
  NoText = 'N',       // the extension is not one that is read
  Error = 'E',        // payload: the AppError's text
  Abort = 'A',        // payload: what made the extractor give up
  OutOfMemory = 'M',  // the document needed more than its grant
  Received = 'R',     // the request was read; the outcome follows (payload: write_received)
  Retiring = 'X',     // the worker ends after the outcome that follows
};

struct WorkerRequest {
  std::uint32_t cpu_ms = 0;
  std::uint32_t grant_mib = 0;   // what the worker may map beyond what it maps at its start
  std::uint32_t head_bytes = 0;  // not 0: read this many first bytes of the file as they are
  std::string path;
};

struct WorkerReply {
  ReplyKind kind = ReplyKind::NoText;
  std::string payload;
};

// A path longer than this is never sent (PATH_MAX is 4096).
inline constexpr std::uint32_t MAX_REQUEST_BYTES = 64 * 1024;
// The largest reply: the PDF extractor stops at 64 MiB of text, decoded plain text of a 30 MiB
// file can grow by half.
inline constexpr std::uint32_t MAX_REPLY_BYTES = 128u << 20;

std::string encode_request(const WorkerRequest& request);

// Blocking read of one whole request from fd; none at end-of-file, on an error or for a frame
// that breaks the format.
std::optional<WorkerRequest> read_request(int fd);

// One reply frame to write: a view of its payload, which must outlive the write.
struct ReplyFrame {
  ReplyKind kind;
  std::string_view payload;
};

// Writes the frames in order with one gathered write (more only when the socket takes part of
// it); false when the channel failed.
bool write_replies(int fd, std::initializer_list<ReplyFrame> frames);

// Writes the Received frame: the worker's anonymous resident memory as it takes the document (a
// u32 of KiB), from which the program judges what the document made the worker grow by.
bool write_received(int fd, std::uint64_t anon_bytes);
// The memory a Received frame reports; 0 when it carries none.
std::uint64_t received_anon_bytes(const WorkerReply& reply);

// Reads replies from a stream socket as they arrive, in any cuts. Call read_from when the socket
// is readable, then take the whole frames while the state is Done.
class ReplyReader {
 public:
  enum class State : std::uint8_t {
    NeedMore,
    Done,    // a whole frame is ready
    Broken,  // a frame breaks the format
    Closed,  // end of input or a read error, with no whole frame left to take
  };

  ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // One read from fd: into the payload of the frame under way when there is one (never past its
  // end), else into the reader's buffer for heads and small frames.
  State read_from(int fd);
  // The first whole frame; the state of what is left after it.
  WorkerReply take();
  State state() const;

 private:
  // Parses the buffered bytes into frames until a payload runs past them.
  void parse();

  static constexpr std::size_t BUFFER_BYTES = 4096;
  char buffer_[BUFFER_BYTES];  // bytes read and not yet parsed: [start_, end_)
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  WorkerReply partial_;  // the frame whose payload is being read, while filled_ < size
  std::size_t filled_ = 0;
  bool reading_payload_ = false;
  std::vector<WorkerReply> ready_;  // whole frames, taken from the front
  std::size_t taken_ = 0;
  bool broken_ = false;
  bool closed_ = false;
};

}  // namespace sorvik::extract
