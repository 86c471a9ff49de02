// Drives added where the user adds them: a loop-mounted ext4 volume and an NTFS image mounted
// through ntfs-3g, given to the "add_folder" command with the very JSON the page sends, in the
// spellings a user, the folder picker and the drive offer use. Each becomes a drive (its drive
// form registered, a name store under names/ in the data folder, no content rows), answers the
// page's "search", and follows a create, rename and delete within 2 seconds. Also: a database
// that holds a mount point in folder form moves it to the drive road at start.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "app/startup_tasks.h"
#include "core/command_request.h"
#include "db/folders.h"
#include "indexer/folder_commands.h"
#include "indexer/names_collector.h"
#include "indexer/startup_job.h"
#include "indexer_fixture.h"
#include "mounted_volume.h"
#include "names/db_link.h"
#include "names/registry.h"
#include "names/store_file.h"
#include "ntfs_fixture/ntfs_image.h"
#include "platform/mounts/mounts.h"
#include "platform/spawn/spawn.h"
#include "volumes/image_fixture.h"

namespace sorvik::indexer::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Polls every 20 ms until `done` holds or 2 seconds have passed; its last answer.
bool within_2s(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The same with the margin of a loaded machine, for what a watcher follows while a job runs.
bool within_a_minute(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class DriveAddTest : public DriveTest {
 protected:
  // A command dispatched as the shell dispatches the page's request; waits for its task (and
  // for the jobs it started). The reply, or a failure's text prefixed with "error: ".
  OJson call(const std::string& name, const std::string& json_args) {
    auto reply = std::make_shared<std::pair<bool, OJson>>();
    CommandRequest req{name, Json::parse(json_args), [reply](bool ok, OJson v) { *reply = {ok, std::move(v)}; }};
    EXPECT_TRUE(command_dispatcher(ctx_, std::move(req))) << name;
    runtime_->drain();
    if (!reply->first) return OJson("error: " + reply->second.dump());
    return reply->second;
  }

  // The same without waiting for the jobs it starts: its reply only.
  OJson answer(const std::string& name, const std::string& json_args) {
    auto promise = std::make_shared<std::promise<std::pair<bool, OJson>>>();
    auto reply = promise->get_future();
    CommandRequest req{name, Json::parse(json_args), [promise](bool ok, OJson v) {
                         promise->set_value({ok, std::move(v)});
                       }};
    EXPECT_TRUE(command_dispatcher(ctx_, std::move(req))) << name;
    auto [ok, value] = reply.get();
    if (!ok) return OJson("error: " + value.dump());
    return value;
  }

  // The paths the page's search request finds for a name.
  std::vector<std::string> search(const std::string& name) {
    const auto hits = answer("search", fmt::format(R"({{"args":{{"query":"{}","sort":"relevance","mode":"all",)"
                                                   R"("folder_id":null,"limit":100}}}})",
                                                   name));
    std::vector<std::string> out;
    if (!hits.is_array()) return out;
    for (const auto& h : hits) out.push_back(h["path"].get<std::string>());
    return out;
  }
  // The files the page finds for a query, sorted, when the page's count agrees with them; a file
  // found twice is there twice.
  std::vector<std::string> found_once(const std::string& query) {
    auto paths = search(query);
    std::sort(paths.begin(), paths.end());
    const auto count = answer("search_count", Json{{"args", {{"query", query}}}}.dump());
    EXPECT_EQ(count, OJson(paths.size())) << query;
    return paths;
  }
  bool found(const std::string& name) { return !search(name).empty(); }
};

struct AddCase {
  Volume volume;
  bool trailing_separator;  // "/mnt/x/" as the drive offer sends it; else "/mnt/x" as the picker does
};

class AddedDrive : public DriveAddTest, public ::testing::WithParamInterface<AddCase> {};

TEST_P(AddedDrive, BecomesANameStoreDriveThatFollowsChanges) {
  const AddCase c = GetParam();
  if (!mount(c.volume)) GTEST_SKIP() << volume_->reason();
  write_file(root() / "old" / "before.txt", "x");
  const std::string drive = root_text() + "/";
  const std::string typed = c.trailing_separator ? drive : root_text();

  const auto report = call("add_folder", Json{{"path", typed}}.dump());
  ASSERT_TRUE(report.is_object()) << report.dump();
  const std::int64_t id = report["folder_id"].get<std::int64_t>();

  // One drive, in its drive form, in whichever spelling it was added.
  const auto listed = call("list_folders", "{}");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["path"], drive);
  EXPECT_EQ(call("add_folder", Json{{"path", root_text() + "/./"}}.dump())["folder_id"], id);
  EXPECT_EQ(call("list_folders", "{}").size(), 1u);

  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "names" / fmt::format("{}.names", id)));
  EXPECT_TRUE(names::name_index_by_folder(id));
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents"), 0);  // nothing went the content road
  EXPECT_EQ(search("before"), std::vector<std::string>{drive + "old/before.txt"});

  write_file(root() / "fresh.txt", "x");
  EXPECT_TRUE(within_2s([&] { return found("fresh"); }));
  fs::rename(root() / "fresh.txt", root() / "moved.txt");
  EXPECT_TRUE(within_2s([&] { return found("moved") && !found("fresh"); }));
  fs::remove(root() / "moved.txt");
  EXPECT_TRUE(within_2s([&] { return !found("moved"); }));
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents"), 0);
}

INSTANTIATE_TEST_SUITE_P(Volumes, AddedDrive,
                         ::testing::Values(AddCase{Volume::Ext4, false}, AddCase{Volume::Ext4, true},
                                           AddCase{Volume::Ntfs, false}, AddCase{Volume::Ntfs, true}));

// A folder below a mount point, and a folder that is no mount point however it is spelled, stay
// folders: registered without the "/", indexed by content.
TEST_F(DriveAddTest, FoldersBelowAMountPointStayFolders) {
  if (!mount(Volume::Ext4)) GTEST_SKIP() << volume_->reason();
  write_file(root() / "sub" / "note.txt", "hello drive");
  for (const std::string& typed : {root_text() + "/sub/", root_text() + "/sub/."}) {
    const auto report = call("add_folder", Json{{"path", typed}}.dump());
    ASSERT_TRUE(report.is_object()) << report.dump();
  }
  const auto listed = call("list_folders", "{}");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["path"], root_text() + "/sub");
  EXPECT_EQ(content_hits("hello"), std::vector<std::string>{root_text() + "/sub/note.txt"});
  for (const std::string& below : {root_text() + "/sub", root_text() + "/sub/", root_text() + "/sub/.."}) {
    EXPECT_EQ(mounts::drive_form(below), below.ends_with("..") ? std::optional(root_text() + "/") : std::nullopt)
        << below;
  }
  EXPECT_FALSE(mounts::drive_form(dir_.path().string() + "/"));  // a folder of "/" holding the mount point
  EXPECT_FALSE(mounts::drive_form("/proc"));                     // a pseudo file system
  EXPECT_FALSE(mounts::drive_form("docs/"));                     // relative
}

// A database from before drives were registered in their drive form holds the mount point as a
// folder ("/mnt/x"), indexed by content. At the next start it becomes the drive: the same folder
// id in the drive form, a name store built for it, and its content rows purged.
TEST_F(DriveAddTest, AMountPointInFolderFormMovesToTheDriveRoadAtStart) {
  if (!mount(Volume::Ext4)) GTEST_SKIP() << volume_->reason();
  write_file(root() / "report.txt", "quarterly figures");
  const auto id = register_folder(root_text());
  run_job(id, root_text());  // what older versions did: the content road
  ASSERT_EQ(content_hits("quarterly"), std::vector<std::string>{root_text() + "/report.txt"});
  ASSERT_FALSE(names::name_index_by_folder(id));

  folder_setup(ctx_, state_->db, state_->watchers, NamesLoadingTicket::raise());
  runtime_->drain();  // the start-up job of the folder and the indexing job it queued
  EXPECT_EQ(db::folder_path_by_id(*state_->db, id), root_text() + "/");
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "names" / fmt::format("{}.names", id)));
  EXPECT_TRUE(wait_until([&] { return q_int("SELECT COUNT(*) FROM documents") == 0; }));
  EXPECT_TRUE(content_hits("quarterly").empty());
  EXPECT_EQ(search("report"), std::vector<std::string>{root_text() + "/report.txt"});
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM folders"), 1);
}

// Holds an indexing job of one folder at its first progress event (before it has walked the
// folder), with `after_walk` at its first event of the indexing phase too (walked, nothing
// written yet), and at its final one (after it has written its rows), each until the test lets
// it go on. The hold sits in the shell the job reports its progress to.
class JobHold {
 public:
  enum Stop { None, Started, Walked, Written };

  JobHold(RecordingShell& shell, std::int64_t other_than, bool after_walk = false) : shell_(shell) {
    shell_.on_emit = [this, other_than, after_walk](const nlohmann::json& p) {
      if (!p.contains("phase") || p.value("folder_id", other_than) == other_than) return;
      std::unique_lock lock(mu_);
      Stop stop = None;
      if (p.value("done", false)) {
        stop = Written;
      } else if (reached_ == None) {
        stop = Started;
      } else if (after_walk && reached_ == Started && p.value("phase", "") == "indexing") {
        stop = Walked;
      }
      if (stop == None) return;
      reached_ = stop;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_ >= stop; });
    };
  }
  ~JobHold() {
    release(Written);
    shell_.on_emit = nullptr;
  }
  // Waits (with the margin of a busy machine) until the job stands at the stop.
  bool reached(Stop stop) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return reached_ >= stop; });
  }
  void release(Stop stop) {
    std::lock_guard lock(mu_);
    released_ = std::max(released_, stop);
    cv_.notify_all();
  }

 private:
  RecordingShell& shell_;
  std::mutex mu_;  // guards reached_ and released_
  std::condition_variable cv_;
  Stop reached_ = None;
  Stop released_ = None;
};

// A folder added inside a registered drive keeps its files found, each once, all along: through
// the drive's store while its first job runs (nothing of it written yet, then all of it written),
// and through its own rows once the job has ended (the store no longer holds them).
TEST_F(DriveAddTest, FilesOfAFolderAddedInsideADriveStayFoundOnceEach) {
  if (!mount(Volume::Ext4)) GTEST_SKIP() << volume_->reason();
  std::vector<std::string> plans;
  for (int i = 0; i < 11; ++i) {
    write_file(root() / "projects" / fmt::format("plan-{:02}.txt", i), "quarterly budget");
    plans.push_back(root_text() + fmt::format("/projects/plan-{:02}.txt", i));
  }
  const auto drive = call("add_folder", Json{{"path", root_text()}}.dump());
  ASSERT_TRUE(drive.is_object()) << drive.dump();
  ASSERT_EQ(found_once("plan"), plans);

  JobHold hold(*shell_, drive["folder_id"].get<std::int64_t>());
  const auto added = answer("add_folder", Json{{"path", root_text() + "/projects"}}.dump());
  ASSERT_TRUE(added.is_object()) << added.dump();
  const std::int64_t nested = added["folder_id"];

  ASSERT_TRUE(hold.reached(JobHold::Started));
  EXPECT_EQ(is_indexing(), nested);
  EXPECT_EQ(found_once("plan"), plans) << "before the job wrote anything";
  hold.release(JobHold::Started);

  ASSERT_TRUE(hold.reached(JobHold::Written));
  EXPECT_EQ(is_indexing(), nested);
  EXPECT_GE(q_int(fmt::format("SELECT COUNT(*) FROM documents WHERE folder_id = {}", nested)), 11);
  EXPECT_EQ(found_once("plan"), plans) << "with the job's rows written";
  hold.release(JobHold::Written);

  runtime_->drain();
  EXPECT_EQ(found_once("plan"), plans) << "after the job";
  EXPECT_EQ(found_once("quarterly"), plans) << "the folder's text is searched";
  EXPECT_FALSE(names::is_indexed_file(plans.front())) << "the drive's store still holds the folder";
}

// Files of a folder added inside a registered drive that are deleted while its first job runs
// stay gone after it: one deleted after the walk saw it and before the job wrote its row (the
// deletion followed at once: the drive's store, still answering for the folder, no longer finds
// it), and one deleted after its row was written.
TEST_F(DriveAddTest, FilesDeletedWhileTheFirstJobOfAFolderInsideADriveRunsStayGone) {
  if (!mount(Volume::Ext4)) GTEST_SKIP() << volume_->reason();
  std::vector<std::string> plans;
  for (int i = 0; i < 11; ++i) {
    write_file(root() / "projects" / fmt::format("plan-{:02}.txt", i), "quarterly budget");
    plans.push_back(root_text() + fmt::format("/projects/plan-{:02}.txt", i));
  }
  const auto drive = call("add_folder", Json{{"path", root_text()}}.dump());
  ASSERT_TRUE(drive.is_object()) << drive.dump();
  ASSERT_EQ(found_once("plan"), plans);

  JobHold hold(*shell_, drive["folder_id"].get<std::int64_t>(), /*after_walk=*/true);
  const auto added = answer("add_folder", Json{{"path", root_text() + "/projects"}}.dump());
  ASSERT_TRUE(added.is_object()) << added.dump();
  const std::int64_t nested = added["folder_id"];
  hold.release(JobHold::Started);

  ASSERT_TRUE(hold.reached(JobHold::Walked));
  const std::string walked_then_deleted = plans[3];
  fs::remove(walked_then_deleted);
  const auto without = [&](std::vector<std::string> paths, const std::vector<std::string>& gone) {
    std::erase_if(paths, [&](const std::string& p) { return std::find(gone.begin(), gone.end(), p) != gone.end(); });
    return paths;
  };
  ASSERT_TRUE(within_a_minute([&] {
    auto found = search("plan");
    std::sort(found.begin(), found.end());
    return found == without(plans, {walked_then_deleted});
  }))
      << "the deletion was not followed while the job stood after its walk";
  hold.release(JobHold::Walked);

  ASSERT_TRUE(hold.reached(JobHold::Written));
  ASSERT_GE(q_int(fmt::format("SELECT COUNT(*) FROM documents WHERE folder_id = {}", nested)), 10);
  const std::string written_then_deleted = plans[5];
  fs::remove(written_then_deleted);
  const auto rows_of = [&](const std::string& path) {
    return q_int(fmt::format("SELECT COUNT(*) FROM documents WHERE path = '{}'", path));
  };
  ASSERT_TRUE(within_a_minute([&] { return rows_of(written_then_deleted) == 0; }));
  hold.release(JobHold::Written);
  runtime_->drain();

  const auto left = without(plans, {walked_then_deleted, written_then_deleted});
  EXPECT_EQ(found_once("plan"), left) << "after the job";
  EXPECT_EQ(found_once("quarterly"), left) << "the folder's text";
  EXPECT_EQ(rows_of(walked_then_deleted), 0);
  EXPECT_FALSE(names::is_indexed_file(walked_then_deleted));
}

// Both spellings registered by an older version: one drive is left, holding the folder-form
// row's content rows until its store purges them.
TEST_F(DriveAddTest, BothFormsOfOneMountPointBecomeOneDrive) {
  if (!mount(Volume::Ext4)) GTEST_SKIP() << volume_->reason();
  write_file(root() / "report.txt", "quarterly figures");
  const auto folder_form = register_folder(root_text());
  run_job(folder_form, root_text());
  const auto rows = q_int(fmt::format("SELECT COUNT(*) FROM documents WHERE folder_id = {}", folder_form));
  ASSERT_GT(rows, 0);
  const auto drive_form = register_folder(root_text() + "/");
  EXPECT_EQ(move_mount_points_to_drive_form(*state_->db), 1u);
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM folders"), 1);
  EXPECT_EQ(db::folder_path_by_id(*state_->db, drive_form), root_text() + "/");
  EXPECT_EQ(q_int(fmt::format("SELECT COUNT(*) FROM documents WHERE folder_id = {}", drive_form)), rows);
  EXPECT_EQ(move_mount_points_to_drive_form(*state_->db), 0u);  // nothing left to move
}

}  // namespace
}  // namespace sorvik::indexer::test
