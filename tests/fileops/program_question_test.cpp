// The program question where the user meets it: the page's "open_path" through the dispatcher,
// with the page's JSON, and a link "sorvik://open?path=..." handed over as the app hands it on.
// On a Windows drive (an NTFS volume on a loop device through ntfs-3g or lowntfs-3g, where every
// file shows as rwxrwxrwx) a document opens without the question and its link is offered; a program by its
// extension still asks, and its link is refused. Where the drive keeps modes (ntfs-3g with
// permissions) and in a local folder, an execute bit still counts. A mount table that calls a
// real file's file system vfat shows the decision follows the mount of the file itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include <algorithm>
#include <future>

#include "app/dispatcher.h"
#include "core/runtime.h"
#include "fileops/deep_link.h"
#include "fileops/open_guard.h"
#include "fileops_fixture.h"
#include "paths/paths.h"
#include "platform/mounts/network_path.h"
#include "support/loop_ntfs_drive.h"

namespace sorvik::fileops::test {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

constexpr const char* kQuestion = "This file can run as a program. Open it anyway?\n\n";
constexpr const char* kLinkQuestion = "Open this file from a link?\n\n";
constexpr const char* kLinkRefused = "Files that can run as programs can't be opened from a link.\n\n";

class ProgramQuestion : public FileOpsTest {
 protected:
  void SetUp() override {
    FileOpsTest::SetUp();
    ctx_.runtime = std::make_shared<Runtime>(2);
  }
  void TearDown() override {
    ctx_.runtime->drain();
    FileOpsTest::TearDown();
    drive_.reset();
  }

  // The drive mounted on the registered folder, with a document, a file without an extension
  // and a script; false (with the reason) where this machine cannot mount one.
  bool mount_drive(std::vector<std::string> options = {}, const std::string& driver = "ntfs-3g") {
    drive_ = std::make_unique<sorvik::testing::LoopNtfsDrive>(dir_ / "drive.img", root(), std::move(options), driver);
    if (!drive_->mounted()) return false;
    write_file(root() / "report.txt", "r");
    write_file(root() / "tool", "#!/bin/sh\n");
    write_file(root() / "run.sh", "#!/bin/sh\n");
    register_root();
    return true;
  }

  // The page's open command; every question is answered Open.
  void open(const std::string& path) {
    answer_open();
    auto promise = std::make_shared<std::promise<std::pair<bool, OJson>>>();
    auto reply = promise->get_future();
    CommandRequest req{"open_path", {{"path", path}}, [promise](bool ok, OJson v) {
                         promise->set_value({ok, std::move(v)});
                       }};
    ASSERT_TRUE(command_dispatcher(ctx_, std::move(req)));
    const auto [ok, value] = reply.get();
    EXPECT_TRUE(ok) << value.dump();
    EXPECT_EQ(value, OJson(nullptr));
  }
  // A link to the path, as the app hands a received link on; every question is answered Open.
  void follow_link(const std::string& path) {
    answer_open();
    handle_deep_link(ctx_, "sorvik://open?path=" + paths::percent_encode_path(path));
    ctx_.runtime->drain();
  }
  void answer_open() {
    std::lock_guard lock(window_->mu);
    window_->message_answers.assign(4, std::optional<std::size_t>(0));
  }
  // The texts of the dialogs shown since the last call.
  std::vector<std::string> dialogs() {
    std::lock_guard lock(window_->mu);
    std::vector<std::string> out;
    for (const auto& m : window_->messages) out.push_back(m.text);
    window_->messages.clear();
    return out;
  }

  std::unique_ptr<sorvik::testing::LoopNtfsDrive> drive_;
};

class WindowsDrive : public ProgramQuestion, public ::testing::WithParamInterface<const char*> {};

TEST_P(WindowsDrive, OnlyTheExtensionMakesAProgram) {
  if (!mount_drive({}, GetParam())) GTEST_SKIP() << drive_->reason();
  for (const char* name : {"report.txt", "tool", "run.sh"}) {
    ASSERT_EQ(fs::status(root() / name).permissions() & fs::perms::owner_exec, fs::perms::owner_exec) << name;
  }
  const std::string report = at("report.txt");
  const std::string tool = at("tool");
  const std::string script = at("run.sh");

  open(report);
  EXPECT_EQ(dialogs(), std::vector<std::string>{});
  open(tool);
  EXPECT_EQ(dialogs(), std::vector<std::string>{});
  open(script);
  EXPECT_EQ(dialogs(), std::vector<std::string>{kQuestion + script});
  EXPECT_EQ(launches(), (std::vector<std::string>{report, tool, script}));

  follow_link(report);
  EXPECT_EQ(dialogs(), std::vector<std::string>{kLinkQuestion + report});
  follow_link(script);
  EXPECT_EQ(dialogs(), std::vector<std::string>{kLinkRefused + script});
  EXPECT_EQ(launches(), (std::vector<std::string>{report, tool, script, report}));
  EXPECT_EQ(run_count(report), 2);
}

INSTANTIATE_TEST_SUITE_P(Drivers, WindowsDrive, ::testing::Values("ntfs-3g", "lowntfs-3g"));

// With permissions the drive keeps each file's mode: the execute bit set by chmod counts again,
// and a document without it opens.
TEST_F(ProgramQuestion, ADriveMountedWithPermissionsKeepsTheExecuteBit) {
  if (!mount_drive({"permissions"})) GTEST_SKIP() << drive_->reason();
  fs::permissions(root() / "report.txt", fs::perms(0644));
  fs::permissions(root() / "tool", fs::perms(0755));
  ASSERT_EQ(fs::status(root() / "tool").permissions(), fs::perms(0755));

  open(at("report.txt"));
  EXPECT_EQ(dialogs(), std::vector<std::string>{});
  open(at("tool"));
  EXPECT_EQ(dialogs(), std::vector<std::string>{kQuestion + at("tool")});
  follow_link(at("tool"));
  EXPECT_EQ(dialogs(), std::vector<std::string>{kLinkRefused + at("tool")});
}

TEST_F(ProgramQuestion, InALocalFolderAnExecutableScriptStillAsks) {
  write_file(root() / "run.sh", "#!/bin/sh\n");
  write_file(root() / "tool", "#!/bin/sh\n");
  write_file(root() / "notes.txt", "n");
  fs::permissions(root() / "run.sh", fs::perms(0755));
  fs::permissions(root() / "tool", fs::perms(0755));
  register_root();

  open(at("run.sh"));
  EXPECT_EQ(dialogs(), std::vector<std::string>{kQuestion + at("run.sh")});
  open(at("tool"));
  EXPECT_EQ(dialogs(), std::vector<std::string>{kQuestion + at("tool")});
  open(at("notes.txt"));
  EXPECT_EQ(dialogs(), std::vector<std::string>{});
  follow_link(at("tool"));
  EXPECT_EQ(dialogs(), std::vector<std::string>{kLinkRefused + at("tool")});
}

// The file's own mount decides, found by its device: the same executable file counts where the
// table says its file system keeps modes, and not where it says vfat or exfat.
TEST(ProgramFileMount, TheExecuteBitCountsOnlyWhereTheFilesMountKeepsModes) {
  sorvik::testing::TempDir dir;
  write_file(dir / "tool", "#!/bin/sh\n");
  fs::permissions(dir / "tool", fs::perms(0755));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "tool").c_str(), &st), 0);
  const std::string device = fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
  const auto real = mounts::read_mount_table();
  if (std::none_of(real.begin(), real.end(), [&](const mounts::MountEntry& m) { return m.device == device; })) {
    GTEST_SKIP() << "the mount table does not list the device of a temporary file (" << device << ")";
  }
  for (const auto& [type, program] : {std::pair{"vfat", false}, {"exfat", false}, {"ext4", true}}) {
    auto table = real;
    for (auto& m : table) {
      if (m.device == device) m.fs_type = type;
    }
    set_network_mount_reader_for_testing([table] { return table; });
    EXPECT_EQ(is_program_file((dir / "tool").string()), program) << type;
    EXPECT_TRUE(is_program_file((dir / "tool.sh").string())) << type;  // the extension, whatever the mount
  }
  set_network_mount_reader_for_testing(nullptr);
}

}  // namespace
}  // namespace sorvik::fileops::test
