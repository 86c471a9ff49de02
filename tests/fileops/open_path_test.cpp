// Opening and revealing through a recording opener first on PATH, the program-file question,
// the run_history count, and deep links.
#include <gtest/gtest.h>
#include <unistd.h>

#include "fileops/deep_link.h"
#include "fileops/open_guard.h"
#include "fileops/open_path.h"
#include "fileops_fixture.h"
#include "paths/paths.h"

namespace sorvik::fileops::test {
namespace {

// Each test starts from an indexed root with four kinds of item: a plain file, a program by
// extension, a program by execute bit alone, and an empty folder. The index is built last, once
// all of them are on disk.
class Opening : public FileOpsTest {
 protected:
  void SetUp() override {
    FileOpsTest::SetUp();
    write_file(root() / "notes.txt", "hello");
    write_file(root() / "run.sh", "#!/bin/sh\n");
    // No extension here, so only the execute bit set below can mark it as a program; run.sh is
    // recognised by its extension.
    write_file(root() / "tool", "#!/bin/sh\n");
    ::chmod((root() / "tool").c_str(), 0755);
    std::filesystem::create_directories(root() / "sub");
    index_root();
  }
};

TEST_F(Opening, AnIndexedFileOpensWithTheOpenerAndIsCounted) {
  const std::string notes = at("notes.txt");
  ASSERT_TRUE(open_path_job(ctx_, *state_, notes));
  EXPECT_EQ(launches(), std::vector<std::string>{notes});
  EXPECT_EQ(run_count(notes), 1);
  ASSERT_TRUE(open_path_job(ctx_, *state_, notes));
  // The second open raises the same path's count from 1 to 2 instead of starting again at 1.
  EXPECT_EQ(run_count(notes), 2);
  EXPECT_TRUE(window_->messages.empty());
}

TEST_F(Opening, AFolderOpensInTheFileManagerAndIsCountedLikeAFile) {
  ASSERT_TRUE(open_path_job(ctx_, *state_, at("sub")));
  EXPECT_EQ(launches(), std::vector<std::string>{at("sub")});
  EXPECT_EQ(run_count(at("sub")), 1);
}

TEST_F(Opening, ProgramFilesAskFirst) {
  // Cancel: nothing opened, nothing counted, no error.
  window_->message_answers = {std::optional<std::size_t>(1)};
  // An answer is an index into the buttons checked below, so 1 is Cancel and 0 is Open. Declining
  // still returns success, because the user's choice is not a failure.
  ASSERT_TRUE(open_path_job(ctx_, *state_, at("run.sh")));
  EXPECT_TRUE(launches().empty());
  EXPECT_EQ(run_count(at("run.sh")), 0);
  ASSERT_EQ(window_->messages.size(), 1u);
  EXPECT_EQ(window_->messages[0].text, "This file can run as a program. Open it anyway?\n\n" + at("run.sh"));
  EXPECT_EQ(window_->messages[0].buttons, (std::vector<std::string>{"Open", "Cancel"}));
  EXPECT_EQ(window_->messages[0].kind, WindowServices::MessageKind::Warning);
  // A file with an execute bit asks too; Open opens and counts it.
  window_->message_answers = {std::optional<std::size_t>(0)};
  ASSERT_TRUE(open_path_job(ctx_, *state_, at("tool")));
  // The list holds the tool alone, which also shows that the cancelled run.sh left no launch
  // behind.
  EXPECT_EQ(launches(), std::vector<std::string>{at("tool")});
  EXPECT_EQ(run_count(at("tool")), 1);
}

TEST_F(Opening, GoneFilesAndPathsOutsideAreRefusedWithoutALaunch) {
  std::filesystem::remove(root() / "notes.txt");
  // The guard admits a path under the root whether or not the file exists, so the error is the
  // system's one for a missing file, not the guard's refusal.
  auto gone = open_path_job(ctx_, *state_, at("notes.txt"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "No such file or directory (os error 2)");
  auto outside = open_path_job(ctx_, *state_, "/etc/hostname");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "Can't open a path that isn't in the index: /etc/hostname");
  EXPECT_FALSE(reveal_path_job(*state_, "/etc/hostname"));
  EXPECT_TRUE(launches().empty());
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM run_history"), 0);
  EXPECT_TRUE(window_->messages.empty());
}

TEST_F(Opening, AShareAddressOpensThroughItsMountOrItsUrl) {
  // The NAS server's hits are share addresses; the NAS client trusts its own host's shares.
  set_remote_path_trust([](const AppState&, std::string_view p) { return p.starts_with("//nas/"); });
  const std::string mounted_at = root().string();
  // The first 11 characters, "//nas/docs/", give way to the local root, so "//nas/docs/notes.txt"
  // becomes notes.txt in the root. Other shares lose only the 6 of "//nas/" and become an smb URL,
  // with the space in "a b.pdf" left as it is.
  set_share_resolver([&](std::string_view address) -> std::string {
    if (address.starts_with("//nas/docs/")) return mounted_at + "/" + std::string(address.substr(11));
    return "smb://nas/" + std::string(address.substr(6));
  });
  ASSERT_TRUE(open_path_job(ctx_, *state_, "//nas/docs/notes.txt"));
  ASSERT_TRUE(open_path_job(ctx_, *state_, "//nas/other/a b.pdf"));
  // Revealing a share address opens its parent, so the launch ends at "sub" without the file name.
  ASSERT_TRUE(reveal_path_job(*state_, "//nas/other/sub/a.pdf"));
  EXPECT_EQ(launches(), (std::vector<std::string>{at("notes.txt"), "smb://nas/other/a b.pdf", "smb://nas/other/sub"}));
  EXPECT_FALSE(open_path_job(ctx_, *state_, "//elsewhere/docs/notes.txt"));
  // Both hooks are set outside the fixture's state and would stay in force for later tests. The
  // resolver also refers to mounted_at, which ends with this test.
  set_share_resolver(nullptr);
  set_remote_path_trust(nullptr);
}

TEST_F(Opening, RevealOpensTheContainingFolderAndCountsNothing) {
  ASSERT_TRUE(reveal_path_job(*state_, at("notes.txt")));
  EXPECT_EQ(launches(), std::vector<std::string>{root().string()});
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM run_history"), 0);
  // The root of the file system has no containing folder, so this is an error rather than a launch
  // of "/" itself.
  auto root_fs = reveal_in_folder("/");
  ASSERT_FALSE(root_fs);
  EXPECT_EQ(root_fs.error().text(), "Path doesn't have a parent: /");
}

// Scheme and action are matched in lower case only, and the first path parameter wins over a later
// one. A plus decodes to a space and %2B to a plus, so "a+b%2Bc" gives "a b+c"; a relative path is
// fine at this stage. A lone % at the end is kept, while %zz refuses the whole link.
TEST(DeepLinks, OnlyTheOpenFormWithAValidPathIsAccepted) {
  struct Case {
    std::string link;
    std::optional<std::string> path;
  } cases[] = {
      {"sorvik://open?path=%2Fhome%2Fu%2Fa.txt", "/home/u/a.txt"},
      {"sorvik://open/?path=%2Fa", "/a"},
      {"sorvik://open?x=1&path=%2Fa&path=%2Fb", "/a"},
      {"sorvik://open?path=a+b%2Bc", "a b+c"},
      {"sorvik://open?path=%2Fa%", "/a%"},
      {"sorvik://open?path=%ED%95%9C", "한"},
      {"sorvik://open?path=%zz", std::nullopt},
      {"sorvik://open?path=%FF", std::nullopt},  // not UTF-8
      {"sorvik://Open?path=%2Fa", std::nullopt},
      {"SORVIK://open?path=%2Fa", std::nullopt},
      {"sorvik://show?path=%2Fa", std::nullopt},
      {"sorvik://open", std::nullopt},
      {"sorvik://open?file=%2Fa", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_deep_link(c.link), c.path) << c.link;
}

TEST_F(Opening, ALinkToAnIndexedFileOpensAfterConfirmation) {
  const std::string link = "sorvik://open?path=" + paths::percent_encode_path(at("notes.txt"));
  window_->message_answers = {std::optional<std::size_t>(0)};
  handle_deep_link(ctx_, link);  // no runtime in the fixture: the job runs here
  ASSERT_EQ(window_->messages.size(), 1u);
  EXPECT_EQ(window_->messages[0].text, "Open this file from a link?\n\n" + at("notes.txt"));
  EXPECT_EQ(launches(), std::vector<std::string>{at("notes.txt")});
  EXPECT_EQ(run_count(at("notes.txt")), 1);
  // Declined: nothing at all.
  handle_deep_link(ctx_, link);
  // The single queued answer went to the first link. The second question finds none left, which
  // counts as declining, so launches and count stay at 1.
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_EQ(run_count(at("notes.txt")), 1);
}

TEST_F(Opening, AnyOtherLinkIsRefusedWithANotice) {
  struct Case {
    std::string path;
    std::string notice;
  } cases[] = {
      {"/etc/hostname", "This file isn't in the index, so it can't be opened from a link.\n\n/etc/hostname"},
      {at("run.sh"), "Files that can run as programs can't be opened from a link.\n\n" + at("run.sh")},
      {at("tool"), "Files that can run as programs can't be opened from a link.\n\n" + at("tool")},
      {"https://example.com/a", "Links to remote addresses aren't opened."},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that the size of 1 below proves that the link got one error notice
    // and no question before it.
    window_->messages.clear();
    // run.sh and tool are indexed and would only raise a question when opened from the app; from a
    // link they are refused outright.
    open_link_job(ctx_, c.path);
    ASSERT_EQ(window_->messages.size(), 1u) << c.path;
    EXPECT_EQ(window_->messages[0].text, c.notice);
    EXPECT_EQ(window_->messages[0].kind, WindowServices::MessageKind::Error);
  }
  // A confirmed link to a file deleted meanwhile shows the failure.
  std::filesystem::remove(root() / "notes.txt");
  window_->messages.clear();
  window_->message_answers = {std::optional<std::size_t>(0)};
  open_link_job(ctx_, at("notes.txt"));
  // The deleted file is still admitted, so the confirmation comes first and the failure notice
  // second.
  ASSERT_EQ(window_->messages.size(), 2u);
  EXPECT_EQ(window_->messages[1].text, "Failed to open: No such file or directory (os error 2)");
  EXPECT_TRUE(launches().empty());
  // A failed open is not counted, and neither was any of the refused links above.
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM run_history"), 0);
}

}  // namespace
}  // namespace sorvik::fileops::test
