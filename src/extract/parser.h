// Parser isolation. run_parser extracts in a worker process (worker_pool.h): a document over
// its CPU budget or its memory limit, or one that crashes its parser, costs that document and
// its worker, never this process. run_parser_with keeps the in-process road for an extractor
// given by the caller: a thread of its own, waited for while it has spent less than its CPU
// budget, an abort caught at the thread's boundary, at most MAX_LIVE_PARSERS such threads
// alive at once (abandoned ones included); a thread given up on is asked to stop and does so
// at its next loop head.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "extract/extract.h"

namespace sorvik::extract {

inline constexpr std::uint64_t MAX_LIVE_PARSERS = 96;
// CPU time of the parsing thread itself: time spent waiting for the processor on a busy
// machine does not count.
inline constexpr std::chrono::seconds PARSER_TIMEOUT{20};
// A parser whose CPU time stands still this long (a read that hangs) is given up as well.
inline constexpr std::chrono::seconds PARSER_STALL_TIMEOUT{120};

// Parser threads holding a slot, process-wide.
extern std::atomic<std::uint64_t> live_parsers;
// Parser threads given up on (time-out, stall or cancel) that have not ended yet; each still
// holds its slot, so there are never more than MAX_LIVE_PARSERS.
extern std::atomic<std::uint64_t> abandoned_parsers;

struct ParseOutcome {
  enum class Kind : std::uint8_t {
    Text,          // text holds the extracted text (possibly empty)
    NoText,        // an extension that is not read
    Failed,        // the document's own failure: an extraction error, an abort, a crash, its CPU
                   // budget spent, more memory than the largest grant; tried again once it changes
    BackPressure,  // not attempted: MAX_LIVE_PARSERS threads are alive
    Unfinished,    // given up for a reason that is not the document's (a stall, a cancel, a
                   // worker killed from outside); the file must be tried again
    NeedsMore,     // it needs more memory than the ordinary grant and was left for the caller to
                   // run again with ParseLimits::heavy (only with ParseLimits::heavy_later)
    NoAnswer,      // the network share it lies on does not answer: given up (or not tried) for
                   // that reason, which is not the document's; the share is held as not answering
  };
  Kind kind = Kind::NoText;
  std::string text;
  // Workers ended from outside (a kill by the user, the kernel's out-of-memory killer) while they
  // had the document, in this call.
  int outside_deaths = 0;
};

struct ParseLimits {
  std::chrono::nanoseconds cpu = PARSER_TIMEOUT;
  std::chrono::nanoseconds stall = PARSER_STALL_TIMEOUT;
  // The caller's own stop request (an indexing job's cancel); null when there is none.
  const std::atomic<bool>* cancel = nullptr;
  // A wall-clock end for the whole call: the wait for a worker and for memory, the extraction
  // and a read that hangs inside the worker all end there (the worker is killed). None: only
  // the CPU budget and the stall limit apply.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A preview the user waits for: served by the workers kept for previews (or any idle one) and
  // from the memory that indexing leaves free for it.
  bool urgent = false;
  // Start with the largest grant: the document needed more than the ordinary one.
  bool heavy = false;
  // A document that needs more than the ordinary grant gives NeedsMore instead of running again
  // at once with the largest: the caller (an indexing job) runs it later, so that its batch is
  // not held while it waits for its turn at the largest grant.
  bool heavy_later = false;
  // How many workers ended from outside the call takes before it gives up (Unfinished): each one
  // after the first hands the document to a new worker. At least 1.
  int outside_tries = 2;
};

// The text of one file through extract_text in a worker process. Never blocks much longer than
// the limits allow (after waiting for an idle worker and for memory); writes the reason of every
// failure on standard error. What the document itself causes gives Failed (it is tried again
// once it changes): its CPU budget spent, more memory than the largest grant by the worker's own
// accounting, an extraction error, a crash that happens again in a fresh worker. What says
// nothing about the document gives Unfinished (it keeps its stored text and is tried again on
// the next run): a stall, a cancel, the deadline, a worker ended from outside (the user, the
// kernel's out-of-memory killer) while its own memory had not grown to its grant, workers that
// die before reading it. A worker that cannot be started gives BackPressure. A file on a share
// (a mount that may stall, bounded_io.h) is read under the rule of any data call there: a worker
// that shows no sign of moving on for bounded_io::CALL_BOUND while the share does not answer
// either is given up (killed, never waited for) with NoAnswer, and while the share is held as not
// answering its files give NoAnswer at once, without a worker.
ParseOutcome run_parser(const std::filesystem::path& path, const std::atomic<bool>* cancel = nullptr);

// The text of one file in a worker process under other limits.
ParseOutcome run_parser(const std::filesystem::path& path, const ParseLimits& limits);

// What run_parser gives for a file of no bytes, known from its extension without a worker or
// opening the file: the empty text for the plain-text formats; Failed for the other formats
// that are read (an empty PDF or office file is no readable document: the worker's answer is an
// error of that file), without the error's line, which would say nothing worth reading; NoText
// for an extension that is not read.
ParseOutcome outcome_of_empty_file(const std::filesystem::path& path);

// Another extraction on an in-process thread under these limits (callers with their own
// reader, and tests). The extractor should call throw_if_stopped() at its loop heads.
using Extractor = std::function<ExtractResult(const std::filesystem::path&)>;
ParseOutcome run_parser_with(const std::filesystem::path& path, Extractor extractor, const ParseLimits& limits);

}  // namespace sorvik::extract
