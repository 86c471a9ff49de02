// The framing between the program and its extraction workers, on one socket: a request is
// [u32 length][u32 CPU budget in ms][path bytes], a reply is [u32 length][u8 kind][payload],
// lengths little-endian and counting what follows them. Both sides read and write whole
// frames; a frame longer than the reader allows is a broken channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvik::extract {

// Reply kinds.
enum class ReplyKind : std::uint8_t {
  Text = 'T',    // payload: the text (possibly empty)
  NoText = 'N',  // the extension is not one that is read
  Error = 'E',   // payload: the AppError's text
  Abort = 'A',   // payload: what made the extractor give up (out of memory included)
};

struct WorkerRequest {
  std::uint32_t cpu_ms = 0;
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

// Blocking reads of one whole frame from fd; none at end-of-file, on an error or for a frame
// that breaks the format.
std::optional<WorkerRequest> read_request(int fd);

// Collects a reply from the bytes that arrive, in any cuts.
class ReplyReader {
 public:
  enum class State : std::uint8_t { NeedMore, Done, Broken };
  State feed(std::string_view bytes);
  WorkerReply take();

 private:
  std::string buffer_;
  std::optional<std::uint32_t> length_;
};

}  // namespace sorvik::extract
