// The extraction worker's channel over a real socket pair: replies written as the worker writes
// them come out whole and in order whatever cuts the socket makes, a large text arrives intact,
// broken frames and an ended channel are told apart, and requests round-trip.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/fd_io.h"
#include "extract/worker_protocol.h"

namespace sorvik::extract {
namespace {

struct SocketPair {
  int ours = -1;
  int theirs = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    theirs = fds[1];
  }
  ~SocketPair() {
    if (ours >= 0) ::close(ours);
    if (theirs >= 0) ::close(theirs);
  }
  void close_theirs() { ::close(std::exchange(theirs, -1)); }
};

// Reads as the pool does (a read each time the socket is readable), taking every whole frame on
// the way, until the state is no longer NeedMore or, with `wait_ms` 0, until nothing more is
// there now.
ReplyReader::State read_frames(ReplyReader& reader, int fd, std::vector<WorkerReply>& out, int wait_ms = 60'000) {
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, wait_ms) <= 0) return ReplyReader::State::NeedMore;
    ReplyReader::State state = reader.read_from(fd);
    while (state == ReplyReader::State::Done) {
      out.push_back(reader.take());
      state = reader.state();
    }
    if (state != ReplyReader::State::NeedMore) return state;
  }
}

std::string big_text(std::size_t bytes) {
  std::string s;
  s.reserve(bytes);
  for (std::size_t i = 0; s.size() < bytes; ++i) s += "line " + std::to_string(i) + " of the text\n";
  s.resize(bytes);
  return s;
}

// What a worker sends for one document: Received with its own memory, then Retiring and an
// outcome of several MiB in one gathered write that the socket takes in parts.
TEST(WorkerProtocolTest, ALargeReplyArrivesWholeAfterTheFramesBeforeIt) {
  SocketPair sockets;
  const std::string text = big_text(5u << 20);
  std::thread worker([&] {
    EXPECT_TRUE(write_received(sockets.theirs, 300ull << 20));
    EXPECT_TRUE(write_replies(sockets.theirs, {{ReplyKind::Retiring, {}}, {ReplyKind::Text, text}}));
    EXPECT_TRUE(write_replies(sockets.theirs, {{ReplyKind::Text, ""}, {ReplyKind::Error, "no such file"}}));
    sockets.close_theirs();
  });
  ReplyReader reader;
  std::vector<WorkerReply> frames;
  EXPECT_EQ(read_frames(reader, sockets.ours, frames), ReplyReader::State::Closed);
  worker.join();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].kind, ReplyKind::Received);
  EXPECT_EQ(received_anon_bytes(frames[0]), 300ull << 20);
  EXPECT_EQ(frames[1].kind, ReplyKind::Retiring);
  EXPECT_EQ(frames[2].kind, ReplyKind::Text);
  EXPECT_TRUE(frames[2].payload == text) << "text of " << frames[2].payload.size() << " bytes differs";
  EXPECT_EQ(frames[3].kind, ReplyKind::Text);
  EXPECT_EQ(frames[3].payload, "");
  EXPECT_EQ(frames[4].kind, ReplyKind::Error);
  EXPECT_EQ(frames[4].payload, "no such file");
}

// The same bytes sent in cuts inside heads, between frames and inside payloads, each read before
// the next is sent: the same frames come out, each as soon as its last byte is there.
TEST(WorkerProtocolTest, FramesComeOutWholeWhateverTheCuts) {
  std::string bytes;
  {
    SocketPair sockets;
    const std::string middle = big_text(10'000);  // larger than the reader's own buffer
    ASSERT_TRUE(write_replies(sockets.theirs, {{ReplyKind::Received, {}}, {ReplyKind::Text, "short"}}));
    ASSERT_TRUE(write_replies(sockets.theirs, {{ReplyKind::Text, middle}, {ReplyKind::NoText, {}}}));
    sockets.close_theirs();
    char buf[4096];
    for (ssize_t n; (n = ::read(sockets.ours, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(bytes.size(), 10'025u);
  const std::size_t frame_ends[] = {5, 15, 10'020, 10'025};
  const std::vector<std::vector<std::size_t>> cut_tables = {
      {1, 2, 3, 4, 5, 6, 7, 9},          // byte by byte through the first heads
      {12, 13, 4000, 4096, 4097, 9000},  // inside the large payload, at the buffer's size
      {10'019, 10'020, 10'022},          // the large payload's last byte, inside the last head
  };
  for (const auto& cuts : cut_tables) {
    SocketPair sockets;
    ReplyReader reader;
    std::vector<WorkerReply> frames;
    std::size_t sent = 0;
    for (const std::size_t cut : cuts) {
      ASSERT_TRUE(write_all(sockets.theirs, std::string_view(bytes).substr(sent, cut - sent)));
      sent = cut;
      EXPECT_EQ(read_frames(reader, sockets.ours, frames, 0), ReplyReader::State::NeedMore);
      const auto whole = static_cast<std::size_t>(
          std::count_if(std::begin(frame_ends), std::end(frame_ends), [cut](std::size_t end) { return end <= cut; }));
      EXPECT_EQ(frames.size(), whole) << "after " << cut << " bytes";
    }
    ASSERT_TRUE(write_all(sockets.theirs, std::string_view(bytes).substr(sent)));
    sockets.close_theirs();
    EXPECT_EQ(read_frames(reader, sockets.ours, frames), ReplyReader::State::Closed);
    ASSERT_EQ(frames.size(), 4u) << "cuts from " << cuts.front();
    EXPECT_EQ(frames[1].payload, "short");
    EXPECT_EQ(frames[2].payload.size(), 10'000u);
    EXPECT_EQ(frames[3].kind, ReplyKind::NoText);
  }
}

TEST(WorkerProtocolTest, BrokenFramesAndAnEndedChannelAreToldApart) {
  struct Case {
    const char* what;
    std::string bytes;
    ReplyReader::State end;
  };
  std::string huge;
  put_u32_le(huge, MAX_REPLY_BYTES + 1);
  huge += 'T';
  const std::vector<Case> cases = {
      {"unknown kind", std::string("\x01\0\0\0Z", 5), ReplyReader::State::Broken},
      {"length 0", std::string("\0\0\0\0T", 5), ReplyReader::State::Broken},
      {"longer than any reply", huge, ReplyReader::State::Broken},
      {"ended inside a head", std::string("\x06\0\0", 3), ReplyReader::State::Closed},
      {"ended inside a payload", std::string("\x06\0\0\0Tab", 8), ReplyReader::State::Closed},
  };
  for (const auto& c : cases) {
    SocketPair sockets;
    ASSERT_TRUE(write_all(sockets.theirs, c.bytes));
    sockets.close_theirs();
    ReplyReader reader;
    std::vector<WorkerReply> frames;
    EXPECT_EQ(read_frames(reader, sockets.ours, frames), c.end) << c.what;
    EXPECT_TRUE(frames.empty()) << c.what;
  }
}

TEST(WorkerProtocolTest, RequestsRoundTripAndShortOnesAreRefused) {
  SocketPair sockets;
  WorkerRequest sent;
  sent.cpu_ms = 20'000;
  sent.grant_mib = 113;
  sent.head_bytes = 4096;
  sent.path = "/home/user/문서/report.pdf";
  ASSERT_TRUE(write_all(sockets.theirs, encode_request(sent)));
  const auto got = read_request(sockets.ours);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->cpu_ms, sent.cpu_ms);
  EXPECT_EQ(got->grant_mib, sent.grant_mib);
  EXPECT_EQ(got->head_bytes, sent.head_bytes);
  EXPECT_EQ(got->path, sent.path);

  std::string short_frame;
  put_u32_le(short_frame, 11);
  short_frame.append(12, '\0');
  ASSERT_TRUE(write_all(sockets.theirs, short_frame));
  EXPECT_FALSE(read_request(sockets.ours));
}

}  // namespace
}  // namespace sorvik::extract
