// A real content database in a temporary folder, seeded with documents, open counts and
// registered folders, for the tests of the content query and the search commands.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/documents.h"
#include "db/folders.h"
#include "search/types.h"
#include "support/testing.h"

namespace sorvik::search::testing {

// Gives a test its own database and short ways to fill and read it. A test first makes a folder,
// then adds Doc rows under the id it got, and looks up document ids by path afterwards. Setup
// steps that fail throw, which ends the test at once, while the lookups return 0 or -1 instead.
struct Doc {
  std::string path;
  std::string content;
  std::int64_t mtime = 1'700'000'000;
  std::int64_t size = 10;
  bool is_dir = false;
  std::int64_t ctime = 0;  // 0: the same as mtime
};

class SeededDb {
 public:
  SeededDb() {
    auto opened = db::Db::open(dir_ / "sorvik.db");
    if (!opened) throw std::runtime_error(opened.error().text());
    db_ = std::move(*opened);
  }

  db::Db& db() { return *db_; }
  // For commands that take shared ownership of the database; db() serves those that take a
  // reference.
  const std::shared_ptr<db::Db>& shared() { return db_; }

  std::int64_t folder(const std::string& path) {
    auto id = db::insert_folder(*db_, path);
    if (!id) throw std::runtime_error(id.error().text());
    return *id;
  }

  // Writes the documents of a folder; the title is the file name, the extension its suffix.
  void add(std::int64_t folder_id, const std::vector<Doc>& docs) {
    std::vector<db::DocEntry> entries;
    for (const auto& d : docs) {
      db::DocEntry e;
      e.path = d.path;
      const auto slash = d.path.rfind('/');
      e.title = d.path.substr(slash + 1);
      const auto dot = e.title.rfind('.');
      // "a.tar.gz" gives "gz"; a leading dot alone, as in ".profile", gives no extension, nor does
      // a folder named "v1.2".
      if (!d.is_dir && dot != std::string::npos && dot > 0) e.ext = e.title.substr(dot + 1);
      e.content = d.content;
      e.has_content = !d.content.empty();
      e.mtime = d.mtime;
      e.ctime = d.ctime ? d.ctime : d.mtime;
      e.size = d.is_dir ? 0 : d.size;
      e.is_dir = d.is_dir;
      entries.push_back(std::move(e));
    }
    auto r = db::write_document_batch(*db_, folder_id, entries);
    if (!r) throw std::runtime_error(r.error().text());
  }

  void opened(const std::string& path, std::int64_t count) {
    // The writer is declared before the statement, so the statement is destroyed first.
    auto w = db_->writer();
    auto st = w->prepare("INSERT OR REPLACE INTO run_history(path, count, last_run) VALUES (?1, ?2, 0)");
    if (!st) throw std::runtime_error(st.error().text());
    st->bind(1, path).bind(2, count);
    if (auto r = st->run(); !r) throw std::runtime_error(r.error().text());
  }

  std::int64_t id_of(const std::string& path) {
    auto w = db_->writer();
    auto st = w->prepare("SELECT id FROM documents WHERE path = ?1");
    st->bind(1, path);
    auto row = st->step();
    // Gives 0 both when the step fails and when no row has this path.
    return row && *row ? st->column_int(0) : 0;
  }

  std::int64_t document_count() {
    auto w = db_->writer();
    auto n = w->query_int("SELECT COUNT(*) FROM documents");
    return n ? *n : -1;
  }

 private:
  // Declared before db_, so the fixture lets go of the database before the folder is removed.
  sorvik::testing::TempDir dir_;
  std::shared_ptr<db::Db> db_;
};

inline SearchQuery make_query(std::string text, std::string sort = "relevance", std::uint64_t limit = 100,
                              std::uint64_t offset = 0) {
  SearchQuery q;
  q.query = std::move(text);
  // SearchQuery holds a parsed sort key, whereas the commands' SearchArgs keep the sort as text.
  q.sort = query::sort_key_of(sort);
  q.limit = limit;
  q.offset = offset;
  return q;
}

inline std::vector<std::string> paths_of(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.path);
  return out;
}

}  // namespace sorvik::search::testing
