// Definitions of the process-wide values declared in process.h.
#include "core/process.h"

namespace sorvik {

// Holds the single instances shared across the process; each folder reads as nullopt until its one
// set().
SetOnce<std::filesystem::path> APP_DATA_DIR;
SetOnce<std::filesystem::path> EXCLUDES_DATA_DIR;
SetOnce<std::filesystem::path> NAMES_DIR;

// Unsigned: lowering it without a matching raise would wrap past zero; NamesLoadingTicket pairs
// the two.
std::atomic<std::uint64_t> NAMES_LOADING{0};
std::atomic<bool> NAMES_WAIT_EXPIRED{false};

std::atomic<bool> INDEX_JOB_RUNNING{false};
// reset_index sets this only after reading INDEX_JOB_RUNNING as true.
std::atomic<bool> INDEX_JOB_CANCEL{false};
std::atomic<std::int64_t> INDEX_JOB_FOLDER{-1};

std::atomic<bool> CLOSING{false};
std::atomic<bool> PANIC_HOOK_SET{false};

}  // namespace sorvik
