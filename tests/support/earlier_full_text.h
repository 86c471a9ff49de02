// Takes a database back to the full-text table of an earlier version of the current user
// version: prefix indexes of two and three characters only, and no delete trigger. Files made
// so need the one full-text rebuild of the migration thread.
#pragma once

#include "core/errors.h"
#include "db/sqlite.h"

namespace sorvik::db::testing {

inline Status make_earlier_full_text_table(Connection& c) {
  return c.exec(
      "DROP TRIGGER documents_delete_fts;"
      "CREATE VIRTUAL TABLE doc_fts_old USING fts5(title, content, title_ng, content_ng, "
      "tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3');"
      "INSERT INTO doc_fts_old(rowid, title, content, title_ng, content_ng) "
      "SELECT rowid, title, content, title_ng, content_ng FROM doc_fts;"
      "DROP TABLE doc_fts; ALTER TABLE doc_fts_old RENAME TO doc_fts;");
}

}  // namespace sorvik::db::testing
