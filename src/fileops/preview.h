// "preview_file": the text of the selected result for the preview panel. Plain-text kinds are
// read directly (the first 256 KiB), document kinds go through the content extractor with its
// 20-second limit and size limits, long text is cut with a notice, and every problem with the
// file becomes a notice in place of text. Behind the open guard, links resolved. A file on a share
// that does not answer gets "The network folder does not answer: {}" (the path as asked) with
// `retry`, within the bound of a data call there, not the preview's deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/errors.h"

namespace sorvik::fileops {

inline constexpr std::size_t kPlainPreviewBytes = 262'144;
inline constexpr std::size_t kDocumentPreviewChars = 50'000;
// The whole reply, file check, wait for a worker and extraction included, ends by then: the
// extractor's 20 seconds, less a margin for the reply to reach the page.
inline constexpr std::chrono::milliseconds kPreviewDeadline{19'500};

struct PreviewResult {
  std::string content;
  bool truncated = false;
  std::string ext;
  std::uint64_t size = 0;
  // The preview failed for a reason that is not the file's (no worker free in time, a share
  // that does not answer): the page asks again rather than keeping the notice.
  bool retry = false;
};
nlohmann::ordered_json preview_result_json(const PreviewResult& r);

Result<PreviewResult> preview_file(const AppState& state, std::string_view path);

// The content for a file of this (lower-case) extension and size; never fails. A document not
// extracted by `deadline` gets the extraction-failed notice, with `retry` when the document was
// not the cause. A file on a share that stopped answering while it was read (given up by the
// bound of any data call there, bounded_io.h) gets `no_answer` instead, for preview_file to
// say so with the path the page asked for.
struct PreviewText {
  std::string content;
  bool retry = false;
  bool no_answer = false;
};
PreviewText extract_preview(const std::string& path, std::string_view ext, std::uint64_t size,
                            std::chrono::steady_clock::time_point deadline);

}  // namespace sorvik::fileops
