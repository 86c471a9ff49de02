// Moves cut between their steps, on the file systems that refuse RENAME_NOREPLACE (a real
// ntfs-3g volume, an sshfs share with and without hard links) and on a plain local folder: a
// process killed at a step point of its move, and a share that stops answering in the middle of
// one (its file-call helper is then ended at its bound). What the cut move left is found from its
// record and settled at the next start or at a retry: no hidden name, no second name and no empty
// claim remains, the item keeps its content under one of its two names, and a retry is carried
// out rather than refused for a name Sorvik made itself. Also a change of letter case alone on a
// drive that ignores case (lowntfs-3g with ignore_case), which must change the name on disk.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "case_blind_volume.h"
#include "fileops/cut_moves.h"
#include "files/move_file.h"
#include "files/move_record.h"
#include "files/place_file.h"
#include "fuse_doors.h"
#include "platform/bounded_io/bounded_io.h"
#include "support/stopping_share.h"

namespace sorvik::fileops::test {
namespace {

using sorvik::testing::names_in;
using sorvik::testing::sftp_exclusive_create;
using sorvik::testing::sftp_hard_link;
using sorvik::testing::StoppingShare;

constexpr int kCutExit = 77;

bool empty_or_missing(const fs::path& dir) { return !fs::exists(dir) || fs::is_empty(dir); }

// ---- the mover cut at each of its step points, settled as the start settles ----

struct Cut {
  std::string what;
  std::function<void(const fs::path&)> setup;  // fills an empty folder
  std::string die_at;                          // the step point where the process ends
  std::optional<bool> needs_links;             // only where files link (or only where they do not)
  std::function<int(const fs::path&)> move;    // the move, in the folder
  std::set<std::string> cut_names;             // the folder's names once it was cut (hidden ones as "*")
  std::set<std::string> names;                 // the folder's names once settled
  std::map<std::string, std::string> contents;
};

class CutMover : public ::testing::TestWithParam<Fs> {
 protected:
  void SetUp() override {
    volume_ = std::make_unique<FuseVolume>(GetParam(), dir_.path());
    if (!volume_->skip_reason().empty()) GTEST_SKIP() << volume_->skip_reason();
    links_ = GetParam() != Fs::ShareWithoutLinks;
    files::record_moves_in(records());
  }
  void TearDown() override { files::record_moves_in(std::nullopt); }

  fs::path records() const { return dir_.path() / "records"; }

  // Runs `move` in a child process that ends at the step point `die_at`; true when it ended there.
  static bool cut_at(const std::string& die_at, const std::function<int()>& move) {
    const pid_t child = ::fork();
    if (child == 0) {
      files::observe_move_steps([die_at](std::string_view step) {
        if (step == die_at) ::_exit(kCutExit);
      });
      ::_exit(move() == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == kCutExit;
  }

  // The folder's names, each hidden name of ours as "*".
  static std::set<std::string> seen(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& name : names_in(dir)) out.insert(files::is_part_name(name) ? "*" : name);
    return out;
  }

  sorvik::testing::TempDir dir_;
  std::unique_ptr<FuseVolume> volume_;
  bool links_ = true;
};

TEST_P(CutMover, WhatAMoveCutAtAnyStepLeftIsSettledAtTheNextStart) {
  const auto a_file = [](const fs::path& d) { write_file(d / "a.txt", "A"); };
  const auto a_folder = [](const fs::path& d) { write_file(d / "d/x.txt", "X"); };
  const auto move = [](const char* from, const char* to) {
    return [=](const fs::path& d) { return files::move_without_replacing((d / from).string(), (d / to).string()); };
  };
  const std::vector<Cut> cases = {
      {"a file, once the new name links it: undone",
       a_file,
       "linked",
       true,
       move("a.txt", "b.txt"),
       {"a.txt", "b.txt"},
       {"a.txt"},
       {{"a.txt", "A"}}},
      {"a file, once its old name went to a hidden name: finished",
       a_file,
       "stashed",
       true,
       move("a.txt", "b.txt"),
       {"*", "b.txt"},
       {"b.txt"},
       {{"b.txt", "A"}}},
      {"a file, once the new name holds its empty claim: undone",
       a_file,
       "claimed",
       false,
       move("a.txt", "b.txt"),
       {"a.txt", "b.txt"},
       {"a.txt"},
       {{"a.txt", "A"}}},
      {"a folder, once the new name holds its empty claim: undone",
       a_folder,
       "claimed",
       std::nullopt,
       move("d", "e"),
       {"d", "e"},
       {"d"},
       {{"d/x.txt", "X"}}},
      {"a change of case, with the file under its hidden name alone: undone",
       a_file,
       "hidden",
       std::nullopt,
       [](const fs::path& d) { return files::change_name_case((d / "a.txt").string(), (d / "A.txt").string()); },
       {"*"},
       {"a.txt"},
       {{"a.txt", "A"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (c.needs_links && *c.needs_links != links_) continue;
    // A plain local folder moves in one step: only the change of case has a step point there.
    if (GetParam() == Fs::Local && c.die_at != "hidden") continue;
    SCOPED_TRACE(std::string(fs_name(GetParam())) + ": " + c.what);
    const fs::path dir = volume_->root() / ("case" + std::to_string(n++));
    fs::create_directories(dir);
    c.setup(dir);
    ASSERT_TRUE(cut_at(c.die_at, [&] { return c.move(dir); }));
    EXPECT_EQ(seen(dir), c.cut_names);
    EXPECT_FALSE(empty_or_missing(records()));

    EXPECT_EQ(settle_cut_moves(), 1u);
    EXPECT_EQ(names_in(dir), c.names);
    for (const auto& [rel, text] : c.contents) EXPECT_EQ(read_file(dir / rel), text) << rel;
    EXPECT_TRUE(empty_or_missing(records()));
    // Nothing is left for a later start.
    EXPECT_EQ(settle_cut_moves(), 0u);
    EXPECT_EQ(names_in(dir), c.names);
  }
}

// A record is settled only against what it names: an item another program put at either name
// after the cut stays, whatever it holds.
TEST_P(CutMover, WhatOthersPutAtTheNamesAfterTheCutStays) {
  if (GetParam() == Fs::Local) GTEST_SKIP() << "a plain local folder moves in one step";
  const fs::path dir = volume_->root() / "others";
  fs::create_directories(dir);
  write_file(dir / "a.txt", "A");
  const std::string die_at = links_ ? "linked" : "claimed";
  ASSERT_TRUE(cut_at(
      die_at, [&] { return files::move_without_replacing((dir / "a.txt").string(), (dir / "b.txt").string()); }));
  // The user's own empty file takes the new name (the claim, or the second link, gone first).
  fs::remove(dir / "b.txt");
  write_file(dir / "b.txt", "");
  fs::remove(dir / "a.txt");
  write_file(dir / "a.txt", "new");
  EXPECT_EQ(settle_cut_moves(), 1u);
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(read_file(dir / "a.txt"), "new");
  EXPECT_TRUE(empty_or_missing(records()));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, CutMover,
                         ::testing::Values(Fs::Local, Fs::Ntfs, Fs::Share, Fs::ShareWithoutLinks));

// A record holds any path a file system allows, and one cut while it was written holds no plan
// (its move never began); a record of a move still running is never settled under it.
TEST(MoveRecords, HoldAnyPathAreWholeOrNoneAndAreLeftAloneWhileTheirMoveRuns) {
  struct stat item {};
  item.st_mode = S_IFREG | 0644;
  item.st_size = 5;
  item.st_mtim = {1'700'000'000, 123};
  const std::string odd = std::string("/a/line\nbreak %41 \r \xff\xfe/") + "%";
  const files::MovePlan plan = files::plan_move(odd + "from", odd + "to", item, files::MovePlan::Kind::CaseChange,
                                                {"/t/info/x.trashinfo", false});
  const std::string text = files::encode_plan(plan);
  EXPECT_EQ(files::decode_plan(text), plan);
  for (std::size_t cut = 0; cut < text.size(); ++cut) EXPECT_FALSE(files::decode_plan(text.substr(0, cut))) << cut;

  sorvik::testing::TempDir dir;
  files::record_moves_in(dir / "records");
  {
    const files::RecordedMove running(plan);
    EXPECT_EQ(names_in(dir / "records").size(), 1u);
    EXPECT_EQ(settle_cut_moves(), 0u);
    EXPECT_EQ(names_in(dir / "records").size(), 1u);
  }
  EXPECT_TRUE(empty_or_missing(dir / "records"));
  files::record_moves_in(std::nullopt);
}

// ---- the page's commands, cut ----

constexpr const char* kChildEnv = "SORVIK_TEST_CUT_MOVE_CHILD";

class CutMoveDoors : public FuseDoors {
 protected:
  // Runs the page's commands in a child process (through the dispatcher, with this test's
  // database and move records), which is killed at the step point `die_at` of the last one's
  // move. A "restore_from_trash" whose "ids" is "from trash" gets the ids of the child's last
  // "trash_paths".
  void run_cut_child(const std::vector<std::pair<std::string, Json>>& commands, const std::string& die_at) {
    Json list = Json::array();
    for (const auto& [name, args] : commands) list.push_back({name, args});
    const fs::path orders = dir_ / "child.json";
    write_file(orders, Json{{"db", (dir_ / "sorvik.db").string()},
                          {"records", moves_folder().string()},
                          {"die_at", die_at},
                          {"commands", list}}
                         .dump());
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv(kChildEnv, orders.c_str(), 1);
      ::execl("/proc/self/exe", "child", "--gtest_filter=CutMoveDoors.ChildRunsCommandsUntilItIsCut", nullptr);
      ::_exit(127);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not cut: " << status;
  }

  std::set<std::string> without(std::set<std::string> names, const std::string& gone, const std::string& added = {}) {
    names.erase(gone);
    if (!added.empty()) names.insert(added);
    return names;
  }
};

// Runs in the child only.
TEST_F(CutMoveDoors, ChildRunsCommandsUntilItIsCut) {
  const char* orders = std::getenv(kChildEnv);
  if (!orders) return;
  const Json req = Json::parse(read_file(orders));
  auto opened = db::Db::open(req["db"].get<std::string>());
  ASSERT_TRUE(opened);
  state_->db = *opened;
  files::record_moves_in(fs::path(req["records"].get<std::string>()));
  const auto& commands = req["commands"];
  OJson ids;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (i + 1 == commands.size()) {
      files::observe_move_steps([die_at = req["die_at"].get<std::string>()](std::string_view step) {
        if (step == die_at) ::kill(::getpid(), SIGKILL);
      });
    }
    const std::string name = commands[i][0].get<std::string>();
    Json args = commands[i][1];
    if (args.contains("ids") && args["ids"] == "from trash") args["ids"] = Json::parse(ids.dump());
    const Reply r = call(name, args);
    if (name == "trash_paths") ids = r.value["restore"];
  }
  std::_Exit(0);
}

TEST_F(CutMoveDoors, Ntfs3gMovesKilledBetweenTheirStepsAreSettledAtTheRetryOrTheNextStart) {
  if (!mount(Fs::Ntfs)) GTEST_SKIP() << skip_reason_;
  add_f();
  const fs::path trash = root_ / ".Trash-0";
  auto names = names_in_f();

  // A rename killed once the new name links the file leaves both names; the retry is carried out.
  run_cut_child({{"rename_path", {{"path", in_f("one.txt")}, {"newName", "uno.txt"}}}}, "linked");
  EXPECT_EQ(names_in_f(), without(names, "", "uno.txt"));
  EXPECT_FALSE(empty_or_missing(moves_folder()));
  Reply r = call("rename_path", {{"path", in_f("one.txt")}, {"newName", "uno.txt"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, in_f("uno.txt"));
  names = without(names, "one.txt", "uno.txt");
  EXPECT_EQ(names_in_f(), names);
  EXPECT_EQ(read_file(f() / "uno.txt"), "1");
  EXPECT_TRUE(has_row(in_f("uno.txt")));
  EXPECT_FALSE(has_row(in_f("one.txt")));
  EXPECT_TRUE(empty_or_missing(moves_folder()));

  // A folder's rename killed once its empty claim is made: the claim is not taken for the user's.
  run_cut_child({{"rename_path", {{"path", in_f("sub")}, {"newName", "sub2"}}}}, "claimed");
  EXPECT_TRUE(fs::is_empty(f() / "sub2"));
  r = call("rename_path", {{"path", in_f("sub")}, {"newName", "sub2"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  names = without(names, "sub", "sub2");
  EXPECT_EQ(names_in_f(), names);
  EXPECT_EQ(found("inner.txt"), std::set<std::string>{in_f("sub2/inner.txt")});

  // A move to the trash killed once the trash links the file: the next start leaves the file in
  // place and takes the second name and the info file out of the trash.
  run_cut_child({{"trash_paths", {{"paths", {in_f("two.txt")}}}}}, "linked");
  EXPECT_EQ(read_file(trash / "files/two.txt"), "2");
  EXPECT_TRUE(fs::exists(trash / "info/two.txt.trashinfo"));
  EXPECT_EQ(settle_cut_moves(), 1u);
  EXPECT_FALSE(fs::exists(trash / "files/two.txt"));
  EXPECT_FALSE(fs::exists(trash / "info/two.txt.trashinfo"));
  EXPECT_EQ(names_in_f(), names);
  EXPECT_EQ(read_file(f() / "two.txt"), "2");
  // The page's trash and undo work on it as ever.
  Reply moved = call("trash_paths", {{"paths", {in_f("two.txt")}}});
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  EXPECT_EQ(moved.value["moved"], OJson({in_f("two.txt")}));
  Reply restored = call("restore_from_trash", {{"ids", moved.value["restore"]}});
  ASSERT_TRUE(restored.ok) << restored.value.dump();
  EXPECT_EQ(restored.value["failed"], OJson::array());
  EXPECT_EQ(read_file(f() / "two.txt"), "2");

  // The undo of a move to the trash killed once the old place links the file: the next start
  // leaves it in the trash, with its info file.
  run_cut_child({{"trash_paths", {{"paths", {in_f("report.txt")}}}}, {"restore_from_trash", {{"ids", "from trash"}}}},
                "linked");
  EXPECT_EQ(read_file(f() / "report.txt"), "r");
  EXPECT_EQ(read_file(trash / "files/report.txt"), "r");
  EXPECT_EQ(settle_cut_moves(), 1u);
  EXPECT_EQ(names_in_f(), without(names, "report.txt"));
  EXPECT_EQ(read_file(trash / "files/report.txt"), "r");
  EXPECT_TRUE(fs::exists(trash / "info/report.txt.trashinfo"));
  EXPECT_TRUE(empty_or_missing(moves_folder()));
  // Two more starts find nothing left.
  EXPECT_EQ(settle_cut_moves(), 0u);
  EXPECT_EQ(settle_cut_moves(), 0u);
  EXPECT_EQ(names_in_f(), without(names, "report.txt"));
}

TEST_F(CutMoveDoors, ACaseOnlyRenameOnADriveThatIgnoresCaseChangesTheNameOnDisk) {
  CaseBlindVolume* volume = mount_volume<CaseBlindVolume>();
  if (volume == nullptr) GTEST_SKIP() << skip_reason_;
  write_file(f() / "cz1_a.txt", "a");
  write_file(f() / "sub/inner.txt", "i");
  add_f();
  const Reply r = call("rename_path", {{"path", in_f("cz1_a.txt")}, {"newName", "CZ1_A.txt"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, in_f("CZ1_A.txt"));
  EXPECT_EQ(read_file(f() / "CZ1_A.txt"), "a");
  // The index follows: found under the new spelling, not the old.
  EXPECT_EQ(found("cz1_a.txt"), std::set<std::string>{in_f("CZ1_A.txt")});
  EXPECT_TRUE(has_row(in_f("CZ1_A.txt")));
  EXPECT_FALSE(has_row(in_f("cz1_a.txt")));
  EXPECT_TRUE(empty_or_missing(moves_folder()));
  // This driver lists every name in lower case: NTFS itself says what the name now is.
  ctx_.runtime->drain();
  EXPECT_EQ(volume->names_on_disk("F"), (std::set<std::string>{"CZ1_A.txt", "sub"}));
}

TEST_F(CutMoveDoors, ACaseOnlyRenameKilledWithTheFileUnderItsHiddenNameAloneGetsTheNameBack) {
  CaseBlindVolume* volume = mount_volume<CaseBlindVolume>();
  if (volume == nullptr) GTEST_SKIP() << skip_reason_;
  write_file(f() / "cz1_a.txt", "a");
  write_file(f() / "sub/inner.txt", "i");
  add_f();
  const Json rename = {{"path", in_f("cz1_a.txt")}, {"newName", "CZ1_A.txt"}};
  run_cut_child({{"rename_path", rename}}, "hidden");
  EXPECT_FALSE(fs::exists(f() / "cz1_a.txt"));
  EXPECT_EQ(names_in_f().size(), 2u);  // "sub" and a hidden name
  // The next start gives the file its old name back, as the index still has it.
  EXPECT_EQ(settle_cut_moves(), 1u);
  EXPECT_EQ(names_in_f(), (std::set<std::string>{"cz1_a.txt", "sub"}));
  EXPECT_EQ(read_file(f() / "cz1_a.txt"), "a");
  EXPECT_TRUE(has_row(in_f("cz1_a.txt")));
  EXPECT_TRUE(empty_or_missing(moves_folder()));
  // And the retry changes the name.
  const Reply r = call("rename_path", rename);
  ASSERT_TRUE(r.ok) << r.value.dump();
  ctx_.runtime->drain();
  EXPECT_EQ(volume->names_on_disk("F"), (std::set<std::string>{"CZ1_A.txt", "sub"}));
}

// ---- a share that stops answering between two steps of a rename ----

struct Stop {
  const char* what;
  bool links;
  StoppingShare::Resume how;
  bool next_start;  // settled by the next start before the retry (else by the retry)
};
void PrintTo(const Stop& s, std::ostream* os) { *os << s.what; }

class StoppingShareDoors : public CutMoveDoors, public ::testing::WithParamInterface<Stop> {
 protected:
  // Waits until the helper left in the share has ended and the share counts as answering again.
  void wait_until_answering() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < limit) {
      bounded_io::forget_stalls();
      if (!bounded_io::mount_not_answering(in_f("one.txt"))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the share still counts as not answering";
  }
};

TEST_P(StoppingShareDoors, ARenameCutWhenTheShareStopsIsSettledOnceItAnswers) {
  const Stop& c = GetParam();
  std::vector<std::string> options;
  if (!c.links) options.push_back("disable_hardlink");
  StoppingShare* share = mount_volume<StoppingShare>(options);
  if (share == nullptr) GTEST_SKIP() << skip_reason_;
  fill_f();
  add_f();
  const auto names = names_in_f();
  const std::string no_answer = "The network folder does not answer: " + in_f("one.txt");
  const Json rename = {{"path", in_f("one.txt")}, {"newName", "uno.txt"}};

  // The share stops right after the move's first step: the helper is ended at its bound.
  share->stop_after(c.links ? StoppingShare::Pick(sftp_hard_link) : StoppingShare::Pick(sftp_exclusive_create));
  Reply r = call("rename_path", rename);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, no_answer);
  ASSERT_TRUE(share->stopped());
  // While it does not answer, a retry says so again, and a start keeps the record for later.
  r = call("rename_path", rename);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, no_answer);
  EXPECT_EQ(settle_cut_moves(), 0u);
  EXPECT_FALSE(empty_or_missing(moves_folder()));

  share->resume(c.how);
  wait_until_answering();
  if (c.next_start) {
    EXPECT_EQ(settle_cut_moves(), 1u);
    EXPECT_EQ(names_in_f(), names);  // undone: the name Sorvik took for the move is free again
    EXPECT_EQ(read_file(f() / "one.txt"), "1");
    EXPECT_TRUE(empty_or_missing(moves_folder()));
  }
  // The retry is carried out, and leaves one name of the file and nothing of ours.
  r = call("rename_path", rename);
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, in_f("uno.txt"));
  auto after = names;
  after.erase("one.txt");
  after.insert("uno.txt");
  EXPECT_EQ(names_in_f(), after);
  EXPECT_EQ(read_file(f() / "uno.txt"), "1");
  EXPECT_TRUE(has_row(in_f("uno.txt")));
  EXPECT_FALSE(has_row(in_f("one.txt")));
  EXPECT_TRUE(empty_or_missing(moves_folder()));
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, StoppingShareDoors,
    ::testing::Values(Stop{"links, requests delivered late, retry", true, StoppingShare::Resume::Deliver, false},
                      Stop{"links, requests lost, next start", true, StoppingShare::Resume::Fail, true},
                      Stop{"empty claim, requests lost, retry", false, StoppingShare::Resume::Fail, false},
                      Stop{"empty claim, requests delivered late, next start", false, StoppingShare::Resume::Deliver,
                           true}));

}  // namespace
}  // namespace sorvik::fileops::test
