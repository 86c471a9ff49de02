// The indexing job with a NAS folder cache file: a network folder is indexed from a fresh
// listing (texts included) without walking it, an unchanged listing is skipped, rows missing
// from a listing go only when the NAS counted no error, and a local folder's file is ignored.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "indexer/folder_cache.h"
#include "indexer_fixture.h"

namespace sorvik::indexer::test {
namespace {

namespace fs = std::filesystem;

// A listing rooted at "/volume1/share" with these (relative path, text) entries.
std::string listing(std::uint64_t generated_at, std::string_view walk_errors,
                    const std::vector<std::pair<std::string, std::string>>& files) {
  // The root is the NAS's own path, not the test folder's, so a job has to map
  // "/volume1/share/a.txt" to root() / "a.txt" before the paths the tests expect can come out.
  nlohmann::json j = {{"version", 1}, {"generated_at", generated_at}, {"root", "/volume1/share"}};
  // The count is parsed as JSON text, so "3" becomes a number and "null" a JSON null, while an
  // empty string leaves the key out altogether.
  if (!walk_errors.empty()) j["walk_errors"] = nlohmann::json::parse(walk_errors);
  j["files"] = nlohmann::json::array();
  // Each entry is a positional array, not an object, so the order of the values matters. The size
  // is the text's byte count: "cached alpha" gives 12.
  for (const auto& [rel, text] : files) j["files"].push_back({"/volume1/share/" + rel, text.size(), 1'700'000'000, 0, text});
  return j.dump();
}

class CacheRoadTest : public IndexerTest {
 protected:
  // Needs at least one progress event since the last clear(), because back() on an empty vector is
  // undefined.
  nlohmann::json last_progress() { return shell_->payloads("indexing-progress").back(); }
  std::int64_t rows() { return q_int("SELECT COUNT(*) FROM documents"); }
};

TEST_F(CacheRoadTest, ANetworkFolderIsIndexedFromItsFreshListingAndAnUnchangedOneIsSkipped) {
  ScopedNetworkFolder share(root_text());
  // On the disk but not in the listing: a walk would add it and break the count of 2 rows below.
  write_file(root() / "only-on-disk.txt", "never walked");
  write_file(root() / std::string(CACHE_FILE_JSON),
             listing(42, "0", {{"a.txt", "cached alpha"}, {"docs/b.txt", "cached beta"}}));
  const auto id = register_folder(root_text());

  run_job(id, root_text());
  EXPECT_EQ(content_hits("cached"),
            (std::vector<std::string>{(root() / "a.txt").string(), (root() / "docs/b.txt").string()}));
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(shell_->payloads("folder-cache-status"),
            (std::vector<nlohmann::json>{{{"file_count", 2}, {"folder_id", id}, {"generated_at", 42}, {"status", "hit"}}}));
  EXPECT_EQ(shell_->payloads("indexing-progress").at(1)["current"], "Using NAS cache (2 files)");
  EXPECT_EQ(q_int(fmt::format("SELECT last_cache_ts FROM folders WHERE id = {}", id)), 42);

  // Drops the first run's events, so that the checks below see the second run's only. The listing
  // still carries 42, the value just stored in last_cache_ts.
  shell_->clear();
  const auto written = q_int("SELECT MAX(indexed_at) FROM documents");
  run_job(id, root_text());
  EXPECT_EQ(last_progress()["current"], "Cache unchanged — skipped reindexing");
  EXPECT_EQ(last_progress()["scanned"], 2);
  EXPECT_EQ(last_progress()["indexed"], 2);
  EXPECT_EQ(q_int("SELECT MAX(indexed_at) FROM documents"), written);

  // Without a usable listing the share is walked, and the page hears "miss".
  fs::remove(root() / std::string(CACHE_FILE_JSON));
  shell_->clear();
  run_job(id, root_text());
  EXPECT_EQ(shell_->payloads("folder-cache-status").at(0)["status"], "miss");
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents WHERE path LIKE '%only-on-disk.txt'"), 1);
}

TEST_F(CacheRoadTest, ALocalFolderIsWalkedWhateverCacheFileItHolds) {
  write_file(root() / "real.txt", "real words");
  // planted.txt exists only in the listing, so a hit for its text could come from nowhere else.
  write_file(root() / std::string(CACHE_FILE_JSON), listing(7, "0", {{"planted.txt", "planted words"}}));
  const auto id = register_folder(root_text());
  run_job(id, root_text());
  EXPECT_EQ(content_hits("real"), std::vector<std::string>{(root() / "real.txt").string()});
  EXPECT_TRUE(content_hits("planted").empty());
  // A local folder reports neither "hit" nor "miss".
  EXPECT_TRUE(shell_->payloads("folder-cache-status").empty());
}

TEST_F(CacheRoadTest, RowsMissingFromAListingGoOnlyWhenTheNasCountedNoError) {
  struct Case {
    const char* name;
    const char* walk_errors;  // "" = absent
    bool force;
    std::int64_t rows_after;
  };
  // The second listing names 1 of 4 rows, below half, so an unforced run keeps all 4. Forcing
  // lifts that limit and leaves 1, but only with a count of exactly 0 here; 3, null and an absent
  // count each keep 4.
  const Case cases[] = {
      {"no errors, but fewer than half the rows", "0", false, 4},
      {"no errors, forced", "0", true, 1},
      {"errors counted", "3", true, 4},
      {"errors not counted", "null", true, 4},
      {"no count at all", "", true, 4},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case has its own folder in one shared database, hence the row counts filtered by
    // folder_id.
    const fs::path folder = dir_.path() / fmt::format("share{}", n++);
    ScopedNetworkFolder share(folder.string());
    const auto id = register_folder(folder.string());
    write_file(folder / std::string(CACHE_FILE_JSON),
               listing(1, "0", {{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}, {"d.txt", "d"}}));
    run_job(id, folder.string());
    ASSERT_EQ(q_int(fmt::format("SELECT COUNT(*) FROM documents WHERE folder_id = {}", id)), 4);
    // The newer stamp, 2 after 1, keeps this listing from passing as unchanged; a skipped run
    // would also leave 4 rows and prove nothing.
    write_file(folder / std::string(CACHE_FILE_JSON), listing(2, tc.walk_errors, {{"a.txt", "a"}}));
    run_job(id, folder.string(), tc.force);
    EXPECT_EQ(q_int(fmt::format("SELECT COUNT(*) FROM documents WHERE folder_id = {}", id)), tc.rows_after);
  }
}

}  // namespace
}  // namespace sorvik::indexer::test
