// Documents whose extraction worker is ended from outside every time it takes them (the kernel's
// out-of-memory killer picks workers first; a user may kill them). Such a death says nothing of
// the document, so it is tried again; but after OUTSIDE_DEATHS_LIMIT of them in a row on the same
// unchanged file (its path, size and mtime) it is no longer sent to a worker until the file
// changes, keeping the text it had. A change of the file, or an extraction that ends by itself,
// starts the count again. The counts live in the database (db/outside_deaths.h), so a restart
// does not give such a document its tries back; the shared record of one folder is read once
// per job or catch-up and written through as deaths happen.
#pragma once

#include <cstdint>
#include <mutex>

#include "db/outside_deaths.h"
#include "extract/parser.h"
#include "indexer/doc_entry.h"

namespace sorvik::db {
class Db;
}

namespace sorvik::indexer {

inline constexpr int OUTSIDE_DEATHS_LIMIT = 3;

class OutsideDeathRecord {
 public:
  // The folder's records as stored now (none when they cannot be read).
  OutsideDeathRecord(db::Db& db, std::int64_t folder_id);
  OutsideDeathRecord(const OutsideDeathRecord&) = delete;
  OutsideDeathRecord& operator=(const OutsideDeathRecord&) = delete;

  // How many more workers may be ended from outside on this file before it is held: 0 while it
  // is held, OUTSIDE_DEATHS_LIMIT for a file without deaths in a row (or changed since).
  int tries_left(const WalkEntry& entry) const;

  // What one extraction of the file came to: its outside deaths are added (the line "[index] ...
  // held until it changes" goes to standard error once, as the count reaches the limit), and an
  // extraction that ended by itself forgets the count. Any other outcome leaves it as it is.
  // Failures to write are written on standard error; the count then holds for this run only.
  void note(const WalkEntry& entry, const extract::ParseOutcome& outcome);

 private:
  db::Db& db_;
  const std::int64_t folder_id_;
  mutable std::mutex mu_;  // guards records_ (the parse pool's threads note at once)
  db::OutsideDeathsByPath records_;
};

}  // namespace sorvik::indexer
