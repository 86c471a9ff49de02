// Export of results: the dialog, the paged walk over both indexes, the file formats.
#include "fileops/export.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "core/cause_text.h"
#include "core/clock.h"
#include "core/language.h"
#include "core/window_services.h"
#include "db/db.h"
#include "fileops/copier.h"
#include "fileops/pending_copies.h"
#include "fileops/services.h"
#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"
#include "platform/bounded_io/open_file.h"
#include "platform/desktop_dirs/desktop_dirs.h"
#include "search/content_query.h"
#include "search/name_count.h"
#include "search/name_search.h"
#include "search/remote_road.h"
#include "search/search_command.h"
#include "text/text.h"
#include "text/utf8.h"

namespace sorvik::fileops {

namespace {

// Saves the full result list of a search under a path the user picks. export_results checks the
// request and runs the dialog; export_to_file then settles the real target and opens a temporary
// file beside it. Rows pass through RowWriter, which formats and counts them, into BufferedFile,
// which gathers the bytes. write_export picks the walk: the search repeated page by page for most
// orders, or the content index followed by the name stores for path order. The buffer must be
// closed without error before the rename, so a failed write leaves an existing file as it was.
constexpr std::size_t kBufferBytes = 8192;
// The query text is cut to this many characters when the search is prepared; check_query still
// sees the uncut text.
constexpr std::size_t kMaxQueryChars = 2000;
// Tells the pending-write records of concurrent exports apart.
std::atomic<std::uint64_t> NEXT_EXPORT_ID{1};
// Written only at the start of the CSV form, so that spreadsheet programs read the table as UTF-8.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A file written through an 8 KiB buffer (bounded where its share may stall).
class BufferedFile {
 public:
  explicit BufferedFile(bounded_io::OpenFile& file, std::string folder) : file_(file), folder_(std::move(folder)) {
    buf_.reserve(kBufferBytes);
  }
  // Drops any error of the last flush, so success can only be learned from close(). After close()
  // the buffer is empty and nothing is written here. The file must outlive this object.
  ~BufferedFile() { (void)flush(); }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // Flushes before the buffer would pass 8192 bytes: with 8000 held, a 300-byte row first sends
  // the 8000 and then starts the buffer anew. A text of 8192 bytes or more skips the buffer, after
  // the flush, which keeps the bytes in order.
  Status write(std::string_view s) {
    if (buf_.size() + s.size() > kBufferBytes) {
      if (auto f = flush(); !f) return f;
    }
    if (s.size() >= kBufferBytes) return write_through(s);
    buf_.append(s);
    return {};
  }
  Status flush() {
    auto st = write_through(buf_);
    // Cleared even when the write failed, so that the destructor does not send the same bytes
    // again.
    buf_.clear();
    return st;
  }
  Status close() {
    auto st = flush();
    // The file is closed even after a failed flush, and the first error is the one reported. The
    // result of closing counts too, because some file systems report a failed write only then.
    if (const int err = file_.close(); err != 0 && st) st = fail(error_of(err));
    return st;
  }

 private:
  Status write_through(std::string_view s) {
    if (s.empty()) return {};
    if (const int err = file_.write(s); err != 0) return fail(error_of(err));
    return {};
  }
  AppError error_of(int err) const {
    return err == bounded_io::NO_ANSWER ? bounded_io::no_answer_error(folder_) : AppError::io_errno(err);
  }
  bounded_io::OpenFile& file_;
  std::string folder_;
  std::string buf_;
};

// Applies only to a text with "%" or "?" and no filter beside it. Code points other than these two
// and white space are counted: "%a" has one and is refused, "a?b" has two and passes. An empty
// text, or a single letter without wildcards, passes.
Status check_query(const query::SearchArgs& args, std::string_view trimmed) {
  if (trimmed.empty() || search::has_filter(args)) return {};
  if (trimmed.find('%') == std::string_view::npos && trimmed.find('?') == std::string_view::npos) return {};
  int count = 0;
  for (std::size_t i = 0; i < trimmed.size();) {
    const char32_t c = text::next_code_point(trimmed, i);
    if (c != '%' && c != '?' && !text::is_white_space(c)) ++count;
  }
  if (count >= 2) return {};
  return fail(AppError::msg3("와일드카드 외 검색어가 2자 이상이어야 합니다", "Enter at least 2 characters besides wildcards",
                             "ワイルドカード以外に 2 文字以上入力してください"));
}

// The request with the list's own order (the order on screen); paged from the start.
query::SearchQuery export_request(const query::SearchArgs& args, std::string_view trimmed) {
  query::SearchQuery q = query::prepare_search_query(args, search::first_chars(trimmed, kMaxQueryChars));
  q.limit = kExportPage;
  q.offset = 0;
  return q;
}

std::string folder_label() { return std::string(pick_text("폴더", "Folder", "フォルダー")); }

class RowWriter {
 public:
  RowWriter(BufferedFile& out, bool csv, std::int32_t tz) : out_(out), csv_(csv), tz_(tz) {}

  Status header() {
    if (!csv_) return {};
    if (auto w = out_.write(kBom); !w) return w;
    const std::string fields[5] = {std::string(tr("이름", "Name")), std::string(tr("경로", "Path")),
                                   std::string(tr("크기", "Size")),
                                   std::string(pick_text("수정한 날짜", "Date modified", "更新日時")),
                                   std::string(tr("종류", "Type"))};
    return out_.write(csv_row(fields));
  }

  // Writes the row unless the cap is reached; false once the export is full.
  Result<bool> row(const query::Hit& hit) {
    // Tested before writing, so the mark is set only when a row beyond the cap turns up: a result
    // of exactly 2,000,000 rows counts as complete.
    if (count_ >= kExportRowCap) {
      truncated_ = true;
      return false;
    }
    Status w;
    if (csv_) {
      // The table is UTF-8 text for a spreadsheet: a byte of a name that is not UTF-8 shows as
      // U+FFFD. The plain list gives each file's real path, so a line names the file.
      auto [folder, name] = split_folder_name(paths::display_form(hit.path));
      const std::string fields[5] = {name, folder, hit.is_dir ? "" : std::to_string(hit.size),
                                     export_time_text(hit.mtime, tz_), hit.is_dir ? folder_label() : hit.ext};
      w = out_.write(csv_row(fields));
    } else {
      w = out_.write(paths::fs_form(hit.path));
      if (w) w = out_.write("\r\n");
    }
    if (!w) return fail(w.error());
    ++count_;
    return true;
  }

  std::uint64_t count() const { return count_; }
  bool truncated() const { return truncated_; }

 private:
  BufferedFile& out_;
  bool csv_;
  std::int32_t tz_;
  std::uint64_t count_ = 0;
  bool truncated_ = false;
};

// Gives a name-store hit the shape of a content row, so that RowWriter has one type to format.
query::Hit name_row(const search::NameHit& h) {
  query::Hit hit;
  hit.path = h.path;
  hit.ext = h.ext;
  hit.size = static_cast<std::int64_t>(h.size);
  hit.mtime = h.mtime;
  hit.ctime = h.ctime;
  hit.score = h.score;
  hit.is_dir = h.is_dir;
  return hit;
}

// Content rows by path keyset; false when the cap stopped the export.
Result<bool> write_content_rows(db::Db& db, const query::SearchQuery& q, RowWriter& rows) {
  // One plan serves every page, so all pages answer the same query.
  const search::QueryPlan plan = search::plan_query_now(db, q);
  std::optional<std::string> after;
  for (;;) {
    auto page = search::export_page(db, plan, after);
    if (!page) return fail(page.error());
    if (page->empty()) return true;
    // The next page is asked for by the last path of this one, not by a row number. An empty page
    // ends the walk.
    after = page->back().path;
    for (const auto& hit : *page) {
      auto more = rows.row(hit);
      if (!more) return fail(more.error());
      if (!*more) return false;
    }
  }
}

// One page of name rows starting `offset` rows into the stores' matches.
std::vector<query::Hit> name_page(const query::SearchQuery& q, std::uint64_t offset) {
  std::vector<query::Hit> page;
  std::uint64_t skip = offset;
  for (const auto& index : search::planned_name_indexes(search::plan_name_query(q))) {
    auto store = index->read_store();
    const std::uint64_t c = search::count_name_matches(*store, q);
    // Treats the stores as one long list. With 12,000 and 5,000 matches and offset 10,000, the
    // first store gives its last 2,000 rows and the second is read from its start with limit
    // 8,000, so the page has 7,000 rows. At offset 17,000 both stores are skipped and the empty
    // page tells write_name_rows to stop.
    if (skip >= c) {
      skip -= c;
      continue;
    }
    query::SearchQuery part = q;
    part.sort = query::SortKey::PathAsc;
    part.limit = kExportPage - page.size();
    part.offset = skip;
    for (const auto& h : search::search_name_index(*store, part)) page.push_back(name_row(h));
    if (page.size() >= kExportPage) break;
    skip = 0;
  }
  return page;
}

Status write_name_rows(const query::SearchQuery& q, RowWriter& rows) {
  std::uint64_t offset = 0;
  for (;;) {
    const auto page = name_page(q, offset);
    if (page.empty()) return {};
    // Advances by the rows really returned, since the last page may be short.
    offset += page.size();
    for (const auto& hit : page) {
      auto more = rows.row(hit);
      if (!more) return fail(more.error());
      if (!*more) return {};
    }
  }
}

// Rows in the order the list shows them: the search itself, page after page (name and content
// rows merged in the requested order, as the page loads them).
Status write_listed_rows(db::Db& db, query::SearchQuery q, RowWriter& rows) {
  for (q.offset = 0;; q.offset += q.limit) {
    auto page = search::local_search(db, q);
    if (!page) return fail(page.error());
    for (const auto& hit : *page) {
      auto more = rows.row(hit);
      if (!more) return fail(more.error());
      if (!*more) return {};
    }
    // A short page is the last one. When the total is an exact multiple of the page size, one
    // further, empty page ends the loop.
    if (page->size() < q.limit) return {};
  }
}

Status write_export(const AppState& state, const query::SearchArgs& args, RowWriter& rows, std::string_view trimmed) {
  if (auto h = rows.header(); !h) return h;
  // A refusal here comes after the header was written, which does no harm: the caller renames the
  // temporary file only on success.
  if (auto ok = check_query(args, trimmed); !ok) return ok;
  query::SearchQuery q = export_request(args, trimmed);
  // Any order but the path's is the search's own; the path order streams both stores by key.
  if (state.db && q.sort != query::SortKey::PathAsc) return write_listed_rows(*state.db, q, rows);
  // Reached with another order only when no database is open; the name stores are then written in
  // path order.
  q.sort = query::SortKey::PathAsc;
  if (state.db) {
    auto content = write_content_rows(*state.db, q, rows);
    if (!content) return fail(content.error());
    // The cap was reached among the content rows. That is a success, and RowWriter already holds
    // the truncated mark.
    if (!*content) return {};
  }
  return write_name_rows(q, rows);
}

}  // namespace

nlohmann::ordered_json export_result_json(const ExportResult& r) {
  nlohmann::ordered_json out;
  out["path"] = r.path;
  out["count"] = r.count;
  out["truncated"] = r.truncated;
  return out;
}

// Days are rounded down, not toward zero, so times before 1970 work: -1 second gives day -1 and
// 23:59. The calendar part counts years from March, which puts the leap day last. For 951782400 at
// offset 0, days is 11016, era 4, doe 146096, yoe 399, doy 365 and mp 11; that gives day 29, month
// 2 and, as January and February belong to the next year, 2000: "2000-02-29 00:00".
std::string export_time_text(std::int64_t seconds, std::int32_t offset_min) {
  if (seconds == 0) return "";
  const std::int64_t t = seconds + static_cast<std::int64_t>(offset_min) * 60;
  std::int64_t days = t / 86400;
  if (t % 86400 < 0) --days;
  const std::int64_t sod = t - days * 86400;
  // civil_from_days
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", y, m, d, sod / 3600, (sod % 3600) / 60);
}

// The guard puts an apostrophe before a field that starts with one of the listed characters, so a
// spreadsheet shows it as text: "=1+1" becomes "'=1+1". It runs before quoting, so the apostrophe
// lands inside the quotes. Fields with a comma, quote or line break are quoted and inner quotes
// doubled: a"b becomes "a""b".
std::string csv_row(const std::string (&fields)[5]) {
  std::string out;
  for (int i = 0; i < 5; ++i) {
    std::string f = fields[i];
    if (!f.empty() && std::string_view("+-=@\t\r").find(f.front()) != std::string_view::npos) f.insert(0, 1, '\'');
    if (f.find_first_of("\n\r\",") != std::string::npos) {
      std::string q = "\"";
      for (char c : f) {
        if (c == '"') q.push_back('"');
        q.push_back(c);
      }
      q.push_back('"');
      f = std::move(q);
    }
    if (i > 0) out.push_back(',');
    out += f;
  }
  out += "\r\n";
  return out;
}

// "/home/a.txt" gives "/home" and "a.txt"; "/a.txt" gives an empty folder, as does a text without
// a slash.
std::pair<std::string, std::string> split_folder_name(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

namespace {

AppError export_refused(std::string_view chosen) {
  return AppError::msg(
      fmt::format(fmt::runtime(pick_text(
                      "그 이름은 링크이거나 일반 파일이 아니라 내보내지 않습니다: {}",
                      "That name is a link Sorvik won't follow or not an ordinary file, so nothing was exported: {}",
                      "その名前はたどれないリンクか通常のファイルではないため、書き出しませんでした: {}")),
                  display_bytes(chosen)));
}

// The file an export writes: the chosen path, or the file a link of ours there points to.
// `existing` is set when a file is there already (its mode is kept). Every call is bounded
// where the place may stall.
Result<std::string> export_target(const std::string& chosen, std::optional<struct stat>& existing) {
  // Looks at the link itself, not at what it leads to, so its owner can be checked below. When
  // nothing is there, the chosen path is the target and `existing` stays unset.
  auto meta = bounded_io::lstat_path(chosen);
  if (meta.err == bounded_io::NO_ANSWER) return fail(bounded_io::no_answer_error(chosen));
  if (meta.err == ENOENT) return chosen;
  if (meta.err != 0) return fail(AppError::msg(cause_text(meta.err)));
  std::string target = chosen;
  struct stat st = meta.st;
  if (S_ISLNK(st.st_mode)) {
    // A link another user made may point anywhere they like: never written through.
    if (st.st_uid != ::geteuid()) return fail(export_refused(chosen));
    auto real = bounded_io::real_path(chosen);
    if (real.err == bounded_io::NO_ANSWER) return fail(bounded_io::no_answer_error(chosen));
    if (real.err != 0) return fail(export_refused(chosen));
    // The later rename acts on this resolved path; renaming over the chosen one would replace the
    // link itself. A link that leads nowhere has no resolved path and was refused above.
    target = std::move(real.real_path);
    meta = bounded_io::stat_path(target);
    if (meta.err == bounded_io::NO_ANSWER) return fail(bounded_io::no_answer_error(chosen));
    if (meta.err != 0) return fail(export_refused(chosen));
    st = meta.st;
  }
  if (!S_ISREG(st.st_mode)) return fail(export_refused(chosen));
  existing = st;
  return target;
}

}  // namespace

Result<ExportResult> export_to_file(const AppState& state, const query::SearchArgs& args, bool csv,
                                    std::int32_t tz_offset_min, const std::string& chosen,
                                    const std::optional<std::filesystem::path>& data_dir) {
  std::optional<struct stat> existing;
  auto target = export_target(chosen, existing);
  if (!target) return fail(target.error());
  // Set up before the temporary file, because the callback below notes that file's name in it.
  PendingCopyRecord pending(data_dir, fmt::format("export-{}", NEXT_EXPORT_ID.fetch_add(1)));
  const std::string folder = paths::parent_of(*target).value_or(".");
  bounded_io::OpenFile file;
  // The file lies in the target's own folder because a rename cannot cross file systems.
  auto temp = bounded_io::create_temp_beside(file, folder, 0666, [&](const std::string& name) { pending.note(name); });
  if (!temp) return fail(temp.error());
  if (existing) {
    // The replacement keeps what the replaced file had: its permissions (and owner, for root).
    (void)file.set_mode(existing->st_mode & 07777);
    if (::geteuid() == 0) (void)file.set_owner(existing->st_uid, existing->st_gid);
  }
  auto out = std::make_unique<BufferedFile>(file, folder);
  RowWriter rows(*out, csv, tz_offset_min);
  Status written = write_export(state, args, rows, text::trim_white_space(args.query));
  // The last buffered rows reach the file only here, so this must succeed before the rename.
  if (written) written = out->close();
  // The buffer refers to `file` and, after a failed write_export, may still flush in its
  // destructor, so it goes before the file is closed below.
  out.reset();
  if (written) {
    const int err = bounded_io::rename_path(*temp, *target, /*replace=*/true);
    if (err != 0) {
      written = fail(err == bounded_io::NO_ANSWER ? bounded_io::no_answer_error(folder) : AppError::io_errno(err));
    }
  }
  if (!written) {
    (void)file.close();
    pending.discard(*temp);
    return fail(written.error());
  }
  // Names the path the user chose, even when a link there led the rows to another file.
  return ExportResult{display_bytes(chosen), rows.count(), rows.truncated()};
}

namespace {

// Where the save dialog opens: the user's documents folder (XDG_DOCUMENTS_DIR), else the home
// folder; never the process's working folder.
std::string export_folder() {
  // The first folder that exists and answers wins; with neither, the dialog gets an empty folder.
  for (auto folder : {desktop_dirs::user_dir("DOCUMENTS", "Documents"), desktop_dirs::home_dir()}) {
    if (!folder) continue;
    // A home on a share that does not answer is passed over, not waited for.
    const auto meta = bounded_io::stat_path(folder->string());
    if (meta.err == 0 && S_ISDIR(meta.st.st_mode)) return folder->string();
  }
  return "";
}

}  // namespace

Result<std::optional<ExportResult>> export_results(const AppContext& ctx, const AppState& state,
                                                   const query::SearchArgs& args, std::string_view format,
                                                   std::int32_t tz_offset_min) {
  if (format != "csv" && format != "txt") return fail(AppError::msg(fmt::format("unknown format: {}", format)));
  if (search::current_remote_search(state)) {
    return fail(AppError::msg3("내보내기는 이 PC 색인만 됩니다 — NAS 서버 검색 중에는 쓸 수 없습니다.",
                               "Export works for this PC's index only — not while searching the NAS server.",
                               "書き出しはこの PC のインデックスだけで使えます。NAS サーバーを検索しているときは使えません。"));
  }
  const bool csv = format == "csv";
  // The first ten characters are the date, "YYYY-MM-DD", in the caller's time zone.
  const std::string date = export_time_text(now_unix(), tz_offset_min).substr(0, 10);
  WindowServices::SaveDialog dialog;
  dialog.title = std::string(pick_text("검색 결과 내보내기", "Export search results", "検索結果を書き出す"));
  dialog.suggested_name = fmt::format("{} {}.{}", pick_text("Sorvik 검색결과", "Sorvik results", "Sorvik の検索結果"),
                                      date, csv ? "csv" : "txt");
  dialog.filter_name = csv ? "CSV" : "Text";
  dialog.filter_ext = csv ? "csv" : "txt";
  dialog.folder = export_folder();
  auto ws = window_services(ctx);
  if (!ws) return fail(AppError::shell("no window to show the save dialog"));
  auto chosen = ws->save_dialog(dialog);
  if (!chosen) return fail(chosen.error());
  // Cancelling is a success without a value, which keeps it apart from an error.
  if (!*chosen) return std::optional<ExportResult>{};
  if (!(*chosen)->starts_with('/')) return fail(AppError::shell(fmt::format("not a file path: {}", **chosen)));
  auto result = export_to_file(state, args, csv, tz_offset_min, **chosen, ctx.data_dir);
  if (!result) return fail(result.error());
  return std::optional<ExportResult>(std::move(*result));
}

}  // namespace sorvik::fileops
