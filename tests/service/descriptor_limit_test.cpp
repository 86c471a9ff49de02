// The service at the descriptor limit a unit without its own limit would give it (1,024): a real
// server on a Unix socket watching a loop-mounted ext4 volume, one user with 15 event streams
// while 2,000 folders change, and a second user whose stream must still show every name of its
// own folder, or say that events were lost ("O"), never drop them in silence; its scan is still
// answered, and the server never reaches its limit. A folder too deep to judge within one
// round's descriptors reaches the stream as lost events too. Needs root (mounting); skipped
// without it.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "second_user.h"
#include "service/client.h"
#include "service/descriptors.h"
#include "service/server.h"
#include "support/testing.h"

namespace sorvik::service {
namespace {

namespace fs = std::filesystem;
using sorvik::testing::run_process;
using sorvik::testing::TempDir;
using sorvik::testing::write_file;

constexpr rlim_t kLimit = 1024;
constexpr int kChurnFolders = 2000;
constexpr int kOwnNames = 200;

// Descriptors the process has open; the limit itself when not even one more could be opened.
std::size_t open_descriptors() {
  std::error_code ec;
  fs::directory_iterator it("/proc/self/fd", ec);
  if (ec) return kLimit;
  std::size_t n = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return kLimit;
    ++n;
  }
  return n;
}

// The names of `folder` a stream showed, and whether it said events were lost.
struct Seen {
  std::set<std::string> names;
  bool lost = false;
  std::string first_line;
};

// Reads an event stream on a thread of its own until it has shown `enough` names of `folder`,
// said that events were lost, or ended.
class StreamReader {
 public:
  StreamReader(std::unique_ptr<ServiceAnswer> answer, fs::path folder, std::size_t enough)
      : answer_(std::move(answer)), folder_(std::move(folder)), enough_(enough) {
    seen_.first_line = answer_ ? answer_->first_line() : "(no answer)";
    if (seen_.first_line != "OK") return;
    thread_ = std::thread([this] { read(); });
  }
  // What the stream showed, once it had enough or within `limit` (a minute and a half: the
  // changes are long made by then, and a keep-alive comes every second).
  Seen finish(std::chrono::seconds limit = std::chrono::seconds(90)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done_.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return seen_;
  }
  ~StreamReader() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void read() {
    for (auto line = answer_->lines().next(); line.status == volumes::LineRead::Status::Line && !stop_.load();
         line = answer_->lines().next()) {
      if (line.text == "O") seen_.lost = true;
      const auto tab = line.text.find('\t');
      if (tab != std::string::npos) {
        const fs::path path = line.text.substr(tab + 1);
        if (path.parent_path() == folder_) seen_.names.insert(path.filename().string());
      }
      if (seen_.names.size() >= enough_ || seen_.lost) break;
    }
    done_.store(true);
  }

  std::unique_ptr<ServiceAnswer> answer_;
  fs::path folder_;
  std::size_t enough_;
  Seen seen_;  // written by the thread until done_
  std::atomic<bool> done_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class DescriptorLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a loop image and watching a file system need root";
    const auto image = dir_ / "vol.img";
    std::ofstream(image).close();
    fs::resize_file(image, 64 << 20);
    if (run_process("/usr/sbin/mkfs.ext4", {"-q", "-F", "-N", "16384", image.string()}).exit_code != 0) {
      GTEST_SKIP() << "no mkfs.ext4";
    }
    fs::create_directories(mount_);
    if (run_process("/usr/bin/mount", {"-o", "loop", image.string(), mount_.string()}).exit_code != 0) {
      GTEST_SKIP() << "loop mounts are not available here";
    }
    mounted_ = true;
    fs::permissions(dir_.path(), fs::perms(0755));  // other users reach the socket and the volume
    fs::permissions(mount_, fs::perms(0755));
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    const rlimit lowered{kLimit, saved_.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    limited_ = true;

    ServerOptions options;
    options.socket_path = dir_ / "mft.sock";
    options.peer_allowed = [](uid_t) { return true; };
    options.events_keepalive = std::chrono::seconds(1);
    options.work.is_drive_root = [this](const std::string& root) { return root == drive(); };
    auto server = Server::start(std::move(options));  // plans its descriptors from the limit now
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    client_.socket_path = dir_ / "mft.sock";
    client_.server_uid = ::geteuid();
    client_.server_exe = fs::read_symlink("/proc/self/exe");
    client_.answer_timeout = std::chrono::seconds(120);
  }
  void TearDown() override {
    server_.reset();
    if (limited_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }
  std::string drive() const { return mount_.string() + "/"; }
  std::string events_request() const { return "EVENTS " + *drive_spec_of(drive()); }

  TempDir dir_;
  fs::path mount_ = dir_ / "vol";
  bool mounted_ = false;
  bool limited_ = false;
  rlimit saved_{};
  std::unique_ptr<Server> server_;
  ClientOptions client_;
};

TEST_F(DescriptorLimitTest, OneUsersManyStreamsNeitherStarveAnotherUserNorDropItsEventsInSilence) {
  for (int i = 0; i < kChurnFolders; ++i) fs::create_directories(mount_ / "churn" / std::to_string(i));
  fs::create_directories(mount_ / "own");
  const fs::path own = mount_ / "own";

  // The server's descriptors, sampled while the users' streams run.
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> peak{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      peak.store(std::max(peak.load(), open_descriptors()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  std::string second_user;
  const std::string first_user = test::as_user(
      {65534, 65534, {}}, client_,
      [&](const std::function<void()>& ready) {
        // Fifteen streams, all read: each judges every batch of the volume for this user.
        std::vector<std::unique_ptr<ServiceAnswer>> streams;
        for (int i = 0; i < 15; ++i) streams.push_back(pipe_request(events_request(), 30));
        std::vector<std::thread> drains;
        for (auto& a : streams) {
          if (!a || a->first_line() != "OK") continue;
          ServiceAnswer* stream = a.get();
          drains.emplace_back([stream] {
            for (auto l = stream->lines().next(); l.status == volumes::LineRead::Status::Line;
                 l = stream->lines().next()) {
            }
          });
        }
        ready();
        for (auto& a : streams) {
          if (a) ::shutdown(a->fd(), SHUT_RDWR);
        }
        for (auto& t : drains) t.join();
        return std::to_string(drains.size());
      },
      [&] {
        second_user = test::as_user(
            {65533, 65533, {}}, client_,
            [&](const std::function<void()>& ready) {
              StreamReader stream(pipe_request(events_request(), 30), own, kOwnNames);
              ready();  // the test changes the volume meanwhile
              const auto listing = pipe_request("SCAN " + *drive_spec_of(drive()), 120);
              const std::string scan = listing ? listing->first_line() : "(no answer)";
              const Seen seen = stream.finish();
              return fmt::format("{} names={} lost={} scan={}", seen.first_line, seen.names.size(), seen.lost, scan);
            },
            [&] {
              // Changes in every churned folder, the second user's names among them, three times over.
              for (int round = 0; round < 3; ++round) {
                for (int i = 0; i < kChurnFolders; ++i) {
                  write_file(mount_ / "churn" / std::to_string(i) / "f", std::to_string(round));
                  if (round == 0 && i % (kChurnFolders / kOwnNames) == 0) {
                    write_file(own / ("name-" + std::to_string(i)), "n");
                  }
                }
              }
            });
      });
  sampling.store(false);
  sampler.join();

  EXPECT_EQ(first_user, "15") << "the first user's streams were all answered";
  // Every name of its own folder, or the word that events were lost: never silence.
  const bool all_names = second_user.find(fmt::format("names={} ", kOwnNames)) != std::string::npos;
  const bool said_lost = second_user.find("lost=true") != std::string::npos;
  EXPECT_TRUE(second_user.starts_with("OK ")) << second_user;
  EXPECT_TRUE(all_names || said_lost) << second_user;
  EXPECT_NE(second_user.find("scan=OK"), std::string::npos) << second_user;
  EXPECT_LT(peak.load(), kLimit) << "the server reached its descriptor limit";
}

// A folder whose way up to the volume's root needs more descriptors than one round holds cannot
// be judged: its events reach the user's stream as lost events, while a shallow folder's are
// shown as ever.
TEST_F(DescriptorLimitTest, AnEventThatCannotBeJudgedIsReportedAsLost) {
  fs::path deep = mount_;
  for (std::size_t i = 0; i < ROUND_DESCRIPTORS + 8; ++i) deep /= "d";
  fs::create_directories(deep);
  fs::create_directories(mount_ / "shallow");
  const std::string got = test::as_user(
      {65534, 65534, {}}, client_,
      [&](const std::function<void()>& ready) {
        auto answer = pipe_request(events_request(), 30);
        if (!answer || answer->first_line() != "OK") return answer ? answer->first_line() : std::string("(no answer)");
        ready();
        std::string lines;
        bool lost = false, shown = false;
        for (auto line = answer->lines().next(); line.status == volumes::LineRead::Status::Line && !(lost && shown);
             line = answer->lines().next()) {
          lost = lost || line.text == "O";
          shown = shown || line.text.ends_with("/shallow/seen.txt");
          if (line.text != ".") lines += line.text + "\n";
        }
        return lines;
      },
      [&] {
        write_file(deep / "deep.txt", "d");
        write_file(mount_ / "shallow" / "seen.txt", "s");
      });
  EXPECT_NE(got.find("/shallow/seen.txt"), std::string::npos) << got;
  EXPECT_NE(got.find("O\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("deep.txt"), std::string::npos) << got;
}

}  // namespace
}  // namespace sorvik::service
