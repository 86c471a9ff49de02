// Frames of the extraction worker's channel.
#include "extract/worker_protocol.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/fd_io.h"

namespace sorvik::extract {

std::string encode_request(const WorkerRequest& request) {
  std::string out;
  out.reserve(16 + request.path.size());
  put_u32_le(out, static_cast<std::uint32_t>(12 + request.path.size()));
  put_u32_le(out, request.cpu_ms);
  put_u32_le(out, request.grant_mib);
  put_u32_le(out, request.head_bytes);
  out += request.path;
  return out;
}

std::string encode_reply(ReplyKind kind, std::string_view payload) {
  std::string out;
  out.reserve(5 + payload.size());
  put_u32_le(out, static_cast<std::uint32_t>(1 + payload.size()));
  out.push_back(static_cast<char>(kind));
  out += payload;
  return out;
}

std::string encode_received(std::uint64_t anon_bytes) {
  std::string kib;
  put_u32_le(kib, static_cast<std::uint32_t>(std::min<std::uint64_t>(anon_bytes >> 10, UINT32_MAX)));
  return encode_reply(ReplyKind::Received, kib);
}

std::uint64_t received_anon_bytes(const WorkerReply& reply) {
  if (reply.kind != ReplyKind::Received || reply.payload.size() < 4) return 0;
  return static_cast<std::uint64_t>(get_u32_le(reply.payload)) << 10;
}

std::optional<WorkerRequest> read_request(int fd) {
  char head[16];
  if (!read_exact(fd, head, 4)) return std::nullopt;
  const std::uint32_t length = get_u32_le(std::string_view(head, 4));
  if (length < 12 || length > MAX_REQUEST_BYTES) return std::nullopt;
  if (!read_exact(fd, head + 4, 12)) return std::nullopt;
  WorkerRequest request;
  request.cpu_ms = get_u32_le(std::string_view(head + 4, 4));
  request.grant_mib = get_u32_le(std::string_view(head + 8, 4));
  request.head_bytes = get_u32_le(std::string_view(head + 12, 4));
  request.path.resize(length - 12);
  if (!read_exact(fd, request.path.data(), request.path.size())) return std::nullopt;
  return request;
}

ReplyReader::State ReplyReader::feed(std::string_view bytes) {
  buffer_.append(bytes);
  return state();
}

ReplyReader::State ReplyReader::state() const {
  if (buffer_.size() < 4) return State::NeedMore;
  const std::uint32_t length = get_u32_le(buffer_);
  if (length < 1 || length > MAX_REPLY_BYTES) return State::Broken;
  if (buffer_.size() > 4 && std::string_view("TNEAMRX").find(buffer_[4]) == std::string_view::npos) {
    return State::Broken;
  }
  if (buffer_.size() - 4 < length) return State::NeedMore;
  return State::Done;
}

WorkerReply ReplyReader::take() {
  const std::uint32_t length = get_u32_le(buffer_);
  WorkerReply reply;
  reply.kind = static_cast<ReplyKind>(buffer_[4]);
  if (buffer_.size() == 4 + static_cast<std::size_t>(length)) {
    buffer_.erase(0, 5);
    reply.payload = std::exchange(buffer_, {});
  } else {
    reply.payload = buffer_.substr(5, length - 1);
    buffer_.erase(0, 4 + static_cast<std::size_t>(length));
  }
  return reply;
}

}  // namespace sorvik::extract
