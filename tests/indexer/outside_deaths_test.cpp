// A document whose extraction worker is killed from outside every time it takes it (as the
// kernel's out-of-memory killer would), entered where the page enters (add_folder,
// reindex_folder, search) and through the start-up of the folder on a database opened again:
// after a few such deaths in a row it is no longer sent to a worker until the file changes,
// keeps its stored text, and the log says so once; a change gives it its tries again.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "command_fixture.h"
#include "extract/worker_pool.h"
#include "indexer/outside_deaths.h"
#include "indexer/startup_job.h"
#include "support/crafted_pdf.h"

namespace sorvik::indexer::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sorvik::testing::crafted_pdf;

// Kills every worker that takes `path` (once each), counting them, until it is destroyed.
class Killer {
 public:
  explicit Killer(fs::path path)
      : path_(std::move(path)), thread_([this] {
          pid_t last = 0;
          while (!stop_.load()) {
            const auto pid = extract::worker_on(path_);
            if (pid && *pid != last && ::kill(*pid, SIGKILL) == 0) {
              last = *pid;
              ++kills_;
            }
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~Killer() {
    stop_ = true;
    thread_.join();
  }
  Killer(const Killer&) = delete;
  Killer& operator=(const Killer&) = delete;
  int kills() const { return kills_.load(); }

 private:
  fs::path path_;
  std::atomic<bool> stop_{false};
  std::atomic<int> kills_{0};
  std::thread thread_;
};

class OutsideDeathsTest : public CommandTest {
 protected:
  std::size_t found(const std::string& word) {
    Reply r = call("search", {{"args", {{"query", word}, {"mode", "body"}, {"limit", 500}}}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.ok ? r.value.size() : 0;
  }
  std::int64_t folder_id() { return q_int("SELECT id FROM folders"); }
  void reindex() {
    Reply r = call("reindex_folder", {{"id", folder_id()}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    runtime_->drain();
  }
  // The program closed and started again: the database opened anew, and the folder's start-up
  // (its catch-up with the disk) run as a start runs it.
  void restart() {
    const std::int64_t id = folder_id();
    state_->db.reset();
    auto opened = db::Db::open(dir_ / "sorvik.db");
    ASSERT_TRUE(opened) << opened.error().text();
    state_->db = *opened;
    load_name_index_job(ctx_, id, root_text(), state_->db, state_->watchers, NamesLoadingTicket());
    runtime_->drain();
  }
  // Only the jobs and the start read the document: no watcher reads the changes by itself.
  void without_watcher() {
    state_->watchers->remove(folder_id());
    ASSERT_TRUE(wait_until([] { return watcher::live_applying_threads() == 0; }));
  }
};

TEST_F(OutsideDeathsTest, ADocumentWhoseWorkerIsAlwaysKilledWaitsUntilItChanges) {
  const fs::path doc = root() / "report.pdf";
  write_file(doc, crafted_pdf("wombat", 2, 4));
  write_file(root() / "note.txt", "quokka facts");
  Reply added = call("add_folder", {{"path", root_text()}});
  ASSERT_TRUE(added.ok) << added.value.dump();
  runtime_->drain();
  ASSERT_EQ(found("wombat"), 1u);
  without_watcher();

  // A new version, whose every worker is killed: each job tries it until the count is reached.
  write_file(doc, crafted_pdf("dingo", 4000, 24));
  ::testing::internal::CaptureStderr();
  std::string err;
  {
    Killer killer(doc);
    for (int job = 0; job < 3; ++job) reindex();
    EXPECT_EQ(killer.kills(), OUTSIDE_DEATHS_LIMIT);
    EXPECT_EQ(found("wombat"), 1u);  // the stored text stays
    EXPECT_EQ(found("dingo"), 0u);

    // Held across a start too: nothing sends it to a worker, and the line is not written again.
    restart();
    without_watcher();
    reindex();
    EXPECT_EQ(killer.kills(), OUTSIDE_DEATHS_LIMIT);
    EXPECT_EQ(found("wombat"), 1u);
    EXPECT_EQ(found("quokka"), 1u);
    err = ::testing::internal::GetCapturedStderr();
  }
  const std::string line = fmt::format("[index] folder_id={} {}: its reader was ended from outside {} times in a row",
                                       folder_id(), doc.string(), OUTSIDE_DEATHS_LIMIT);
  const auto at = err.find(line);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "written more than once:\n" << err;

  // Changed, it is read again.
  write_file(doc, crafted_pdf("numbat", 2, 4));
  reindex();
  EXPECT_EQ(found("numbat"), 1u);
  EXPECT_EQ(found("wombat"), 0u);
}

}  // namespace
}  // namespace sorvik::indexer::test
