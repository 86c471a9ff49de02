// The framing between the program and its extraction workers, on one socket. A request is
// [u32 length][u32 CPU budget in ms][u32 memory grant in MiB][u32 head bytes][path bytes]; a
// reply is [u32 length][u8 kind][payload]; lengths are little-endian and count what follows
// them. A worker answers each request with two frames: Received as soon as it has read the
// request (so the program knows whether a worker that died had taken the document at all, and
// from what memory of the worker's own the document started), then the outcome, which Retiring
// precedes when the worker ends after it. Both sides read and
// write whole frames; a frame longer than the reader allows is a broken channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvik::extract {

// Reply kinds.
enum class ReplyKind : std::uint8_t {
  Text = 'T',         // payload: the text (possibly empty)
  NoText = 'N',       // the extension is not one that is read
  Error = 'E',        // payload: the AppError's text
  Abort = 'A',        // payload: what made the extractor give up
  OutOfMemory = 'M',  // the document needed more than its grant
  Received = 'R',     // the request was read; the outcome follows (payload: encode_received)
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
std::string encode_reply(ReplyKind kind, std::string_view payload);

// The Received frame: the worker's anonymous resident memory as it takes the document (a u32 of
// KiB), from which the program judges what the document made the worker grow by.
std::string encode_received(std::uint64_t anon_bytes);
// The memory a Received frame reports; 0 when it carries none.
std::uint64_t received_anon_bytes(const WorkerReply& reply);

// Blocking reads of one whole frame from fd; none at end-of-file, on an error or for a frame
// that breaks the format.
std::optional<WorkerRequest> read_request(int fd);

// Collects replies from the bytes that arrive, in any cuts: feed what was read, then take the
// whole frames while the state is Done.
class ReplyReader {
 public:
  enum class State : std::uint8_t { NeedMore, Done, Broken };
  State feed(std::string_view bytes);
  // The first whole frame; the state of what is left after it.
  WorkerReply take();
  State state() const;

 private:
  std::string buffer_;
};

}  // namespace sorvik::extract
