// Drives as the user adds them (the page's "add_folder" with a mount point in its drive form)
// and searches them (the page's "search" then "search_count"): a loop-mounted ext4 volume and an
// NTFS image mounted through ntfs-3g keep being found while the program runs through a burst of
// changes and an unmount and mount, and after a restart over changes made while it was closed.
// Names that differ only in letter case are two files, each found, opened, pruned and counted as
// itself; a change journal brings in nothing the scan leaves out as hidden or system.
// While a drive is unmounted nothing of it is offered; a drive mounted only after the start is
// taken up then; a busy drive-reading service is asked again; a folder removed from inside a
// drive gives its files back to the drive.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "app/startup_tasks.h"
#include "command_fixture.h"
#include "core/missing_folders.h"
#include "db/journal.h"
#include "indexer/names_collector.h"
#include "indexer_fixture.h"
#include "names/db_link.h"
#include "names/store_file.h"
#include "platform/spawn/spawn.h"
#include "service/client.h"
#include "support/recording_opener.h"
#include "volumes/image_fixture.h"
#include "volumes/scan_listing.h"
#include "volumes/usn_records.h"

namespace sorvik::indexer::test {
namespace {

namespace fs = std::filesystem;

// Polls `done` every 50 ms until it holds or the deadline passes; its last answer.
bool by(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool run(const std::string& program, const std::vector<std::string>& args) {
  auto r = spawn::run_program(program, args, {std::chrono::seconds(60)});
  return r && r->exit_code == 0;
}

// A stand-in for the drive-reading service on a socket of the test's own: it answers the first
// `busy` requests "ERR busy", as the service does while this user's slot is taken, and every later
// SCAN with the listing of the volume.
class BusyService {
 public:
  BusyService(const fs::path& socket_path, int busy) : busy_(busy) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
    if (listening_) thread_ = std::thread([this] { serve(); });
  }
  ~BusyService() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool listening() const { return listening_; }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      answer(c);
      ::close(c);
    }
  }
  void answer(int c) {
    std::string line;
    char ch = 0;
    while (::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
    if (++requests_ <= busy_) {
      (void)!::write(c, "ERR busy\n", 9);
      return;
    }
    // "SCAN {drive}[ ALL]"; the test's drive has no blank to escape.
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    const std::string root =
        line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    const auto entries = volumes::scan_entries(root, false, second != std::string::npos);
    if (!line.starts_with("SCAN ") || !entries) {
      (void)!::write(c, "ERR bad request\n", 16);
      return;
    }
    (void)!::write(c, "OK\n", 3);
    (void)volumes::write_scan_listing(c, std::nullopt, *entries);
  }

  const int busy_;
  int fd_ = -1;
  bool listening_ = false;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class DriveFollowTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a volume needs root";
    ensure_names_dir();
    names::install_db_link();  // as setup does: the database reaches the loaded stores
  }
  void TearDown() override {
    if (folder_id_ >= 0) {
      (void)state_->db->writer()->exec(fmt::format("DELETE FROM folders WHERE id = {}", folder_id_));
      wake_names_collectors();  // the drive's update thread ends with its folder
    }
    stop_watchers();
    if (mounted_) ::umount2(root_text().c_str(), MNT_DETACH);
    CommandTest::TearDown();
  }

  // The drive as the page sends it, and the folder the job registered.
  std::string drive() const { return root_text() + "/"; }
  void add_drive() {
    const Reply added = call("add_folder", {{"path", drive()}});
    ASSERT_TRUE(added.ok) << added.value.dump();
    folder_id_ = added.value["folder_id"];
    runtime_->drain();
    ASSERT_TRUE(names::name_index_by_folder(folder_id_)) << "the drive got no name store";
    EXPECT_EQ(q_int(fmt::format("SELECT COUNT(*) FROM documents WHERE folder_id = {}", folder_id_)), 0);
  }
  // The first page of hits and the count, as the page asks while the user types.
  std::vector<std::string> first_page(const std::string& query) {
    const Reply r = call("search", {{"args", {{"query", query}, {"limit", 300}}}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    std::vector<std::string> out;
    for (const auto& hit : r.value) out.push_back(hit["path"]);
    return out;
  }
  std::int64_t count(const std::string& query) {
    const Reply r = call("search_count", {{"args", {{"query", query}}}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value.is_number() ? r.value.get<std::int64_t>() : -1;
  }
  bool found(const std::string& name) { return count(name) > 0; }
  // What the page shows of each hit, in order: path, size, open count.
  struct Row {
    std::string path;
    std::int64_t size = 0;
    std::int64_t runs = 0;
    auto operator<=>(const Row&) const = default;
    friend void PrintTo(const Row& r, std::ostream* os) { *os << r.path << " size " << r.size << " runs " << r.runs; }
  };
  std::vector<Row> rows(const std::string& query, const std::string& sort) {
    const Reply r = call("search", {{"args", {{"query", query}, {"sort", sort}, {"limit", 300}, {"offset", 0}}}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    std::vector<Row> out;
    for (const auto& hit : r.value) out.push_back({hit["path"], hit["size"], hit["run_count"]});
    return out;
  }
  std::set<Row> rows(const std::string& query) {
    const auto list = rows(query, "relevance");
    return {list.begin(), list.end()};
  }
  // The page's open command; true when it answered without an error.
  bool open(const std::string& path) {
    const Reply r = call("open_path", {{"path", path}});
    EXPECT_TRUE(r.ok) << path << ": " << r.value.dump();
    return r.ok;
  }
  // What the page asks after an open that failed: "Kept" or "Removed".
  std::string prune(const std::string& path) {
    const Reply r = call("prune_if_inaccessible", {{"path", path}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value.value("kind", "");
  }

  // The kind of the drive's running event source with its count of per-folder watches.
  std::string watcher_kind() {
    std::lock_guard lock(state_->watchers->mu);
    const auto it = state_->watchers->entries.find(folder_id_);
    if (it == state_->watchers->entries.end()) return "";
    return fmt::format("{} {}", it->second->source_kind(), it->second->watched_count());
  }
  void stop_watchers() {
    std::unordered_map<std::int64_t, std::shared_ptr<watcher::WatcherEntry>> stopped;
    std::lock_guard lock(state_->watchers->mu);
    stopped.swap(state_->watchers->entries);
  }
  // Closes the program (stores saved, watchers stopped, nothing loaded), lets `meanwhile` change
  // the drive, and starts it again over the same data folder.
  void restart(const std::function<void()>& meanwhile, bool wait_for_jobs = true) {
    names::save_dirty_name_indexes();
    stop_watchers();
    // What waits for folders that are away ends with the program.
    CLOSING.store(true);
    runtime_->drain();
    CLOSING.store(false);
    names::clear_name_indexes();
    forget_missing_folders();
    state_->db.reset();
    meanwhile();
    auto reopened = db::Db::open(dir_ / "sorvik.db");
    ASSERT_TRUE(reopened);
    state_->db = *reopened;
    folder_setup(ctx_, state_->db, state_->watchers, NamesLoadingTicket::raise());
    // A folder that is away is waited for on the runtime: only its return ends that wait.
    if (wait_for_jobs) runtime_->drain();
  }
  // The folder list's entry of the drive, as the page reads it.
  nlohmann::ordered_json listed_drive() {
    const Reply r = call("list_folders");
    EXPECT_TRUE(r.ok) << r.value.dump();
    for (const auto& f : r.value) {
      if (f["id"] == folder_id_) return f;
    }
    return nullptr;
  }

  bool mounted_ = false;
  std::int64_t folder_id_ = -1;
};

class Ext4DriveTest : public DriveFollowTest {
 protected:
  void SetUp() override {
    DriveFollowTest::SetUp();
    if (IsSkipped()) return;
    image_ = (dir_.path() / "vol.img").string();
    { std::ofstream f(image_); }
    fs::resize_file(image_, 64 << 20);
    if (!run("mkfs.ext4", {"-q", "-F", image_})) GTEST_SKIP() << "mkfs.ext4 is not available";
    if (!run("mount", {"-o", "loop", image_, root_text()})) GTEST_SKIP() << "loop mounts are not available here";
    mounted_ = true;
  }
  std::string image_;
};

// 1,500 files unpacked at once overflow what file events carry; a re-scan of the drive brings
// them all in within 10 seconds, with nothing left for the user to notice.
TEST_F(Ext4DriveTest, ABurstOfFilesIsAllFoundAfterARescan) {
  write_file(root() / "old" / "before.txt", "x");
  fs::create_directories(root() / "unpacked");
  add_drive();
  EXPECT_EQ(first_page("before"), std::vector<std::string>{drive() + "old/before.txt"});

  EXPECT_EQ(watcher_kind(), "fanotify 0");  // we run as root: one mark on the volume
  write_file(root() / "old" / "single.txt", "x");
  EXPECT_TRUE(by(std::chrono::steady_clock::now() + std::chrono::seconds(10), [&] { return found("single"); }));
  for (int i = 0; i < 1500; ++i) write_file(root() / "unpacked" / fmt::format("burst-{:04}.txt", i), "x");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  EXPECT_TRUE(by(deadline, [&] { return count("burst") == 1500; })) << count("burst");
  EXPECT_EQ(first_page("burst").size(), 300u);
  EXPECT_EQ(q_int(fmt::format("SELECT needs_reindex FROM folders WHERE id = {}", folder_id_)), 0);
  EXPECT_TRUE(shell_->payloads("watcher-flood").empty());

  // Followed as before once the burst is over.
  write_file(root() / "old" / "after_burst.txt", "x");
  EXPECT_TRUE(by(std::chrono::steady_clock::now() + std::chrono::seconds(10), [&] { return found("after_burst"); }));
}

// What changed while the program was closed is found after the next start; the loaded store
// answers at once.
TEST_F(Ext4DriveTest, ARestartFindsWhatChangedWhileClosed) {
  write_file(root() / "old" / "before.txt", "x");
  write_file(root() / "old" / "leaves.txt", "x");
  add_drive();
  restart([&] {
    write_file(root() / "new_folder" / "while_closed.txt", "x");
    fs::remove(root() / "old" / "leaves.txt");
  });
  EXPECT_EQ(first_page("before"), std::vector<std::string>{drive() + "old/before.txt"});
  EXPECT_EQ(first_page("while_closed"), std::vector<std::string>{drive() + "new_folder/while_closed.txt"});
  EXPECT_TRUE(first_page("leaves").empty());
}

// Files whose names differ only in letter case, made while the program runs, are two files:
// each is found with its own size at its own path, opens as itself, and survives a prune; a
// prune of a spelling that exists nowhere removes neither.
TEST_F(Ext4DriveTest, NamesThatDifferOnlyInCaseStayTwoFiles) {
  sorvik::testing::RecordingOpener opener(dir_.path());
  add_drive();
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
  write_file(root() / "Zeta.txt", "abc");
  write_file(root() / "Case" / "in" / "f.txt", "f");
  ASSERT_TRUE(by(soon(), [&] { return found("zeta") && found("f.txt"); }));
  write_file(root() / "zeta.txt", "abcdefg");
  write_file(root() / "case" / "in" / "g.txt", "gg");
  ASSERT_TRUE(by(soon(), [&] { return count("zeta") == 2 && found("g.txt"); })) << count("zeta");

  const std::set<Row> zetas = {{drive() + "Zeta.txt", 3, 0}, {drive() + "zeta.txt", 7, 0}};
  const std::set<Row> f = {{drive() + "Case/in/f.txt", 1, 0}};
  const std::set<Row> g = {{drive() + "case/in/g.txt", 2, 0}};
  EXPECT_EQ(rows("zeta"), zetas);
  EXPECT_EQ(rows("f.txt"), f);
  EXPECT_EQ(rows("g.txt"), g);
  EXPECT_EQ(rows("in"), (std::set<Row>{{drive() + "Case/in", 0, 0}, {drive() + "case/in", 0, 0}}));

  const std::vector<std::string> all = {drive() + "Zeta.txt", drive() + "zeta.txt", drive() + "Case/in/f.txt",
                                        drive() + "case/in/g.txt"};
  for (const auto& path : all) {
    EXPECT_TRUE(open(path));
    EXPECT_EQ(prune(path), "Kept") << path;
  }
  EXPECT_EQ(opener.launches(), all);
  EXPECT_EQ(prune(drive() + "ZETA.txt"), "Removed");
  EXPECT_EQ(prune(drive() + "CASE/in/g.txt"), "Removed");
  EXPECT_EQ(rows("zeta"), (std::set<Row>{{drive() + "Zeta.txt", 3, 1}, {drive() + "zeta.txt", 7, 1}}));
  EXPECT_EQ(rows("f.txt"), (std::set<Row>{{drive() + "Case/in/f.txt", 1, 1}}));
  EXPECT_EQ(rows("g.txt"), (std::set<Row>{{drive() + "case/in/g.txt", 2, 1}}));
}

// A registered folder inside the drive holds its own files only: a folder beside it whose name
// differs only in case stays the drive's.
TEST_F(Ext4DriveTest, AFolderBesideARegisteredOneInAnotherCaseStaysTheDrives) {
  fs::create_directories(root() / "Case");
  add_drive();
  const Reply nested = call("add_folder", {{"path", drive() + "Case"}});
  ASSERT_TRUE(nested.ok) << nested.value.dump();
  runtime_->drain();
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
  write_file(root() / "case" / "in" / "g.txt", "gg");
  write_file(root() / "Case" / "in" / "h.txt", "h");
  EXPECT_TRUE(by(soon(), [&] { return found("g.txt") && found("h.txt"); }));
  EXPECT_EQ(rows("g.txt"), (std::set<Row>{{drive() + "case/in/g.txt", 2, 0}}));
  EXPECT_EQ(rows("h.txt"), (std::set<Row>{{drive() + "Case/in/h.txt", 1, 0}}));
}

// "Most opened first" ranks each file by its own count: names that differ only in case keep
// theirs apart, and a count left by a file that is gone goes to no file of another spelling.
TEST_F(Ext4DriveTest, EachFileRanksByItsOwnOpenCount) {
  sorvik::testing::RecordingOpener opener(dir_.path());
  add_drive();
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
  write_file(root() / "Notes.md", "1");
  write_file(root() / "REPORT.PDF", "1");
  ASSERT_TRUE(by(soon(), [&] { return found("notes") && found("report"); }));
  write_file(root() / "notes.md", "22");
  ASSERT_TRUE(by(soon(), [&] { return count("notes") == 2; }));
  for (const auto* name : {"notes.md", "notes.md", "Notes.md", "REPORT.PDF", "REPORT.PDF", "REPORT.PDF"}) {
    ASSERT_TRUE(open(drive() + name));
  }
  EXPECT_EQ(rows("notes", "runs_desc"), (std::vector<Row>{{drive() + "notes.md", 2, 2}, {drive() + "Notes.md", 1, 1}}));

  fs::remove(root() / "REPORT.PDF");
  ASSERT_TRUE(by(soon(), [&] { return !found("report"); }));
  write_file(root() / "report.pdf", "1");
  write_file(root() / "report-old.pdf", "22");
  ASSERT_TRUE(by(soon(), [&] { return count("report") == 2; }));
  ASSERT_TRUE(open(drive() + "report-old.pdf"));
  EXPECT_EQ(rows("report", "runs_desc"),
            (std::vector<Row>{{drive() + "report-old.pdf", 2, 1}, {drive() + "report.pdf", 1, 0}}));
}

// The volume unmounted and mounted again while the program runs: what was written to it
// meanwhile comes in, and it is followed again.
// The volume unmounted and mounted again while the program runs: while it is away nothing of it
// is offered or counted and the list shows it missing; what was written to it meanwhile comes
// in, and it is followed again.
TEST_F(Ext4DriveTest, AnUnmountAndMountKeepsTheDriveFollowed) {
  write_file(root() / "old" / "before.txt", "x");
  add_drive();
  ASSERT_EQ(::umount2(root_text().c_str(), 0), 0) << std::strerror(errno);
  mounted_ = false;
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
  EXPECT_TRUE(by(soon(), [&] { return count("before") == 0; }));
  EXPECT_TRUE(first_page("before").empty());
  const auto away = listed_drive();
  EXPECT_EQ(away.value("state", ""), "missing") << away.dump();
  EXPECT_EQ(away["needs_reindex"], false);  // its store is caught up when it is back
  // The empty folder left at the mount point is not the drive: "Remove missing files" is refused.
  const Reply verified = call("verify_folder", {{"id", folder_id_}});
  EXPECT_FALSE(verified.ok);
  EXPECT_EQ(verified.value, "Cannot access folder (existing index kept): " + drive());
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_TRUE(run("mount", {"-o", "loop", image_, elsewhere.string()}));
  write_file(elsewhere / "while_away.txt", "x");
  ASSERT_EQ(::umount2(elsewhere.c_str(), 0), 0);
  ASSERT_TRUE(run("mount", {"-o", "loop", image_, root_text()}));
  mounted_ = true;

  EXPECT_TRUE(by(soon(), [&] { return found("while_away"); }));
  write_file(root() / "old" / "after_mount.txt", "x");
  EXPECT_TRUE(by(soon(), [&] { return found("after_mount"); }));
  EXPECT_TRUE(found("before"));
}

// A registered drive whose volume is not mounted when the program starts: nothing of it is
// offered (no folder's catch-up of the empty mount point, no content rows), and once the volume
// is mounted its saved store is loaded, published (the page hears "index-ready") and followed,
// as at a start with the volume there.
TEST_F(Ext4DriveTest, ADriveMountedAfterTheStartIsTakenUpThen) {
  write_file(root() / "old" / "before.txt", "x");
  add_drive();
  restart(
      [&] {
        ASSERT_EQ(::umount2(root_text().c_str(), 0), 0) << std::strerror(errno);
        mounted_ = false;
      },
      /*wait_for_jobs=*/false);
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
  EXPECT_TRUE(by(soon(), [&] { return is_folder_missing(folder_id_); }));
  EXPECT_TRUE(first_page("before").empty());
  EXPECT_EQ(count("before"), 0);
  EXPECT_EQ(listed_drive().value("state", ""), "missing");
  shell_->clear();

  ASSERT_TRUE(run("mount", {"-o", "loop", image_, root_text()}));
  mounted_ = true;
  EXPECT_TRUE(by(soon(), [&] { return found("before"); }));
  EXPECT_EQ(first_page("before"), std::vector<std::string>{drive() + "old/before.txt"});
  EXPECT_TRUE(by(soon(), [&] { return !shell_->payloads("index-ready").empty(); }));
  EXPECT_EQ(shell_->payloads("index-ready").front(), nlohmann::json(folder_id_));
  write_file(root() / "old" / "after_mount.txt", "x");
  EXPECT_TRUE(by(soon(), [&] { return found("after_mount"); }));
  EXPECT_EQ(watcher_kind(), "fanotify 0");  // watched as a drive, not as the folder below it
  EXPECT_FALSE(listed_drive().contains("state"));
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents"), 0);
}

// A registered folder inside a drive is carved out of the drive's store; removed as the page
// removes it, its files (still on the disk, under the drive) stay found and are followed by the
// drive. Either order of adding: carved out when it was registered, or left out of the drive's
// scan and then out of its store's file (compacted away at a restart).
TEST_F(Ext4DriveTest, ANestedFolderRemovedFromTheDriveKeepsItsFilesFound) {
  for (int i = 0; i < 11; ++i) write_file(root() / "projects" / "inner" / fmt::format("plan-{:02}.txt", i), "x");
  for (const bool drive_first : {true, false}) {
    SCOPED_TRACE(drive_first ? "drive added first" : "folder added first, then a restart");
    for (const auto& row : call("list_folders").value) ASSERT_TRUE(call("remove_folder", {{"id", row["id"]}}).ok);
    runtime_->drain();
    const std::string nested = root_text() + "/projects";
    std::int64_t nested_id = -1;
    const auto add_nested = [&] {
      const Reply added = call("add_folder", {{"path", nested}});
      ASSERT_TRUE(added.ok) << added.value.dump();
      nested_id = added.value["folder_id"];
      runtime_->drain();
    };
    if (drive_first) {
      add_drive();
      add_nested();
    } else {
      add_nested();
      add_drive();
      restart([] {});
    }
    ASSERT_EQ(count("plan"), 11);
    ASSERT_TRUE(call("remove_folder", {{"id", nested_id}}).ok);
    EXPECT_EQ(count("plan"), 11);
    EXPECT_EQ(first_page("plan-07"), std::vector<std::string>{nested + "/inner/plan-07.txt"});
    EXPECT_EQ(listed_drive()["needs_reindex"], false);
    write_file(root() / "projects" / "inner" / "plan-later.txt", "x");
    EXPECT_TRUE(by(std::chrono::steady_clock::now() + std::chrono::seconds(10), [&] { return count("plan") == 12; }));
    std::filesystem::remove(root() / "projects" / "inner" / "plan-later.txt");
    EXPECT_TRUE(by(std::chrono::steady_clock::now() + std::chrono::seconds(10), [&] { return count("plan") == 11; }));
  }
}

// The start's comparison of a loaded store with the disk asks the drive-reading service for the
// listing where this process may not list the volume itself. A service busy with this user's
// other requests ("ERR busy") is asked again (after 1 s, then 2 s), and the comparison then runs:
// what was made while the program was closed is found.
TEST_F(Ext4DriveTest, TheStartComparisonAsksABusyServiceAgain) {
  write_file(root() / "old" / "before.txt", "x");
  add_drive();
  stop_watchers();  // closed: what happens now is seen only by the comparison
  write_file(root() / "old" / "while_closed.txt", "x");
  BusyService service(dir_.path() / "mft.sock", 2);
  ASSERT_TRUE(service.listening());
  service::ClientOptions client;
  client.socket_path = dir_.path() / "mft.sock";
  client.server_uid = ::geteuid();
  client.server_exe = fs::read_symlink("/proc/self/exe");
  service::set_client_options_for_testing(client);
  DiskSources disk = system_disk_sources();
  disk.can_scan_in_process = [](const std::string&) { return false; };
  JournalSources sources = system_journal_sources();
  sources.rescan = [disk](const std::string& root) { return rescan_volume(root, disk); };

  catch_up_loaded_store(*state_->db, folder_id_, drive(), sources);
  service::set_client_options_for_testing(std::nullopt);
  EXPECT_EQ(service.requests(), 3);
  EXPECT_EQ(first_page("while_closed"), std::vector<std::string>{drive() + "old/while_closed.txt"});
  EXPECT_EQ(first_page("before").size(), 1u);
}

// An NTFS image mounted through ntfs-3g: its volume has no change journal, so only the
// comparison with the disk tells what changed while the program was closed.
TEST_F(DriveFollowTest, NtfsWithoutJournalIsCaughtUpAfterARestart) {
  const std::string image = (dir_.path() / "ntfs.img").string();
  std::string error;
  ASSERT_TRUE(fixtures::make_ntfs_image(image, {}, error)) << error;
  {
    auto img = fixtures::NtfsImage::open(image, error);
    ASSERT_TRUE(img) << error;
    ASSERT_TRUE(img->mkdir("docs") && img->add_file("docs/report.txt", 12) && img->add_file("docs/leaves.txt", 3) &&
                img->close())
        << img->error();
  }
  auto mount = std::make_unique<volumes::testing::FuseMount>(image, root());
  if (!mount->mounted()) GTEST_SKIP() << "FUSE mount not available here: " << mount->reason();
  add_drive();
  EXPECT_FALSE(volumes::journal_position(drive()));
  EXPECT_EQ(first_page("report"), std::vector<std::string>{drive() + "docs/report.txt"});

  restart([&] {
    write_file(root() / "docs" / "while_closed.txt", "x");
    fs::remove(root() / "docs" / "leaves.txt");
  });
  EXPECT_EQ(first_page("while_closed"), std::vector<std::string>{drive() + "docs/while_closed.txt"});
  EXPECT_TRUE(first_page("leaves").empty());
  EXPECT_EQ(first_page("report").size(), 1u);
  stop_watchers();
  mount.reset();
}

// With hidden and system files hidden, what another system changed on an NTFS volume comes in
// from its change journal after the next start: its plain file is found, while a hidden file, a
// system file and a file in a hidden folder stay out, as the scan leaves them out.
TEST_F(DriveFollowTest, JournalChangesLeaveOutHiddenAndSystemFiles) {
  const Reply hide = call("set_excludes", {{"hiddenSystem", true},
                                           {"includeAll", false},
                                           {"folders", nlohmann::json::array()},
                                           {"patterns", nlohmann::json::array()}});
  ASSERT_TRUE(hide.ok) << hide.value.dump();
  const std::string image = (dir_.path() / "ntfs.img").string();
  constexpr std::uint64_t kJournalId = 0x5A17C0DEull;
  std::string error;
  ASSERT_TRUE(fixtures::make_ntfs_image(image, {}, error)) << error;
  {
    auto img = fixtures::NtfsImage::open(image, error);
    ASSERT_TRUE(img) << error;
    ASSERT_TRUE(img->mkdir("docs") && img->add_file("docs/report.txt", 12) && img->create_journal(kJournalId, 4096) &&
                img->close())
        << img->error();
  }
  auto mount = std::make_unique<volumes::testing::FuseMount>(image, root());
  if (!mount->mounted()) GTEST_SKIP() << "FUSE mount not available here: " << mount->reason();
  add_drive();
  ASSERT_TRUE(volumes::journal_position(drive()));

  std::int64_t journal_end = 0;
  restart([&] {
    mount.reset();
    auto img = fixtures::NtfsImage::open(image, error);
    ASSERT_TRUE(img) << error;
    using fixtures::ATTR_HIDDEN, fixtures::ATTR_SYSTEM;
    ASSERT_TRUE(img->open_journal() && img->add_file("docs/plain.txt", 5) &&
                img->add_file("docs/hidden.txt", 6, {}, ATTR_HIDDEN) &&
                img->add_file("docs/system.dat", 7, {}, ATTR_SYSTEM) && img->mkdir("secret", {}, ATTR_HIDDEN) &&
                img->add_file("secret/inside.txt", 8))
        << img->error();
    const struct {
      const char* path;
      const char* parent;
      std::uint32_t attributes;
    } created[] = {{"docs/plain.txt", "docs", 0x20},
                   {"docs/hidden.txt", "docs", 0x20 | ATTR_HIDDEN},
                   {"docs/system.dat", "docs", 0x20 | ATTR_SYSTEM},
                   {"secret", "", 0x10 | ATTR_HIDDEN},
                   {"secret/inside.txt", "secret", 0x20}};
    for (const auto& c : created) {
      const std::string path = c.path;
      const auto record = fixtures::UsnRecordSpec{2,
                                                  *img->reference(path),
                                                  *img->reference(c.parent),
                                                  volumes::usn::REASON_FILE_CREATE | volumes::usn::REASON_CLOSE,
                                                  c.attributes,
                                                  path.substr(path.rfind('/') + 1)};
      ASSERT_TRUE(img->append_usn_record(record)) << img->error();
    }
    journal_end = img->journal_end();
    ASSERT_TRUE(img->close()) << img->error();
    mount = std::make_unique<volumes::testing::FuseMount>(image, root());
    ASSERT_TRUE(mount->mounted()) << mount->reason();
  });
  // The update thread has read the journal to its end and applied what it says.
  ASSERT_TRUE(by(std::chrono::steady_clock::now() + std::chrono::seconds(20), [&] {
    const auto saved = db::saved_journal_position(*state_->db, folder_id_);
    return saved && saved->next_usn >= journal_end;
  }));
  EXPECT_EQ(first_page("plain"), std::vector<std::string>{drive() + "docs/plain.txt"});
  for (const auto* name : {"hidden.txt", "system.dat", "secret", "inside"})
    EXPECT_TRUE(first_page(name).empty()) << name;
  EXPECT_EQ(first_page("report").size(), 1u);
  stop_watchers();
  mount.reset();
}

}  // namespace
}  // namespace sorvik::indexer::test
