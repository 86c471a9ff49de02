// An event stream judges each event by the folder it happened in, not by that folder's name: a
// user who may write the folder holding another user's private folder swaps that private folder
// with one of his own, over and over, while he streams the volume's events and names are made
// in the private folder; none of those names reaches his stream, while his own folder's do. The
// service runs in a mount namespace of its own, with a loop-mounted ext4 volume, and the user is
// one made for the test. Needs root; skipped without it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "second_user.h"
#include "service/client.h"
#include "service/server.h"
#include "support/testing.h"

namespace sorvik::service {
namespace {

namespace fs = std::filesystem;
using sorvik::testing::run_process;
using sorvik::testing::TempDir;

constexpr int kSecretNames = 150;

TEST(EventSwap, SwappingAnotherUsersFolderUnderItsNameLeaksNoneOfItsNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting and making users need root";
  test::TestUser user;
  ASSERT_TRUE(user.make()) << "useradd failed";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path image = dir / "vol.img", vol = dir / "vol";
  std::ofstream(image).close();
  fs::resize_file(image, 32 << 20);
  if (run_process("/usr/sbin/mkfs.ext4", {"-q", "-F", image.string()}).exit_code != 0) GTEST_SKIP() << "no mkfs.ext4";
  fs::create_directories(vol);

  const std::string got = test::in_private_mount_namespace([&]() -> std::string {
    if (run_process("/usr/bin/mount", {"-o", "loop", image.string(), vol.string()}).exit_code != 0) return "(no mount)";
    // The user's own folder "shared" holds root's private folder.
    const fs::path shared = vol / "shared", secret = shared / "private";
    fs::permissions(vol, fs::perms(0755));
    fs::create_directories(secret);
    fs::permissions(secret, fs::perms(0700));
    if (::chown(shared.c_str(), user.uid, user.gid) != 0) return "(chown failed)";
    const int secret_fd = ::open(secret.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    ServerOptions options;
    options.socket_path = dir / "mft.sock";
    options.peer_allowed = [uid = user.uid](uid_t u) { return u == uid; };
    auto server = Server::start(std::move(options));
    if (!server) return "(server: " + server.error().text() + ")";
    ClientOptions client;
    client.socket_path = dir / "mft.sock";
    client.answer_timeout = std::chrono::seconds(10);
    const std::string request = "EVENTS " + *drive_spec_of(vol.string() + "/");

    return test::as_user(
        {user.uid, user.gid, {user.extra_gid}}, client,
        [&](const std::function<void()>& ready) -> std::string {
          auto answer = pipe_request(request, 10);
          if (!answer || answer->first_line() != "OK") return "(no stream)";
          const fs::path mine = shared / "mine", held = shared / "held";
          if (::mkdir(mine.c_str(), 0755) != 0) return "(mkdir failed)";
          std::atomic<bool> stop{false};
          std::thread swapper([&] {
            while (!stop.load()) {
              (void)::rename(secret.c_str(), held.c_str());
              (void)::rename(mine.c_str(), secret.c_str());
              std::this_thread::yield();
              (void)::rename(secret.c_str(), mine.c_str());
              (void)::rename(held.c_str(), secret.c_str());
            }
          });
          ready();  // root makes its names meanwhile
          stop.store(true);
          swapper.join();
          std::ofstream(mine / "own-name.txt") << "x";
          std::string lines;
          for (auto line = answer->lines().next(); line.status == volumes::LineRead::Status::Line;
               line = answer->lines().next()) {
            lines += line.text + "\n";
            if (line.text.ends_with("/own-name.txt")) break;
          }
          return lines;
        },
        [&] {
          // Made in root's folder itself, wherever its name is meanwhile.
          for (int i = 0; i < kSecretNames; ++i) {
            const std::string name = "secret-" + std::to_string(i) + ".txt";
            const int fd = ::openat(secret_fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the events' debounce
        });
  });
  EXPECT_NE(got.find("/own-name.txt"), std::string::npos) << got;
  EXPECT_EQ(got.find("secret-"), std::string::npos) << got;
}

}  // namespace
}  // namespace sorvik::service
