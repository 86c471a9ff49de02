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
    NoText,        // unhandled extension, extraction error or abort
    BackPressure,  // not attempted: MAX_LIVE_PARSERS threads are alive
    Unfinished,    // given up: CPU time-out, stall or cancel; the file must be tried again
  };
  Kind kind = Kind::NoText;
  std::string text;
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
};

// The text of one file through extract_text in a worker process. Never blocks much longer than
// the limits allow (after waiting for an idle worker and for memory); writes the reason of every
// failure on standard error. What the document itself causes gives NoText (it failed; it is
// tried again once it changes): a time-out, needing more memory than the whole budget, a crash
// or a death that happens again in a fresh worker. What says nothing about the document gives
// Unfinished (it keeps its stored text and is tried again on the next run): a stall, a cancel,
// the deadline, a worker killed from outside twice, workers that die before reading it. A
// worker that cannot be started gives BackPressure.
ParseOutcome run_parser(const std::filesystem::path& path, const std::atomic<bool>* cancel = nullptr);

// The text of one file in a worker process under other limits.
ParseOutcome run_parser(const std::filesystem::path& path, const ParseLimits& limits);

// What run_parser gives for a file of no bytes, known from its extension without a worker or
// opening the file: the empty text for the plain-text formats; no text for every other format
// (an empty PDF or office file is no readable document, so the worker's answer would be a
// read error of that file, and that says nothing worth a line).
ParseOutcome outcome_of_empty_file(const std::filesystem::path& path);

// Another extraction on an in-process thread under these limits (callers with their own
// reader, and tests). The extractor should call throw_if_stopped() at its loop heads.
using Extractor = std::function<ExtractResult(const std::filesystem::path&)>;
ParseOutcome run_parser_with(const std::filesystem::path& path, Extractor extractor, const ParseLimits& limits);

}  // namespace sorvik::extract
