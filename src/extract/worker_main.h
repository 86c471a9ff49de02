// The extraction worker: the program started with EXTRACT_WORKER_SWITCH reads requests on its
// standard input and answers each with the text of that file on its standard output (framing
// in worker_protocol.h). It only reads the files it is given: it takes no other descriptor,
// setting or environment from the program, cannot gain privileges, and lives under an
// address-space limit (its grant) and a per-document CPU budget, so a document that is too
// much for it ends this extraction and nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sorvik::extract {

inline constexpr std::string_view EXTRACT_WORKER_SWITCH = "--extract-worker";

// What an idle worker may map beyond what it maps at its start (about 300 MiB of libraries and
// executable, little of it resident). The program raises the limit by the document's grant
// from the extraction budget (memory_budget.h) before each request.
inline constexpr std::uint64_t WORKER_IDLE_GROWTH = 64ull << 20;

// The exit code of a worker whose document needed more than its grant and could not say so in a
// reply (an allocation failure met a boundary that cannot pass it on).
inline constexpr int WORKER_EXIT_OVER_GRANT = 86;

// The kernel's choice under memory pressure: a worker goes first, before the program or any
// other program of the user.
inline constexpr int WORKER_OOM_SCORE_ADJ = 1000;

// Whether this build can put an address-space limit on its workers: the sanitizers reserve
// terabytes of shadow memory up front, so their builds run workers without one.
bool worker_memory_limit_enabled();

// Serves requests until its input ends; the exit code.
int run_extract_worker();

// The worker when argv[1] is EXTRACT_WORKER_SWITCH (for every executable that can host one).
std::optional<int> run_extract_worker_if_asked(int argc, char** argv);

}  // namespace sorvik::extract
