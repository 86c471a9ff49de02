// Parser isolation: every extraction runs on a thread of its own, the caller waits at most
// PARSER_TIMEOUT for it, an abort is caught at the thread's boundary, and at most
// MAX_LIVE_PARSERS such threads are alive at once (abandoned ones included).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "extract/extract.h"

namespace sorvik::extract {

inline constexpr std::uint64_t MAX_LIVE_PARSERS = 96;
inline constexpr std::chrono::seconds PARSER_TIMEOUT{20};

// Parser threads holding a slot, process-wide.
extern std::atomic<std::uint64_t> live_parsers;

struct ParseOutcome {
  enum class Kind : std::uint8_t {
    Text,          // text holds the extracted text (possibly empty)
    NoText,        // unhandled extension, extraction error, abort or time-out
    BackPressure,  // not attempted: MAX_LIVE_PARSERS threads are alive
  };
  Kind kind = Kind::NoText;
  std::string text;
};

// The text of one file through extract_text on its own thread. Never blocks longer than
// PARSER_TIMEOUT plus a thread start; writes the reason of every failure on standard error.
// Throws std::system_error only when no thread can be created (the slot is given back).
ParseOutcome run_parser(const std::filesystem::path& path);

// The same with another extraction and wait (tests, and callers with their own reader).
using Extractor = std::function<ExtractResult(const std::filesystem::path&)>;
ParseOutcome run_parser_with(const std::filesystem::path& path, Extractor extractor,
                             std::chrono::milliseconds timeout);

}  // namespace sorvik::extract
