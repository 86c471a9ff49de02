// The parallel walker and the walk filters on real folders: what is yielded and entered,
// error entries, the pool's thread names and priority, and the single-path skip tests.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include "excludes/excludes.h"
#include "names/registry.h"

#include "platform/bounded_io/bounded_io.h"
#include "support/network_folder.h"
#include "support/stalled_mount.h"
#include "support/testing.h"
#include "walk/filter.h"

namespace sorvik::walk {
namespace {

namespace fs = std::filesystem;
using sorvik::testing::TempDir;
using sorvik::testing::write_file;

// The content walk as an indexing job starts it.
std::unique_ptr<Walk> content_walk(const std::string& root) {
  return walk_folder(root, names::include_all_applies(root));
}

// Relative path of every entry a walk yields (the root as "."), errors prefixed with "!".
std::set<std::string> walked(Walk& walk, const fs::path& root) {
  std::set<std::string> out;
  DirEntry e;
  while (walk.next(e)) {
    const std::string rel = e.depth == 0 ? "." : fs::path(e.path).lexically_relative(root).string();
    out.insert(e.error ? "!" + rel : rel);
  }
  return out;
}

WalkSettings settings(std::string root, std::size_t queue_capacity = 16'384) {
  WalkSettings s;
  s.root = std::move(root);
  s.queue_capacity = queue_capacity;
  return s;
}

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"docs/sub", "node_modules/pkg", "NODE_MODULES", ".git", "src/build", ".config", "b", "b2"}) {
      fs::create_directories(dir_ / d);
    }
    for (const char* f : {"docs/a.txt", "docs/sub/b.md", "node_modules/pkg/i.js", "NODE_MODULES/x", ".git/HEAD",
                          "src/node_modules", "src/build/out.o", ".profile", ".config/c", "b/in.txt", "b2/in.txt",
                          "docs/tmp.log"}) {
      write_file(dir_ / f, "x");
    }
    fs::create_directory_symlink(dir_ / "docs", dir_ / "link");
    fs::create_directory_symlink(dir_ / "docs", dir_ / "docs/sub/.git");
  }
  void TearDown() override {
    excludes::set_current_excludes(nullptr);
    names::clear_name_indexes();
  }
  void set_rules(excludes::UserExcludes u) {
    excludes::set_current_excludes(std::make_shared<excludes::ExcludeRules>(excludes::compile_excludes(std::move(u))));
  }
  std::string root() const { return dir_.path().string(); }
  TempDir dir_;
};

TEST_F(WalkTest, ContentWalkDropsSkipNamesOnlyForDirectoriesAndNeverEntersLinks) {
  auto walk = content_walk(root());
  const std::set<std::string> expected = {".",          "docs",     "docs/a.txt", "docs/sub",     "docs/sub/b.md",
                                          "docs/sub/.git", "docs/tmp.log", "NODE_MODULES", "NODE_MODULES/x", "src",
                                          "src/node_modules", ".profile", ".config", ".config/c", "b",
                                          "b/in.txt",   "b2",       "b2/in.txt",  "link"};
  EXPECT_EQ(walked(*walk, dir_.path()), expected);
}

TEST_F(WalkTest, YieldedEntriesCarryTheirOwnMetadata) {
  auto walk = content_walk(root());
  DirEntry e;
  std::map<std::string, DirEntry> by_name;
  while (walk->next(e)) by_name[e.name] = e;
  ASSERT_TRUE(by_name.contains("link"));
  EXPECT_TRUE(by_name["link"].is_symlink);
  EXPECT_FALSE(by_name["link"].is_dir);
  ASSERT_TRUE(by_name["link"].meta);
  EXPECT_TRUE(by_name["link"].meta->is_symlink);
  ASSERT_TRUE(by_name["a.txt"].meta);
  EXPECT_EQ(by_name["a.txt"].meta->size, 1u);
  EXPECT_GT(by_name["a.txt"].meta->mtime, 0);
  EXPECT_EQ(by_name["a.txt"].depth, 2u);
  EXPECT_TRUE(by_name["sub"].is_dir);
}

// What a walk yields, with the metadata a job keeps of each entry (the birth time aside: a
// bounded call on a mount point does not read it).
std::map<std::string, std::string> walked_with_meta(Walk& walk, const fs::path& root) {
  std::map<std::string, std::string> out;
  DirEntry e;
  while (walk.next(e)) {
    const std::string rel = e.depth == 0 ? "." : fs::path(e.path).lexically_relative(root).string();
    std::string meta = e.error ? "error" : !e.meta ? "no meta" : "";
    if (e.meta && !e.error) {
      meta = fmt::format("dir={} link={} size={} mtime={}", e.meta->is_dir, e.meta->is_symlink,
                         e.meta->is_dir ? 0 : e.meta->size, e.meta->mtime);
    }
    out[rel] = fmt::format("{} {} {}", e.is_dir, e.is_symlink, meta);
  }
  return out;
}

// Folders on a share (and a share's mount point in a local folder) are listed through the
// bounded listing: the walk yields what it yields when it lists them itself.
TEST_F(WalkTest, AWalkThroughTheBoundedListingYieldsWhatADirectWalkYields) {
  const auto direct = [&] {
    auto walk = content_walk(root());
    return walked_with_meta(*walk, dir_.path());
  }();
  ASSERT_EQ(direct.size(), 19u);
  for (const char* share : {"docs", ""}) {
    sorvik::testing::ScopedNetworkFolder marked((dir_ / share).string());
    auto walk = content_walk(root());
    EXPECT_EQ(walked_with_meta(*walk, dir_.path()), direct) << "share at " << share;
  }
  // It is the helper that lists the share: without a program to start, the share is an error.
  sorvik::testing::ScopedNetworkFolder marked((dir_ / "docs").string());
  bounded_io::set_helper_program("/nonexistent/sorvik");
  auto walk = content_walk(root());
  const auto without_helper = walked(*walk, dir_.path());
  bounded_io::set_helper_program("/proc/self/exe");
  EXPECT_TRUE(without_helper.contains("!docs"));
  EXPECT_FALSE(without_helper.contains("docs/a.txt"));
  EXPECT_TRUE(without_helper.contains("b/in.txt"));
}

TEST_F(WalkTest, ExclusionsHiddenEntriesAndTheUntouchedRoot) {
  excludes::UserExcludes u;
  u.folders = {root() + "/DOCS/sub/"};
  u.patterns = {"*.LOG", "b"};
  u.hidden_system = true;
  set_rules(u);
  auto walk = content_walk(root());
  EXPECT_EQ(walked(*walk, dir_.path()), (std::set<std::string>{".", "docs", "docs/a.txt", "NODE_MODULES", "NODE_MODULES/x",
                                                               "src", "src/node_modules", "b2", "b2/in.txt", "link"}));

  // A walk rooted in a hidden folder with a skip name is not emptied by its own filter.
  auto rooted = content_walk((dir_ / ".git").string());
  EXPECT_EQ(walked(*rooted, dir_ / ".git"), (std::set<std::string>{".", "HEAD"}));

  // The network-folder walk keeps hidden entries (whatever the rules say), drops skip names
  // and the registered folders nested in it; "b2" merely begins with the nested folder's name.
  auto network = walk_network_folder(root(), {root() + "/b"});
  const auto net = walked(*network, dir_.path());
  EXPECT_TRUE(net.contains(".config/c"));
  EXPECT_FALSE(net.contains("node_modules"));
  EXPECT_TRUE(net.contains("b2/in.txt"));
  EXPECT_FALSE(net.contains("b"));
  EXPECT_FALSE(net.contains("b/in.txt"));
}

// A part of a folder's walk (the poller's walk of a share mounted inside it) reaches only the
// folders the whole walk reaches, and meets there what the whole walk meets.
TEST_F(WalkTest, APartOfAWalkMeetsWhatTheWholeWalkMeetsThere) {
  excludes::UserExcludes u;
  u.folders = {root() + "/DOCS/sub/"};
  u.patterns = {"*.LOG", "b"};
  u.hidden_system = true;
  set_rules(u);
  const WalkFilter filter = content_walk_filter(root(), false);
  const std::pair<std::string, bool> cases[] = {
      {"", true},           {"docs", true},          {"src", true},
      {"docs/sub", false},  // an excluded folder
      {"b", false},         // a name pattern
      {"b2", true},         {"node_modules/pkg", false},  // under a skip name
      {".config", false},   // hidden
      {"../elsewhere", false},
  };
  for (const auto& [rel, reached] : cases) {
    EXPECT_EQ(walk_reaches(filter, rel.empty() ? root() : root() + "/" + rel), reached) << rel;
  }

  std::set<std::string> whole;
  for (const auto& rel : walked(*content_walk(root()), dir_.path())) {
    if (rel.starts_with("docs/")) whole.insert(rel);
  }
  std::set<std::string> part;
  for (const auto& rel : walked(*walk_folder_part(filter, root() + "/docs"), dir_.path())) {
    if (rel != ".") part.insert(rel);
  }
  EXPECT_EQ(part, whole);
  EXPECT_EQ(part, (std::set<std::string>{"docs/a.txt"}));
}

TEST_F(WalkTest, IncludeAllWaivesSkipNamesOnlyInsideANameIndexFolder) {
  excludes::UserExcludes u;
  u.include_all = true;
  set_rules(u);
  EXPECT_FALSE(walked(*content_walk(root()), dir_.path()).contains("node_modules/pkg/i.js"));

  // A registered mount point (written with its trailing "/") with a loaded name index.
  names::register_name_index(std::make_shared<names::NameIndex>(7, names::NameStore(root() + "/", 0), std::nullopt));
  EXPECT_TRUE(names::include_all_applies(root() + "/"));
  EXPECT_TRUE(walked(*content_walk(root() + "/"), dir_.path()).contains("node_modules/pkg/i.js"));

  names::set_carve_outs(7, {root() + "/src/"});
  EXPECT_FALSE(names::include_all_applies(root() + "/src"));
  EXPECT_FALSE(names::include_all_applies(root() + "/src/x"));
  EXPECT_TRUE(names::include_all_applies(root() + "/srcx"));
  // A walk rooted in a folder registered inside the name-index folder keeps the skip list.
  EXPECT_EQ(walked(*content_walk(root() + "/src"), dir_ / "src"), (std::set<std::string>{".", "node_modules"}));

  set_rules({});
  EXPECT_FALSE(names::include_all_applies(root()));
}

TEST(UnderSkipDir, ComponentsBelowTheRoot) {
  EXPECT_TRUE(under_skip_dir("/r", "/r/src/node_modules/x.js", false));
  EXPECT_FALSE(under_skip_dir("/r", "/r/node_modules", false));
  EXPECT_TRUE(under_skip_dir("/r", "/r/node_modules", true));
  EXPECT_TRUE(under_skip_dir("/r", "/r/a/node_modules/", true));
  EXPECT_FALSE(under_skip_dir("/r", "/r/node_modules.txt", true));
  EXPECT_FALSE(under_skip_dir("/r", "/r/a/Node_Modules/x", false));
  EXPECT_FALSE(under_skip_dir("/r/node_modules", "/r/node_modules/x.js", true));  // the root's own names
  EXPECT_FALSE(under_skip_dir("/r", "", true));
}

TEST(Walker, ErrorEntriesAndAMissingRoot) {
  TempDir dir;
  Walk missing(settings((dir / "nope").string()));
  EXPECT_EQ(walked(missing, dir / "nope"), (std::set<std::string>{"!."}));
  // An unreadable folder, seen by an unprivileged user: listed, then reported as an error.
  fs::create_directories(dir / "locked");
  write_file(dir / "open.txt", "x");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    Walk w(settings(dir.path().string()));
    const auto got = walked(w, dir.path());
    _exit(got == std::set<std::string>{".", "locked", "!locked", "open.txt"} ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod((dir / "locked").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // A root with a NUL byte (the text before it names a real folder) or a relative root is an
  // error, never the folder before the NUL walked again and again.
  fs::create_directories(dir / "sub");
  for (const std::string& bad : {dir.path().string() + std::string("\0x", 2), std::string("relative/root")}) {
    Walk w(settings(bad));
    EXPECT_EQ(walked(w, bad), (std::set<std::string>{"!."})) << bad;
  }
}

TEST(Walker, PoolThreadsAreNamedAndRunAtBackgroundPriority) {
  TempDir dir;
  for (int i = 0; i < 64; ++i) fs::create_directories(dir / ("d" + std::to_string(i)) / "e");
  // A queue of one entry keeps the workers busy while the threads are looked at.
  Walk w(settings(dir.path().string(), 1));
  DirEntry first;
  ASSERT_TRUE(w.next(first));
  std::set<std::string> names;
  // Threads name themselves as they start: look until all are seen (bounded).
  for (int attempt = 0; attempt < 400 && names.size() < 8; ++attempt, ::usleep(5000)) {
  names.clear();
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with("qx-walk-")) continue;
    names.insert(name);
    const int tid = std::stoi(task.path().filename().string());
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), 19) << name;
  }
  }
  EXPECT_EQ(names, (std::set<std::string>{"qx-walk-0", "qx-walk-1", "qx-walk-2", "qx-walk-3", "qx-walk-4", "qx-walk-5",
                                          "qx-walk-6", "qx-walk-7"}));
  std::size_t count = 1;
  while (w.next(first)) ++count;
  EXPECT_EQ(count, 1u + 64u * 2u);
}

// A share mounted in a local folder stops answering: the walk gives up on it (an error entry
// that says the share did not answer), yields the rest of the folder and ends.
TEST(Walker, AShareThatStoppedAnsweringIsGivenUpAndTheRestIsWalked) {
  TempDir dir;
  for (const char* d : {"local/mnt", "local/d", "remote/sub"}) fs::create_directories(dir / d);
  write_file(dir / "local/x.txt", "x");
  write_file(dir / "local/d/y.txt", "y");
  write_file(dir / "remote/a.txt", "a");
  write_file(dir / "remote/sub/b.txt", "b");
  sorvik::testing::StalledMount share(dir / "remote", dir / "local/mnt", dir / "sshfs.log");
  if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
  const fs::path root = dir / "local";
  {
    Walk w(settings(root.string()));
    EXPECT_EQ(walked(w, root),
              (std::set<std::string>{".", "x.txt", "d", "d/y.txt", "mnt", "mnt/a.txt", "mnt/sub", "mnt/sub/b.txt"}));
  }
  share.stall();
  Walk w(settings(root.string()));
  std::set<std::string> seen;
  bool share_said_why = false;
  DirEntry e;
  while (w.next(e)) {
    const std::string rel = e.depth == 0 ? "." : fs::path(e.path).lexically_relative(root).string();
    seen.insert(e.error ? "!" + rel : rel);
    if (e.error && rel == "mnt") share_said_why = e.no_answer && *e.error == bounded_io::no_answer_error(e.path).text();
  }
  EXPECT_EQ(seen, (std::set<std::string>{".", "x.txt", "d", "d/y.txt", "mnt", "!mnt"}));
  EXPECT_TRUE(share_said_why);
}

TEST(Walker, CancelAndDestroyMidWalk) {
  TempDir dir;
  for (int i = 0; i < 200; ++i) write_file(dir / ("f" + std::to_string(i)), "x");
  auto w = std::make_unique<Walk>(settings(dir.path().string(), 4));
  DirEntry e;
  ASSERT_TRUE(w->next(e));
  w->cancel();
  EXPECT_FALSE(w->next(e));
  w.reset();  // joins the pool
}

}  // namespace
}  // namespace sorvik::walk
