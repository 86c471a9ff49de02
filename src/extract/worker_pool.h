// The pool of extraction workers: at most worker_count() processes of this program started
// in worker mode (worker_main.h), each serving one document at a time over its socket. A
// caller borrows an idle worker, sends it a path and waits for the reply while the worker
// keeps within its CPU budget; a worker that crashes, runs out of its budget or memory, stalls
// or is cancelled is killed and replaced, and only its document is lost.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sorvik::extract {

struct ParseOutcome;
struct ParseLimits;

// Workers for a processor count: one per processor, at least 1 and at most 8. Their memory is
// bounded by the job's extraction weight in flight (large PDFs do not run side by side) and by
// each one's WORKER_ADDRESS_SPACE_GROWTH.
unsigned worker_count(unsigned processors);

// The text of one file from a worker; the outcome as run_parser gives it. Waits for an idle
// worker first (a cancel ends that wait too).
ParseOutcome extract_in_worker(const std::filesystem::path& path, const ParseLimits& limits);

// The program the workers run: this executable (/proc/self/exe) unless set; idle workers end
// so that the next request starts the new one. Every executable that extracts must handle the
// worker switch first thing in main (run_extract_worker_if_asked).
void set_worker_program(std::string program);

// The process ids of the running workers, and the one working on `path` now (diagnostics and
// tests).
std::vector<pid_t> worker_pids();
std::optional<pid_t> worker_on(const std::filesystem::path& path);

}  // namespace sorvik::extract
