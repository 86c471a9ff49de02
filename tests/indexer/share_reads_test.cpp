// Documents read from a share that stops answering while they are read, entered where the page
// enters (add_folder, reindex_folder, search, preview_file) on a real sshfs mount whose sftp
// server is stopped: a job whose share stops in the middle of a batch ends in seconds with the
// share's files as errors (their stored text kept) and the local files indexed; a preview of a
// file on the stopped share, directly and through a link into it, says that the network folder
// does not answer instead of waiting out its own deadline.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "command_fixture.h"
#include "extract/worker_pool.h"
#include "platform/bounded_io/bounded_io.h"
#include "support/crafted_pdf.h"
#include "support/stalled_mount.h"

namespace sorvik::indexer::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sorvik::testing::crafted_pdf;
using sorvik::testing::StalledMount;

// Polls `done` every millisecond for up to `limit`.
bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class ShareReadsTest : public CommandTest {
 protected:
  void TearDown() override {
    CommandTest::TearDown();
    bounded_io::forget_stalls();
  }
  std::size_t found(const std::string& word) {
    Reply r = call("search", {{"args", {{"query", word}, {"mode", "body"}, {"limit", 500}}}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.ok ? r.value.size() : 0;
  }
  // The last "indexing-progress" that ended a job; null while none has.
  nlohmann::json last_job_end() const {
    const auto events = shell_->payloads("indexing-progress");
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if ((*it)["done"] == true) return *it;
    }
    return {};
  }
  std::int64_t folder_id(const fs::path& path) {
    return q_int(fmt::format("SELECT id FROM folders WHERE path = '{}'", path.string()));
  }
};

// A local folder with a share mounted inside it, whose files all changed since the last job. The
// share stops once a worker has taken one of them: that worker is given up (the share does not
// answer), the share's other files are left at once, and the job ends long before the 120 s a
// stalled read was given, with those files as errors named by the share, their stored text kept,
// and the local files indexed.
TEST_F(ShareReadsTest, AShareThatStopsInTheMiddleOfABatchCostsItsFilesNotTheJob) {
  constexpr int kOnShare = 40;
  const fs::path remote = dir_.path() / "remote";
  const fs::path mnt = root() / "mnt";
  fs::create_directories(mnt);
  fs::create_directories(remote);
  for (int i = 0; i < 5; ++i) write_file(root() / fmt::format("local-{}.txt", i), "quokka facts");
  // Each keeps a worker busy for a moment, so the batch is under way when the share stops.
  for (int i = 0; i < kOnShare; ++i)
    write_file(remote / fmt::format("doc-{:02}.pdf", i), crafted_pdf("wombat", 400, 24));
  StalledMount share(remote, mnt, dir_.path() / "sshfs.log");
  if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();

  Reply added = call("add_folder", {{"path", root_text()}});
  ASSERT_TRUE(added.ok) << added.value.dump();
  runtime_->drain();
  ASSERT_EQ(found("wombat"), static_cast<std::size_t>(kOnShare));
  ASSERT_EQ(found("quokka"), 5u);

  // New text everywhere, and a later modification time the job sees as a change.
  for (int i = 0; i < kOnShare; ++i) {
    const fs::path doc = remote / fmt::format("doc-{:02}.pdf", i);
    write_file(doc, crafted_pdf("dingo", 400, 24));
    fs::last_write_time(doc, fs::last_write_time(doc) + 10s);
  }
  for (int i = 0; i < 5; ++i) write_file(root() / fmt::format("later-{}.txt", i), "numbat facts");
  shell_->clear();
  Reply reindexed = call("reindex_folder", {{"id", folder_id(root())}});
  ASSERT_TRUE(reindexed.ok) << reindexed.value.dump();
  ASSERT_TRUE(within(120s, [&] {
    for (int i = 0; i < kOnShare; ++i) {
      if (extract::worker_on(mnt / fmt::format("doc-{:02}.pdf", i))) return true;
    }
    return false;
  }));
  share.stall();
  const auto stalled_at = Clock::now();
  // Only a job that waited out a stalled read's 120 s runs past this.
  EXPECT_TRUE(within(100s, [&] { return !last_job_end().is_null(); }))
      << "the job still runs " << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - stalled_at).count()
      << " s after the share stopped";
  runtime_->drain();

  const nlohmann::json end = last_job_end();
  EXPECT_NE(end.value("error", "").find("The network folder does not answer: " + mnt.string()), std::string::npos)
      << end.dump();
  EXPECT_GE(end["errors"].get<int>(), 1) << end.dump();
  EXPECT_EQ(found("numbat"), 5u);
  EXPECT_EQ(found("quokka"), 5u);
  // Each file of the share has its new text (read before the share stopped) or its stored one:
  // none was stored without text.
  EXPECT_EQ(found("wombat") + found("dingo"), static_cast<std::size_t>(kOnShare));
  EXPECT_GE(found("wombat"), 1u);
}

// A file of a share whose details still answer from sshfs's cache while its content does not: its
// preview says that the network folder does not answer (within the bound of a data call there:
// waiting out the preview's own deadline would give the failure notice), and the page is told to
// ask again. A plain-text file read directly, and a document through a link into the share; each
// on a share of its own, since a share found silent is not asked again for a while.
TEST_F(ShareReadsTest, APreviewOfAFileOnAStoppedShareSaysTheShareDoesNotAnswer) {
  struct Case {
    std::string name;
    bool through_link;
  };
  const Case cases[] = {{"a.txt", false}, {"b.pdf", true}};
  int n = 0;
  for (const auto& c : cases) {
    const fs::path from = dir_.path() / fmt::format("remote-{}", n);
    const fs::path mnt = dir_.path() / fmt::format("mnt-{}", n);
    const fs::path link = root() / fmt::format("shared-{}", n);
    ++n;
    fs::create_directories(mnt);
    write_file(from / "a.txt", "hello wombat");
    write_file(from / "b.pdf", crafted_pdf("wombat", 2, 4));
    StalledMount share(from, mnt, dir_.path() / "sshfs.log", {.subtype = "", .cache_details = true, .more = {}});
    if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
    fs::create_symlink(mnt, link);
    const fs::path folder = c.through_link ? link : mnt;
    Reply added = call("add_folder", {{"path", folder.string()}});
    ASSERT_TRUE(added.ok) << added.value.dump();
    runtime_->drain();
    const std::string path = (folder / c.name).string();
    // Its details are fresh in the cache when the share stops.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    share.stall();

    Reply shown = call("preview_file", {{"path", path}});
    ASSERT_TRUE(shown.ok) << shown.value.dump();
    EXPECT_EQ(shown.value["content"], "The network folder does not answer: " + path) << shown.value.dump();
    EXPECT_EQ(shown.value["retry"], true) << path;
  }
}

}  // namespace
}  // namespace sorvik::indexer::test
