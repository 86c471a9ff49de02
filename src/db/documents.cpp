// Statements on documents, doc_fts and run_history: stamps, deletions by path and by
// subtree, moving open counts on rename, and the batch write of documents.
#include "db/documents.h"

#include <string>
#include <tuple>

#include <tbb/parallel_for.h>

#include "core/clock.h"
#include "db/db.h"
#include "db/name_index_link.h"
#include "paths/paths.h"
#include "text/text.h"

namespace sorvik::db {
namespace {

// The path without its trailing separators; a path of separators alone leaves nothing.
std::string stripped(std::string_view p) {
  std::string t = paths::trim_trailing_separators(p);
  // The root is kept as an empty base, because moved paths are built as base plus a suffix that
  // starts with a separator: "" and "/c" join to "/c", where "/" would give "//c".
  if (t == "/") t.clear();
  return t;
}

// Strict: a path is not under itself. The separator test keeps siblings apart, so "/a/bc" is not
// under "/a/b", and the size test, made first, keeps the index in range.
bool is_under(std::string_view path, std::string_view base) {
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

// ?1 matches the moved path itself, the half-open range ?2 to ?3 its subtree. The other
// run_history statements spell out the same condition, so a change here has to be made there too,
// or rows would be copied but not deleted, or the reverse.
constexpr std::string_view kMoveCondition = "path = ?1 OR (path >= ?2 AND path < ?3)";

// Copies the rows inside SQLite, then deletes the old ones. This holds only when no new path falls
// in the old range, since the DELETE cannot tell a copied row from an old one; move_run_history
// checks that and owns the transaction.
Result<std::uint64_t> move_run_history_disjoint(Connection& w, std::string_view old_base,
                                                std::string_view new_base, const paths::PrefixBounds& b,
                                                std::int64_t n) {
  // substr counts from 1, so ?5 + 1 is the first character after the old base. With "/a/b" (4
  // characters) moving to "/x", "/a/b/c.txt" keeps "/c.txt" and becomes "/x/c.txt", while "/a/b"
  // itself keeps nothing and becomes "/x". The WHERE clause also lets SQLite parse ON CONFLICT
  // after a SELECT, where it could otherwise be taken for a join condition.
  auto ins = w.cached(
      "INSERT INTO run_history(path, count, last_run)\n"
      "        SELECT ?4 || substr(path, ?5 + 1), count, last_run FROM run_history WHERE "
      "path = ?1 OR (path >= ?2 AND path < ?3)\n"
      "        ON CONFLICT(path) DO UPDATE SET count = count + excluded.count,\n"
      "        last_run = max(last_run, excluded.last_run)");
  if (!ins) return fail(ins.error());
  ins->bind(1, old_base).bind(2, b.lower).bind(3, b.upper).bind(4, new_base).bind(5, n);
  if (auto st = ins->run(); !st) return fail(st.error());
  // Read before the DELETE runs, which would replace the number. Rows merged into an existing one
  // count as well as new ones.
  const auto written = static_cast<std::uint64_t>(w.changes());
  auto del = w.cached("DELETE FROM run_history WHERE path = ?1 OR (path >= ?2 AND path < ?3)");
  if (!del) return fail(del.error());
  del->bind(1, old_base).bind(2, b.lower).bind(3, b.upper);
  if (auto st = del->run(); !st) return fail(st.error());
  return written;
}

// When the new path is the old one, lies under it or above it, the moved rows can land inside
// the range being deleted: take the rows out first, then merge them back under the new path.
Result<std::uint64_t> move_run_history_overlapping(Connection& w, std::string_view old_base,
                                                   std::string_view new_base,
                                                   const paths::PrefixBounds& b, std::size_t n) {
  // Holds path, count and last_run of every row to move, as the table no longer has them once the
  // DELETE has run.
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> rows;
  {
    auto sel = w.prepare(std::string("SELECT path, count, last_run FROM run_history WHERE ") +
                         std::string(kMoveCondition));
    if (!sel) return fail(sel.error());
    sel->bind(1, old_base).bind(2, b.lower).bind(3, b.upper);
    for (;;) {
      auto row = sel->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      rows.emplace_back(sel->column_text(0), sel->column_int(1), sel->column_int(2));
    }
  }
  auto del = w.cached("DELETE FROM run_history WHERE path = ?1 OR (path >= ?2 AND path < ?3)");
  if (!del) return fail(del.error());
  del->bind(1, old_base).bind(2, b.lower).bind(3, b.upper);
  if (auto st = del->run(); !st) return fail(st.error());
  del = Statement();

  std::uint64_t written = 0;
  // The old rows are gone by now, so a conflict here is with a row from outside the moved range:
  // counts 3 and 2 become 5, with the later last_run.
  for (const auto& [path, count, last_run] : rows) {
    auto ins = w.cached(
        "INSERT INTO run_history(path, count, last_run) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(path) DO UPDATE SET count = count + excluded.count, "
        "last_run = max(last_run, excluded.last_run)");
    if (!ins) return fail(ins.error());
    // Cuts by SQLite characters, as substr does in the disjoint form, so both give the same paths.
    // Moving "/a" to "/a/b" (n = 2) turns "/a/c" into "/a/b/c".
    std::string moved = std::string(new_base) + std::string(after_sqlite_chars(path, n));
    ins->bind(1, moved).bind(2, count).bind(3, last_run);
    if (auto st = ins->run(); !st) return fail(st.error());
    written += static_cast<std::uint64_t>(w.changes());
  }
  return written;
}

}  // namespace

Result<DocStamps> folder_document_stamps(Db& db, std::int64_t folder_id) {
  auto r = db.read_connection();
  auto stmt = r->cached("SELECT path, mtime, size FROM documents WHERE folder_id = ?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, folder_id);
  DocStamps stamps;
  for (;;) {
    auto row = stmt->step();
    // An error drops the stamps read so far, so a caller never takes a partial map for the whole
    // folder.
    if (!row) return fail(row.error());
    if (!*row) break;
    stamps.insert_or_assign(stmt->column_text(0), std::pair{stmt->column_int(1), stmt->column_int(2)});
  }
  return stamps;
}

bool folder_has_documents(Db& db, std::int64_t folder_id) {
  auto r = db.read_connection();
  auto stmt = r->cached("SELECT 1 FROM documents WHERE folder_id = ?1 LIMIT 1");
  if (!stmt) return false;
  stmt->bind(1, folder_id);
  auto row = stmt->step();
  return row && *row;
}

bool is_indexed_path(Db& db, std::string_view path) {
  // The name index is asked first; when it lists the path, no reader is taken and no query runs.
  if (name_index_link()->indexed_file_folder(path)) return true;
  auto r = db.read_connection();
  auto stmt = r->cached("SELECT 1 FROM documents WHERE path = ?1");
  if (!stmt) return false;
  stmt->bind(1, path);
  auto row = stmt->step();
  return row && *row;
}

Result<std::uint64_t> delete_document_by_path(Db& db, std::span<const std::string> paths) {
  if (paths.empty()) return 0;
  std::uint64_t removed = 0;
  {
    // The scope lets go of the link before the wait for the writer begins. A path found both in
    // the name store and in documents adds to the count in both places.
    auto link = name_index_link();
    for (const auto& p : paths) removed += link->remove_path_from_names(p);
  }
  auto w = db.writer();
  auto tx = Transaction::begin(*w);
  if (!tx) return fail(tx.error());
  for (const auto& p : paths) {
    std::int64_t id = 0;
    {
      // The id has to be read before the row goes, since it is also the rowid of the doc_fts row.
      // A path listed twice finds no row the second time and is skipped, so its row is counted
      // once.
      auto sel = w->cached("SELECT id FROM documents WHERE path = ?1");
      if (!sel) return fail(sel.error());
      sel->bind(1, p);
      auto row = sel->step();
      if (!row || !*row) continue;
      id = sel->column_int(0);
    }
    auto del_fts = w->cached("DELETE FROM doc_fts WHERE rowid = ?1");
    if (!del_fts) return fail(del_fts.error());
    del_fts->bind(1, id);
    if (auto st = del_fts->run(); !st) return fail(st.error());
    auto del_doc = w->cached("DELETE FROM documents WHERE id = ?1");
    if (!del_doc) return fail(del_doc.error());
    del_doc->bind(1, id);
    if (auto st = del_doc->run(); !st) return fail(st.error());
    ++removed;
  }
  if (auto st = tx->commit(); !st) return fail(st.error());
  return removed;
}

Result<std::uint64_t> delete_path_prefix(Db& db, std::string_view path) {
  // "/" (in any spelling) is the whole tree, as its prefix bounds say; "" is no path at all.
  if (path.empty()) return 0;
  std::uint64_t removed = name_index_link()->remove_path_from_names(path);
  const auto b = paths::path_prefix_bounds(path);

  auto w = db.writer();
  auto tx = Transaction::begin(*w);
  if (!tx) return fail(tx.error());
  {
    // Must run before the documents rows are deleted: the subquery finds the rowids through them,
    // and afterwards it would match nothing and leave the full-text rows behind.
    auto del_fts = w->cached(
        "DELETE FROM doc_fts WHERE rowid IN\n"
        "        (SELECT id FROM documents WHERE path >= ?1 AND path < ?2)");
    if (!del_fts) return fail(del_fts.error());
    del_fts->bind(1, b.lower).bind(2, b.upper);
    if (auto st = del_fts->run(); !st) return fail(st.error());
  }
  auto del_doc = w->cached("DELETE FROM documents WHERE path >= ?1 AND path < ?2");
  if (!del_doc) return fail(del_doc.error());
  del_doc->bind(1, b.lower).bind(2, b.upper);
  if (auto st = del_doc->run(); !st) return fail(st.error());
  // Counts the documents rows alone, as changes() reports the latest statement; the doc_fts rows
  // deleted before are not added.
  removed += static_cast<std::uint64_t>(w->changes());
  del_doc = Statement();
  if (auto st = tx->commit(); !st) return fail(st.error());
  return removed;
}

Result<std::uint64_t> move_run_history(Db& db, std::string_view old_path, std::string_view new_path) {
  const std::string old_base = stripped(old_path);
  // An old path that is empty or the root moves nothing.
  if (old_base.empty()) return 0;
  const std::string new_base = stripped(new_path);
  const auto b = paths::path_prefix_bounds(old_path);
  // Counted in SQLite characters, not bytes, because substr works in characters: "/é" is 2
  // characters but 3 bytes in UTF-8, and a byte count would cut into the suffix.
  const std::size_t n = sqlite_char_count(old_base);
  // Moving "/a/a" to "/a" shows why a parent counts: "/a/a/a/x" becomes "/a/a/x", which is inside
  // the old range, and the disjoint form would delete it again. With equal paths that form would
  // add each count to itself and then delete the rows. The test for an empty new base covers old
  // paths that don't begin with "/", for which is_under says no although the root is above them.
  const bool overlapping = new_base == old_base || is_under(new_base, old_base) ||
                           is_under(old_base, new_base) || new_base.empty();

  auto w = db.writer();
  auto tx = Transaction::begin(*w);
  if (!tx) return fail(tx.error());
  auto written = overlapping ? move_run_history_overlapping(*w, old_base, new_base, b, n)
                             : move_run_history_disjoint(*w, old_base, new_base, b, static_cast<std::int64_t>(n));
  if (!written) return written;
  if (auto st = tx->commit(); !st) return fail(st.error());
  return written;
}

Result<std::uint64_t> write_document_batch(Db& db, std::int64_t folder_id, std::span<const DocEntry> entries) {
  if (entries.empty()) return 0;
  std::vector<std::string> content_ng(entries.size());
  // Each task writes just its own element of a vector already at full size, so no lock is needed;
  // cjk_bigrams has to stay callable from several threads at once.
  tbb::parallel_for(std::size_t{0}, entries.size(),
                    [&](std::size_t i) { content_ng[i] = text::cjk_bigrams(entries[i].content); });
  const std::int64_t indexed_at = now_unix();

  auto w = db.writer();
  auto tx = Transaction::begin(*w);
  if (!tx) return fail(tx.error());
  // An upsert rather than a REPLACE: a known path keeps its id, and with it the link to its
  // doc_fts row. RETURNING gives the id for an insert and an update alike.
  auto doc = w->cached(
      "INSERT INTO documents(path, folder_id, ext, mtime, ctime, size, indexed_at, has_content, is_dir, name)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, file_name(?1))\n"
      "ON CONFLICT(path) DO UPDATE SET\n"
      "name = excluded.name,\n"
      "folder_id = excluded.folder_id,\n"
      "ext = excluded.ext,\n"
      "mtime = excluded.mtime,\n"
      "ctime = excluded.ctime,\n"
      "size = excluded.size,\n"
      "indexed_at = excluded.indexed_at,\n"
      "has_content = excluded.has_content,\n"
      "is_dir = excluded.is_dir\n"
      "RETURNING id");
  if (!doc) return fail(doc.error());
  // Keyed by the documents id, so writing a path again replaces its full-text row instead of
  // adding a second one.
  auto fts = w->cached(
      "INSERT OR REPLACE INTO doc_fts(rowid, title, content, title_ng, content_ng)\n"
      "VALUES(?1, ?2, ?3, name_ngrams(?2), ?4)");
  if (!fts) return fail(fts.error());

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const DocEntry& e = entries[i];
    doc->reset();
    doc->bind(1, e.path).bind(2, folder_id).bind(3, e.ext).bind(4, e.mtime).bind(5, e.ctime);
    doc->bind(6, e.size).bind(7, indexed_at).bind(8, e.has_content).bind(9, e.is_dir);
    auto row = doc->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(AppError::db("query returned no rows"));
    const std::int64_t id = doc->column_int(0);
    // The id is copied out first, as the reset ends the row it is read from. SQLite takes new
    // bindings only on a statement that has been reset.
    doc->reset();
    fts->reset();
    fts->bind(1, id).bind(2, e.title).bind(3, e.content).bind(4, content_ng[i]);
    if (auto st = fts->run(); !st) return fail(st.error());
  }
  doc = Statement();
  fts = Statement();
  if (auto st = tx->commit(); !st) return fail(st.error());
  // Counts entries, not distinct paths: three entries of which two share a path return 3 but leave
  // two rows, the later entry winning.
  return entries.size();
}

// Reads to the end in one call; the caller prepares and binds the statement.
Result<std::vector<std::string>> next_text_column(Statement& stmt) {
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    out.push_back(stmt.column_text(0));
  }
}

std::vector<std::pair<std::string, std::int64_t>> load_run_counts(Statement& stmt) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (;;) {
    auto row = stmt.step();
    if (!row || !*row) return out;
    // SQLite can store a value of another type than the column declares, so both types are checked
    // before the row is used.
    if (stmt.column_type(0) != SQLITE_TEXT || stmt.column_type(1) != SQLITE_INTEGER) continue;
    out.emplace_back(stmt.column_text(0), stmt.column_int(1));
  }
}

}  // namespace sorvik::db
