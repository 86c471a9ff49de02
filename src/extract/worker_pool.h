// The pool of extraction workers: processes of this program started in worker mode
// (worker_main.h), each serving one document at a time over its socket. worker_count() of them
// serve indexing and previews; PREVIEW_WORKERS more serve previews only, so a preview never
// waits behind the documents of a job. A caller takes a memory grant from the extraction budget
// (memory_budget.h), borrows an idle worker, sends it a path and waits for the reply while the
// worker keeps within its limits. A worker found dead before it read the document is replaced
// and the document sent again; one that dies on the document gets one more try in a fresh
// worker; one that stalls, is cancelled or meets the caller's deadline is killed and replaced.
// Whether a death was the document's doing is judged from the worker's own word and its wait
// status: a crash, its CPU budget spent, or its grant passed as the worker's own accounting shows
// (its reply, or its exit code). A document loses its text only then; any other death (a kill
// from outside, whatever the worker's size) leaves it to be tried again, by a new worker as many
// times as the caller allows (ParseLimits::outside_tries), and the outcome says how many such
// deaths it met. A worker reading a file on a share that stops answering is given up by the rule
// of bounded_io.h (no sign of moving on for CALL_BOUND, and the share silent too) and left to be
// reaped once the share lets it end; the share's other files are then not sent at all.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "extract/memory_budget.h"

namespace sorvik::extract {

struct ParseOutcome;
struct ParseLimits;

// Workers for a processor count: one per processor, at least 1 and at most 8.
unsigned worker_count(unsigned processors);
inline constexpr unsigned PREVIEW_WORKERS = 2;

// The process's extraction budget: sized from the machine's memory, shared by every worker.
MemoryBudget& extraction_budget();
// Sizes the budget again from a file in the form of /proc/meminfo, as on a machine with that much
// memory (tests of smaller machines). Grants already taken go back to the budget they came from.
void size_extraction_budget_from(const std::filesystem::path& meminfo);

// The text of one file from a worker; the outcome as run_parser gives it.
ParseOutcome extract_in_worker(const std::filesystem::path& path, const ParseLimits& limits);

// The first `bytes` bytes of a file as they are (Text; fewer at the file's end), read by a worker
// under the same limits: for a read that may hang (a file of a network share) where the caller
// cannot wait without bound.
ParseOutcome read_head_in_worker(const std::filesystem::path& path, std::uint32_t bytes, const ParseLimits& limits);

// The program the workers run: this executable (/proc/self/exe) unless set; idle workers end
// so that the next request starts the new one. Every executable that extracts must handle the
// worker switch first thing in main (run_extract_worker_if_asked).
void set_worker_program(std::string program);

// Ends the idle workers (they are started again on demand) and reaps them.
void end_idle_workers();

// What the pool had to do again since the start (diagnostics and benchmarks).
struct PoolFigures {
  std::uint64_t documents_sent = 0;              // requests sent to a worker, each try counted
  std::uint64_t sent_again = 0;                  // a worker died before reading the document
  std::uint64_t tried_again_after_death = 0;     // a worker died on the document
  std::uint64_t run_again_with_more_memory = 0;  // the document needed more than its grant
  std::uint64_t workers_started = 0;
  double seconds_waiting_for_memory = 0;  // summed over the callers
};
PoolFigures pool_figures();

// The process ids of the running workers, and the one working on `path` now: it has taken the
// document (diagnostics and tests).
std::vector<pid_t> worker_pids();
std::optional<pid_t> worker_on(const std::filesystem::path& path);

}  // namespace sorvik::extract
