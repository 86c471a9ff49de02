// Text previews: the kinds, the limits, the notices.
#include "fileops/preview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "core/language.h"
#include "extract/extract.h"
#include "extract/parser.h"
#include "extract/worker_pool.h"
#include "fileops/open_guard.h"
#include "files/file_io.h"
#include "platform/bounded_io/bounded_io.h"
#include "text/text.h"
#include "text/utf8.h"

namespace sorvik::fileops {

namespace {

constexpr std::array<std::string_view, 8> kPlainKinds = {"md", "txt", "csv", "log", "htm", "xml", "html", "json"};
constexpr std::array<std::string_view, 4> kOfficeKinds = {"docx", "xlsx", "pptx", "hwpx"};
constexpr std::uint64_t kOfficeLimit = 314'572'800;
constexpr std::uint64_t kDocumentLimit = 31'457'280;

std::string cut_notice() {
  return std::string(pick_text("\n\n[...잘림 — 전체는 기본 앱으로 열어주세요]",
                               "\n\n[...truncated — open in the default app for the full text]",
                               "\n\n[...一部のみ表示。全体は既定のアプリでご覧ください]"));
}

std::string_view cut_tail() {
  return pick_text("기본 앱으로 열어주세요]", "for the full text]", "既定のアプリでご覧ください]");
}

std::string folder_notice() {
  return std::string(pick_text("[폴더입니다 — 열면 파일 관리자에서 엽니다]",
                               "[This is a folder — opening it shows it in the file manager]",
                               "[フォルダーです。開くとファイルマネージャーで表示します]"));
}

std::string failed_notice() {
  return std::string(
      pick_text("[미리보기를 만들지 못했습니다 (시간 초과·손상된 파일) — 기본 앱으로 열어 주세요]",
                "[Couldn't create a preview (timed out or damaged file) — open it in the default app]",
                "[プレビューを作れませんでした (時間切れまたは壊れたファイル)。既定のアプリで開いてください]"));
}

// The extension of the file name: none for "..", no dot, a leading dot only or bad UTF-8.
std::string preview_ext(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0) return "";
  std::string ext(name.substr(dot + 1));
  if (!text::is_valid_utf8(ext)) return "";
  for (char& c : ext) c = text::ascii_lower(c);
  return ext;
}

std::string replace_bad_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) text::append_utf8(out, text::next_code_point(bytes, i));
  return out;
}

// The first kPlainPreviewBytes + 1 bytes (Text; empty when the file cannot be opened): read here
// for a file on a mount that answers by itself; by an extraction worker where the read may hang
// (bounded_io's rule), so that the deadline holds and a share that stops answering is told as
// such. Any other kind says why that worker gave up (the deadline, a share that does not answer).
extract::ParseOutcome plain_head(const std::string& path, std::chrono::steady_clock::time_point deadline) {
  using Kind = extract::ParseOutcome::Kind;
  if (bounded_io::goes_through_helper(path)) {
    extract::ParseLimits limits;
    limits.deadline = deadline;
    limits.urgent = true;
    auto head = extract::read_head_in_worker(path, kPlainPreviewBytes + 1, limits);
    if (head.kind == Kind::Failed) return {Kind::Text, {}};
    return head;
  }
  // fs-gate: local plain_head took the worker's road above for a path goes_through_helper names
  const int fd = files::open_regular_file(path);
  if (fd < 0) return {Kind::Text, {}};
  std::string data(kPlainPreviewBytes + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return {Kind::Text, std::move(data)};
}

PreviewText plain_preview(const std::string& path, std::chrono::steady_clock::time_point deadline) {
  using Kind = extract::ParseOutcome::Kind;
  const auto head = plain_head(path, deadline);
  if (head.kind == Kind::NoAnswer) return {{}, true, true};
  if (head.kind != Kind::Text) return {failed_notice(), true};
  const std::string& data = head.text;
  const bool more = data.size() > kPlainPreviewBytes;
  std::string text = replace_bad_utf8(std::string_view(data).substr(0, std::min(data.size(), kPlainPreviewBytes)));
  if (more) text += cut_notice();
  return {std::move(text), false};
}

// Whether a document's extraction ended for a reason that is not the document's own: no
// worker or memory free before the deadline, a share that stopped answering, a worker killed
// from outside. Such a failure is worth asking again.
bool not_the_documents_fault(extract::ParseOutcome::Kind kind) {
  using Kind = extract::ParseOutcome::Kind;
  return kind == Kind::Unfinished || kind == Kind::BackPressure || kind == Kind::NeedsMore;
}

PreviewText document_preview(const std::string& path, std::string_view ext, std::uint64_t size,
                             std::chrono::steady_clock::time_point deadline) {
  const bool office = std::find(kOfficeKinds.begin(), kOfficeKinds.end(), ext) != kOfficeKinds.end();
  if (size > (office ? kOfficeLimit : kDocumentLimit)) {
    return {fmt::format(fmt::runtime(pick_text("[파일이 너무 커서({} MB) 미리보기를 건너뜁니다 — 기본 앱으로 열어 주세요]",
                                              "[File too large ({} MB) to preview — open it in the default app]",
                                              "[ファイルが大きすぎてプレビューできません ({} MB)。既定のアプリで開いてください]")),
                       size / 1'048'576),
            false};
  }
  // The preview takes a worker kept for previews and memory that indexing leaves free, so a
  // running job does not hold it up; a hung read in the worker ends with the deadline.
  extract::ParseLimits limits;
  limits.deadline = deadline;
  limits.urgent = true;
  extract::ParseOutcome outcome;
  try {
    outcome = extract::run_parser(path, limits);
  } catch (const std::exception&) {
    outcome.kind = extract::ParseOutcome::Kind::NoText;
  }
  if (outcome.kind == extract::ParseOutcome::Kind::NoAnswer) return {{}, true, true};
  if (outcome.kind != extract::ParseOutcome::Kind::Text) return {failed_notice(), not_the_documents_fault(outcome.kind)};
  std::string text = text::nfc(outcome.text);
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size() && chars < kDocumentPreviewChars) {
    text::next_code_point(text, i);
    ++chars;
  }
  if (i < text.size()) {
    text.resize(i);
    text += cut_notice();
  }
  return {std::move(text), false};
}

}  // namespace

nlohmann::ordered_json preview_result_json(const PreviewResult& r) {
  nlohmann::ordered_json out;
  out["content"] = r.content;
  out["truncated"] = r.truncated;
  out["ext"] = r.ext;
  out["size"] = r.size;
  if (r.retry) out["retry"] = true;
  return out;
}

PreviewText extract_preview(const std::string& path, std::string_view ext, std::uint64_t size,
                            std::chrono::steady_clock::time_point deadline) {
  if (std::find(kPlainKinds.begin(), kPlainKinds.end(), ext) != kPlainKinds.end()) return plain_preview(path, deadline);
  if (ext.empty() || !extract::is_extractable_ext("x." + std::string(ext))) return {};
  return document_preview(path, ext, size, deadline);
}

namespace {

// A file whose share does not answer: the page is told so, and asks again next time (the file
// is not at fault).
PreviewResult no_answer_preview(std::string_view path) {
  return PreviewResult{bounded_io::no_answer_error(path).text(), false, preview_ext(path), 0, true};
}

}  // namespace

Result<PreviewResult> preview_file(const AppState& state, std::string_view path) {
  const auto deadline = std::chrono::steady_clock::now() + kPreviewDeadline;
  // The file check is bounded (a share that does not answer gives up after a few seconds), so
  // it leaves most of the deadline to the extraction.
  auto real = admit_real_path(state, path);
  if (!real && bounded_io::is_no_answer(real.error())) return no_answer_preview(path);
  if (!real) return fail(real.error());
  const auto meta = bounded_io::stat_path(*real);
  if (meta.err == bounded_io::NO_ANSWER) return no_answer_preview(path);
  const bool readable = meta.err == 0;
  const struct stat& st = meta.st;
  if (readable && S_ISDIR(st.st_mode)) return PreviewResult{folder_notice(), false, "", 0};
  PreviewResult out;
  out.ext = preview_ext(path);
  out.size = readable ? static_cast<std::uint64_t>(st.st_size) : 0;
  auto text = extract_preview(*real, out.ext, out.size, deadline);
  if (text.no_answer) {
    PreviewResult silent = no_answer_preview(path);
    silent.size = out.size;
    return silent;
  }
  out.content = std::move(text.content);
  out.retry = text.retry;
  out.truncated = out.content.ends_with(cut_tail());
  return out;
}

}  // namespace sorvik::fileops
