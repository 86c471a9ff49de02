// Frames of the extraction worker's channel.
#include "extract/worker_protocol.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "core/fd_io.h"

namespace sorvik::extract {

namespace {

// Both ends of the worker channel are framed here: one side encodes requests and parses replies,
// the other reads requests and writes replies. Requests arrive through blocking exact reads, while
// ReplyReader puts replies together from whatever each read brings. Heads pass through buffer_
// along with the payload bytes that came with them; the rest of a long payload is read directly
// into its frame's string. Finished frames queue in ready_ until take hands them out.
constexpr std::size_t REQUEST_HEAD_BYTES = 16;
// The sent length counts the kind byte but not its own four bytes: a 10-byte payload goes out with
// length 11.
constexpr std::size_t REPLY_HEAD_BYTES = 5;
// Frames that one write_replies call takes (the worker writes at most Retiring and an outcome).
constexpr std::size_t MAX_FRAMES_PER_WRITE = 4;

// Must list the same letters as ReplyKind: a kind missing here makes the parser mark the channel
// broken.
bool known_kind(char kind) { return std::string_view("TNEAMRX").find(kind) != std::string_view::npos; }

}  // namespace

std::string encode_request(const WorkerRequest& request) {
  std::string out;
  out.reserve(REQUEST_HEAD_BYTES + request.path.size());
  // The three u32 fields after the length make the 12, so a 20-byte path is sent with length 32.
  put_u32_le(out, static_cast<std::uint32_t>(12 + request.path.size()));
  put_u32_le(out, request.cpu_ms);
  put_u32_le(out, request.grant_mib);
  put_u32_le(out, request.head_bytes);
  out += request.path;
  return out;
}

std::optional<WorkerRequest> read_request(int fd) {
  char head[REQUEST_HEAD_BYTES];
  if (!read_exact(fd, head, sizeof head)) return std::nullopt;
  const std::uint32_t length = get_u32_le(std::string_view(head, 4));
  // Checked before the resize: a length below 12 would wrap in length - 12, and a huge one would
  // allocate that much.
  if (length < 12 || length > MAX_REQUEST_BYTES) return std::nullopt;
  WorkerRequest request;
  request.cpu_ms = get_u32_le(std::string_view(head + 4, 4));
  request.grant_mib = get_u32_le(std::string_view(head + 8, 4));
  request.head_bytes = get_u32_le(std::string_view(head + 12, 4));
  request.path.resize(length - 12);
  if (!read_exact(fd, request.path.data(), request.path.size())) return std::nullopt;
  return request;
}

bool write_replies(int fd, std::initializer_list<ReplyFrame> frames) {
  // The fixed arrays below have room for this many frames only, so more are refused before
  // anything is written.
  if (frames.size() > MAX_FRAMES_PER_WRITE) return false;
  std::array<std::array<char, REPLY_HEAD_BYTES>, MAX_FRAMES_PER_WRITE> heads{};
  std::array<iovec, 2 * MAX_FRAMES_PER_WRITE> parts{};
  std::size_t count = 0;
  std::size_t i = 0;
  for (const ReplyFrame& frame : frames) {
    std::string head;
    put_u32_le(head, static_cast<std::uint32_t>(1 + frame.payload.size()));
    // Copied into heads because the parts point at these bytes until the last writev, long after
    // the loop's string is gone.
    std::memcpy(heads[i].data(), head.data(), 4);
    heads[i][4] = static_cast<char>(frame.kind);
    parts[count++] = {heads[i].data(), REPLY_HEAD_BYTES};
    if (!frame.payload.empty()) parts[count++] = {const_cast<char*>(frame.payload.data()), frame.payload.size()};
    ++i;
  }
  iovec* next = parts.data();
  iovec* const end = parts.data() + count;
  while (next != end) {
    const ssize_t n = ::writev(fd, next, static_cast<int>(std::min<std::ptrdiff_t>(end - next, IOV_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Step past what was written: whole parts, then into the part that was cut.
    auto left = static_cast<std::size_t>(n);
    while (next != end && left >= next->iov_len) left -= (next++)->iov_len;
    // With parts of 5 and 100 bytes and 25 written, the first is passed and the second moves on by
    // 20, leaving 80.
    if (next != end) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return true;
}

bool write_received(int fd, std::uint64_t anon_bytes) {
  std::string kib;
  // Rounds down to whole KiB and stops at UINT32_MAX instead of wrapping: 5000 bytes are sent as 4
  // and read back as 4096.
  put_u32_le(kib, static_cast<std::uint32_t>(std::min<std::uint64_t>(anon_bytes >> 10, UINT32_MAX)));
  return write_replies(fd, {{ReplyKind::Received, kib}});
}

std::uint64_t received_anon_bytes(const WorkerReply& reply) {
  if (reply.kind != ReplyKind::Received || reply.payload.size() < 4) return 0;
  // Widened before the shift, since 4194304 KiB is already 2^32 bytes.
  return static_cast<std::uint64_t>(get_u32_le(reply.payload)) << 10;
}

ReplyReader::ReplyReader() { ready_.reserve(MAX_FRAMES_PER_WRITE); }

ReplyReader::State ReplyReader::read_from(int fd) {
  if (broken_ || closed_) return state();
  ssize_t got = 0;
  if (reading_payload_) {
    std::string& payload = partial_.payload;
    // parse sets reading_payload_ only while bytes are missing, so the size asked for is above
    // zero and a result of 0 means end of input.
    got = ::read(fd, payload.data() + filled_, payload.size() - filled_);
    if (got > 0) {
      filled_ += static_cast<std::size_t>(got);
      if (filled_ == payload.size()) {
        ready_.push_back(std::exchange(partial_, {}));
        reading_payload_ = false;
      }
    }
  } else {
    // Only the start of a head (fewer than REPLY_HEAD_BYTES) can be left over here.
    std::memmove(buffer_, buffer_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    // At most 4 bytes were kept, so at least 4092 are free and this read never asks for zero
    // bytes.
    got = ::read(fd, buffer_ + end_, BUFFER_BYTES - end_);
    if (got > 0) {
      end_ += static_cast<std::size_t>(got);
      parse();
    }
  }
  // An interrupted read leaves the reader open for another call; other errors, EAGAIN included,
  // close it.
  if (got == 0 || (got < 0 && errno != EINTR)) closed_ = true;
  return state();
}

void ReplyReader::parse() {
  while (!broken_ && !reading_payload_ && end_ - start_ >= REPLY_HEAD_BYTES) {
    const char* head = buffer_ + start_;
    const std::uint32_t length = get_u32_le(std::string_view(head, 4));
    if (length < 1 || length > MAX_REPLY_BYTES || !known_kind(head[4])) {
      broken_ = true;
      return;
    }
    WorkerReply frame{static_cast<ReplyKind>(head[4]), {}};
    start_ += REPLY_HEAD_BYTES;
    const std::size_t size = length - 1;
    // For length 5001 the size is 5000; if 4091 bytes follow the head in the buffer, they are
    // copied and 909 are left for read_from.
    const std::size_t here = std::min(size, end_ - start_);
    // Sized once from the frame's length; what is not here yet is read into it later.
    frame.payload.resize_and_overwrite(size, [&](char* out, std::size_t) {
      std::memcpy(out, buffer_ + start_, here);
      // The string takes its full size at once; bytes past here hold no meaning until read_from
      // fills them, so the frame stays out of ready_ until then.
      return size;
    });
    start_ += here;
    if (here == size) {
      ready_.push_back(std::move(frame));
    } else {
      partial_ = std::move(frame);
      filled_ = here;
      reading_payload_ = true;
    }
  }
}

ReplyReader::State ReplyReader::state() const {
  // Tested first, so frames completed before the channel broke or closed can still be taken.
  if (taken_ < ready_.size()) return State::Done;
  if (broken_) return State::Broken;
  if (closed_) return State::Closed;
  return State::NeedMore;
}

// Call only while state() is Done, as the index is not checked. Taken slots stay in ready_ until
// the last one is taken, then the vector is emptied with its capacity kept.
WorkerReply ReplyReader::take() {
  WorkerReply reply = std::move(ready_[taken_++]);
  if (taken_ == ready_.size()) {
    ready_.clear();
    taken_ = 0;
  }
  return reply;
}

}  // namespace sorvik::extract
