// The batch pipeline of a content job: the sorted entries are cut into batches by count and
// extraction weight; each batch's changed entries are prepared in parallel on the parse pool
// and written by one insert thread while the next batch is being prepared. A document that
// needs more memory than the ordinary grant does not hold its batch: it goes to the heavy lane,
// a thread that runs such documents one at a time with the largest grant beside the batches and
// writes each as soon as it is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "db/documents.h"
#include "indexer/doc_entry.h"
#include "indexer/progress.h"
#include "platform/bounded_io/listing.h"

namespace sorvik::db {
class Db;
}

namespace sorvik::indexer {

// Summed extraction weight above which a batch is closed (256 MiB).
inline constexpr std::uint64_t BATCH_WEIGHT_LIMIT = 268'435'456;
inline constexpr std::size_t LOCAL_BATCH_LIMIT = 3000;
// The texts of the batch being written plus the weight of the batch being parsed: past this a
// batch waits for the previous write instead of overlapping it.
inline constexpr std::uint64_t PIPELINE_BYTES_IN_FLIGHT = 128ull << 20;
inline constexpr std::size_t NETWORK_BATCH_LIMIT = 8000;

// How many of `weights` (taken from the front) form the next batch: at most `limit`, closing
// before the entry that would bring the sum above BATCH_WEIGHT_LIMIT; never fewer than one
// (when any are left).
std::size_t cut_batch(std::span<const std::uint64_t> weights, std::size_t limit);

// The shares mounted in a folder that do not answer now, each asked by one bounded call. A job
// asks before each batch and leaves their files as they are: reading one for its text would wait
// on the share until the extraction's own time-out, file after file.
std::vector<std::string> silent_shares(const bounded_io::StallableMounts* shares);
// True when the path lies in one of them.
bool on_silent_share(std::string_view fs_path, const std::vector<std::string>& silent);

struct PipelineInput {
  std::shared_ptr<db::Db> db;
  ShellServices* shell = nullptr;
  std::int64_t folder_id = 0;
  const std::vector<WalkEntry>* entries = nullptr;  // sorted, newest first
  const db::DocStamps* stamps = nullptr;
  bool extract = false;
  bool force = false;
  std::size_t batch_limit = LOCAL_BATCH_LIMIT;
  const bounded_io::StallableMounts* shares = nullptr;  // the shares mounted in the folder, if any
};

struct PipelineResult {
  IndexCounts counts;  // the files left on a share that did not answer count as errors
  bool cancelled = false;
  // The first failed write as the user reads it (a full disk named as such), or the first share
  // that did not answer; empty when none.
  std::string first_error;
};

// Runs the batches and the heavy lane; sees a cancel between batches and between the heavy
// lane's documents (a document is told to stop too). An exception of the parse step, of an
// insert thread or of the heavy lane leaves here after every thread it started has ended.
PipelineResult run_batch_pipeline(const PipelineInput& in);

// The body of an insert thread: the rows written, or 0 after "batch insert error: {}" on
// standard error.
// `why`, when given, receives the failure's text for the user.
std::uint64_t insert_batch(db::Db& db, std::int64_t folder_id, std::span<const db::DocEntry> records,
                           std::string* why = nullptr);
// The text a failed index write shows: a full disk in the UI language, else the error's text.
std::string write_failure_text(const AppError& e);

}  // namespace sorvik::indexer
