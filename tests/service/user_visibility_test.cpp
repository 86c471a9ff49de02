// What the service shows a second local user is what the kernel lets that user list: a user
// made for the test asks a real server on its socket about loop-mounted ext4 volumes mounted
// below a folder only root may enter, below a folder an ACL closes to the user, and in the open
// with folders closed by an ACL, open to a group of the user's, or closed by mode bits. Needs
// root (mounting, making users); skipped without it.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "second_user.h"
#include "service/client.h"
#include "service/server.h"
#include "support/testing.h"

namespace sorvik::service {
namespace {

namespace fs = std::filesystem;
using sorvik::testing::run_process;
using sorvik::testing::TempDir;
using sorvik::testing::write_file;

// A small ext4 image mounted at a folder until the end of the test.
struct LoopVolume {
  fs::path mount_point;
  bool mounted = false;
  // Makes a sparse file of 16 MiB (16 << 20 bytes), formats it and mounts it. mkfs needs -F
  // because the image is a regular file, not a block device. A failing step throws nothing: the &&
  // leaves mounted false, so the caller must check it before using the folder.
  LoopVolume(const fs::path& image, fs::path at) : mount_point(std::move(at)) {
    std::ofstream(image).close();
    fs::resize_file(image, 16 << 20);
    fs::create_directories(mount_point);
    mounted = run_process("/usr/sbin/mkfs.ext4", {"-q", "-F", image.string()}).exit_code == 0 &&
              run_process("/usr/bin/mount", {"-o", "loop", image.string(), mount_point.string()}).exit_code == 0;
  }
  ~LoopVolume() {
    // The lazy unmount detaches the folder at once even if something still holds a file open
    // there, where a plain umount would fail as busy.
    if (mounted) ::umount2(mount_point.c_str(), MNT_DETACH);
  }
  std::string drive() const { return mount_point.string() + "/"; }
};

// -m changes the one entry given and keeps the others; false means the tool failed.
bool setfacl(const std::string& spec, const fs::path& path) {
  return run_process("/usr/bin/setfacl", {"-m", spec, path.string()}).exit_code == 0;
}

class UserVisibilityTest : public ::testing::Test {
 protected:
  // The folders are closed before volumes are mounted below them, the volumes are filled once
  // mounted, and the server starts last, so it meets a finished tree.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting and making users need root";
    if (!fs::exists("/usr/bin/setfacl")) GTEST_SKIP() << "no setfacl (package acl)";
    ASSERT_TRUE(user_.make()) << "useradd failed";
    // The user must be able to pass through the temporary folder, or the socket and the open
    // volume would be out of reach as well.
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::create_directories(dir_ / "private");
    fs::permissions(dir_ / "private", fs::perms(0700));
    fs::create_directories(dir_ / "acl");
    fs::permissions(dir_ / "acl", fs::perms(0755));
    // An entry naming a user is consulted before the group and other bits, so this user is shut
    // out although 0755 would admit them. Reading the mode bits alone would give the wrong answer.
    ASSERT_TRUE(setfacl("u:" + user_.name + ":---", dir_ / "acl"));
    fs::create_directories(dir_ / "open");
    fs::permissions(dir_ / "open", fs::perms(0755));
    below_private_ = std::make_unique<LoopVolume>(dir_ / "a.img", dir_ / "private" / "mnt");
    below_acl_ = std::make_unique<LoopVolume>(dir_ / "b.img", dir_ / "acl" / "mnt");
    open_ = std::make_unique<LoopVolume>(dir_ / "c.img", dir_ / "open" / "vol");
    if (!below_private_->mounted || !below_acl_->mounted || !open_->mounted) GTEST_SKIP() << "no loop mounts here";
    for (const auto* v : {below_private_.get(), below_acl_.get()}) write_file(v->mount_point / "name.txt", "x");
    const fs::path vol = open_->mount_point;
    for (const char* d : {"pub", "denied", "team", "closed"}) {
      fs::create_directories(vol / d);
      fs::permissions(vol / d, fs::perms(0755));
    }
    ASSERT_TRUE(setfacl("u:" + user_.name + ":---", vol / "denied"));
    // With 0750 and root as owner, the user gets into "team" only through the extra group.
    // "closed" has the same mode without this change of group, so the two differ by group alone.
    ASSERT_EQ(::chown((vol / "team").c_str(), 0, user_.extra_gid), 0);
    fs::permissions(vol / "team", fs::perms(0750));
    fs::permissions(vol / "closed", fs::perms(0750));
    write_file(vol / "pub" / "a.txt", "a");
    write_file(vol / "denied" / "b.txt", "b");
    write_file(vol / "team" / "c.txt", "c");
    write_file(vol / "closed" / "d.txt", "d");

    ServerOptions options;
    options.socket_path = dir_ / "mft.sock";
    // The uid is captured by value, so the predicate does not refer back to the fixture after
    // being moved into the server.
    options.peer_allowed = [uid = user_.uid](uid_t u) { return u == uid; };
    auto server = Server::start(std::move(options));
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
  }

  // Runs `ask` as the test user (with the user's group) against the test's server.
  std::string as_test_user(const std::function<std::string(const std::function<void()>& ready)>& ask,
                           const std::function<void()>& on_ready = {}) {
    ClientOptions client;
    client.socket_path = dir_ / "mft.sock";
    client.answer_timeout = std::chrono::seconds(10);
    // The extra group has to be passed along with the uid and gid: without it "team" would be
    // closed to the user too.
    return test::as_user({user_.uid, user_.gid, {user_.extra_gid}}, client, ask, on_ready);
  }

  // The server goes first, then the volumes it was using. This also runs after a skipped or failed
  // SetUp, when some pointers are still null and reset does nothing.
  void TearDown() override {
    server_.reset();
    open_.reset();
    below_acl_.reset();
    below_private_.reset();
  }

  test::TestUser user_;
  TempDir dir_;
  // Declared after dir_, so destroyed before it: the volumes are unmounted while the folder
  // holding their images and mount points still exists.
  std::unique_ptr<LoopVolume> below_private_, below_acl_, open_;
  std::unique_ptr<Server> server_;
};

// The first answer line to a request, or the paths of a SCAN listing after "OK".
std::string ask_line(const std::string& request) {
  auto answer = pipe_request(request, 10);
  if (!answer) return "(no answer)";
  // A refusal comes back as its own line, ready to compare. For EVENTS and POS an "OK" is returned
  // without reading further.
  if (answer->first_line() != "OK" || !request.starts_with("SCAN ")) return answer->first_line();
  const auto listing = volumes::parse_scan_listing(answer->lines().source());
  if (!listing) return "(bad listing)";
  std::string paths = "OK\n";
  // The newline after each path lets a caller match a whole path: "/team\n" is not found in
  // "/team/c.txt\n".
  for (const auto& e : listing->entries) paths += e.path + "\n";
  return paths;
}

TEST_F(UserVisibilityTest, VolumesBelowFoldersTheUserCannotEnterAreRefused) {
  // A plain folder that is no mount gets this same line in the last test, so the answer does not
  // tell the user that a volume exists there.
  const std::string refused = "ERR unavailable";
  for (const auto* v : {below_private_.get(), below_acl_.get()}) {
    for (const char* verb : {"SCAN ", "EVENTS ", "POS "}) {
      const std::string request = verb + *drive_spec_of(v->drive());
      EXPECT_EQ(as_test_user([&](const auto&) { return ask_line(request); }), refused) << request;
    }
  }
  // Root is shown the same volume.
  set_client_options_for_testing(ClientOptions{dir_ / "mft.sock", ::geteuid(), fs::read_symlink("/proc/self/exe")});
  const auto listing = service_scan(below_private_->drive(), false);
  // Reset before the assertion, which returns at once on failure and would leave later tests with
  // this test's socket.
  set_client_options_for_testing(std::nullopt);
  ASSERT_TRUE(listing);
  bool named = false;
  // Finding the file written in SetUp shows that the server can read the volume, so the refusals
  // above come from who is asking.
  for (const auto& e : listing->entries) named = named || e.path.ends_with("/name.txt");
  EXPECT_TRUE(named);
}

TEST_F(UserVisibilityTest, AScanShowsWhatModeBitsAclsAndGroupsLetTheUserList) {
  const std::string vol = open_->mount_point.string();
  const std::string got = as_test_user([&](const auto&) { return ask_line("SCAN " + *drive_spec_of(open_->drive())); });
  // Must stop here on a refusal: the checks for hidden paths would pass on any text that lists
  // nothing.
  ASSERT_TRUE(got.starts_with("OK")) << got;
  // "/denied" and "/closed" are expected themselves, since their names belong to the volume's top
  // folder, which the user may list; only their contents are hidden.
  for (const char* shown : {"/pub", "/pub/a.txt", "/denied", "/team", "/team/c.txt", "/closed"}) {
    EXPECT_NE(got.find(vol + shown + "\n"), std::string::npos) << shown << " in\n" << got;
  }
  for (const char* hidden : {"/denied/b.txt", "/closed/d.txt"}) {
    EXPECT_EQ(got.find(vol + hidden), std::string::npos) << hidden << " in\n" << got;
  }
}

TEST_F(UserVisibilityTest, AnEventStreamLeavesOutWhatTheUserCannotList) {
  const fs::path vol = open_->mount_point;
  const std::string request = "EVENTS " + *drive_spec_of(open_->drive());
  const std::string got = as_test_user(
      [&](const std::function<void()>& ready) {
        auto answer = pipe_request(request, 10);
        if (!answer || answer->first_line() != "OK") return answer ? answer->first_line() : "(no answer)";
        // Lets the writes below begin only once the stream has been accepted, so they happen while
        // it is being watched.
        ready();
        std::string lines;
        for (auto line = answer->lines().next(); line.status == volumes::LineRead::Status::Line;
             line = answer->lines().next()) {
          lines += line.text + "\n";
          // shown.txt is written last, so its arrival ends the read; any status other than Line
          // ends it too.
          if (line.text.ends_with("/pub/shown.txt")) break;
        }
        return lines;
      },
      [&] {
        // The hidden files are written before the visible ones, so they had their chance to appear
        // by the time shown.txt is read.
        write_file(vol / "denied" / "hidden.txt", "h");
        write_file(vol / "closed" / "hidden2.txt", "h");
        write_file(vol / "team" / "seen.txt", "s");
        write_file(vol / "pub" / "shown.txt", "s");
      });
  EXPECT_NE(got.find("/pub/shown.txt"), std::string::npos) << got;
  EXPECT_NE(got.find("/team/seen.txt"), std::string::npos) << got;
  EXPECT_EQ(got.find("hidden"), std::string::npos) << got;
}

TEST_F(UserVisibilityTest, ATokenThatIsNotExactlyAMountPointIsRefused) {
  const std::string vol = *drive_spec_of(open_->drive());  // ends with "/"
  // "bad request" is for spellings that lead to the mount point without being its exact token,
  // "unavailable" for a well-formed path that is no mount. The escaped case cuts the last four
  // characters, "vol/", and puts back "\166ol/": octal 166 is 64 + 48 + 6 = 118, the letter "v".
  // It therefore depends on the mount folder being named "vol".
  const std::pair<std::string, const char*> cases[] = {
      {"SCAN " + vol + "pub/../", "ERR bad request"},
      {"SCAN " + vol + "./", "ERR bad request"},
      {"EVENTS " + vol + "pub/..//", "ERR bad request"},
      {"SCAN " + vol.substr(0, vol.size() - 4) + "\\166ol/", "ERR bad request"},  // "v" escaped
      {"SCAN " + vol + "pub/", "ERR unavailable"},                                // a folder, not a mount
  };
  for (const auto& [request, want] : cases) {
    EXPECT_EQ(as_test_user([&](const auto&) { return ask_line(request); }), want) << request;
  }
}

}  // namespace
}  // namespace sorvik::service
