// The query -> SQL and MATCH builder against a real content database with our schema (in a
// temporary folder, seeded with a few documents): a search box text with a mode, an order and
// filters goes the search command's road, and the database must take every statement built
// from it. Any refusal by SQLite or FTS5 is a fault of the builder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/documents.h"
#include "db/folders.h"
#include "fuzz_input.h"
#include "query/name_filter.h"
#include "query/requests.h"
#include "search/content_query.h"
#include "search/search_command.h"
#include "text/text.h"

namespace {

using namespace sorvik;

// The database's folder, removed when the run ends.
std::filesystem::path& db_dir() {
  static std::filesystem::path dir;
  return dir;
}

db::Db& seeded_db() {
  static std::shared_ptr<db::Db> db = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "sorvik-fuzz-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    db_dir() = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(db_dir(), ec);
    });
    auto opened = db::Db::open(std::filesystem::path(dir) / "sorvik.db");
    if (!opened) fuzz::broken(opened.error().text());
    auto folder = db::insert_folder(**opened, "/home/u/docs");
    if (!folder) fuzz::broken(folder.error().text());
    std::vector<db::DocEntry> docs;
    const char* rows[][3] = {{"/home/u/docs/report.pdf", "report", "quarterly report alpha beta 보고서"},
                             {"/home/u/docs/notes.txt", "notes", "meeting notes \"quoted\" text"},
                             {"/home/u/docs/sub", "", ""},
                             {"/home/u/docs/sub/한글 문서.hwpx", "한글 문서", "한국어 본문 검색"}};
    std::int64_t t = 1'700'000'000;
    for (const auto& r : rows) {
      db::DocEntry e;
      e.path = r[0];
      e.title = e.path.substr(e.path.rfind('/') + 1);
      e.is_dir = r[1][0] == '\0';
      if (!e.is_dir) e.ext = e.title.substr(e.title.rfind('.') + 1);
      e.content = r[2];
      e.has_content = !e.content.empty();
      e.mtime = e.ctime = t++;
      e.size = static_cast<std::int64_t>(e.content.size());
      docs.push_back(e);
    }
    if (auto w = db::write_document_batch(**opened, *folder, docs); !w) fuzz::broken(w.error().text());
    return std::move(*opened);
  }();
  return *db;
}

constexpr const char* kSorts[] = {"",          "name",      "name_desc", "mtime_desc", "mtime_asc", "ctime_desc",
                                  "ctime_asc", "size_asc",  "size_desc", "path_asc",   "path_desc", "runs_desc"};

// Layout: mode, order, flag bits, then NUL-separated texts: the query, an extension and a path
// term (each present when its flag is set).
query::SearchArgs args_of(fuzz::Input& in) {
  query::SearchArgs a;
  a.mode = static_cast<query::SearchMode>(in.byte() % 3);
  a.sort = kSorts[in.byte() % std::size(kSorts)];
  const std::uint8_t flags = in.byte();
  a.query = std::string(in.field());
  if (flags & 1) a.ext_filter = std::vector<std::string>{std::string(in.field())};
  if (flags & 2) a.path_terms = std::vector<std::string>{std::string(in.field())};
  if (flags & 4) a.only_dirs = (flags & 8) != 0;
  if (flags & 16) a.folder_id = 1;
  if (flags & 32) a.size_min = 1;
  if (flags & 64) a.mtime_after = 1'700'000'001;
  if (flags & 128) a.offset = 1;
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const query::SearchArgs args = args_of(in);
  const std::string_view trimmed = text::trim_white_space(args.query);
  if (!search::has_filter(args) && !query::validate_query(trimmed)) return 0;
  const query::SearchQuery q =
      query::prepare_search_query(args, search::first_chars(trimmed, search::kMaxQueryChars));
  (void)query::compile_name_filter(q);
  auto rows = search::search_documents(seeded_db(), q);
  if (!rows) fuzz::broken(rows.error().text());
  auto page = search::export_page_query(seeded_db(), q, std::nullopt);
  if (!page) fuzz::broken(page.error().text());
  return 0;
}
