// Deep links: the link grammar, percent decoding and the opening job.
#include "fileops/deep_link.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/language.h"
#include "fileops/open_guard.h"
#include "fileops/open_path.h"
#include "fileops/services.h"
#include "paths/paths.h"
#include "text/utf8.h"

namespace sorvik::fileops {

namespace {

constexpr std::string_view kScheme = "sorvik://";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the first "path=" parameter of a query.
std::optional<std::string_view> path_parameter(std::string_view query) {
  for (;;) {
    const auto amp = query.find('&');
    // Without another "&", `amp` is npos and substr takes the rest. "x=1&path=a&path=b" gives "a",
    // and "path=" alone gives an empty value, not none.
    const std::string_view piece = query.substr(0, amp);
    if (piece.starts_with("path=")) return piece.substr(5);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// "+" is a space, "%XX" a byte, a "%" with fewer than two bytes after it stays; a "%" before
// two bytes that are not both hex digits refuses the whole value.
std::optional<std::string> decode_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '+') {
      out.push_back(' ');
      continue;
    }
    // A full escape needs three characters counting the "%", so "100%" and "a%2" come through
    // unchanged.
    if (c != '%' || v.size() - i < 3) {
      out.push_back(c);
      continue;
    }
    const int hi = hex_value(v[i + 1]);
    const int lo = hex_value(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" is 2 * 16 + 15 = 47, the byte for "/". The step below passes over the two digits, and
    // the loop's own step passes over the "%".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The value is shown as the user reads it: an escaped byte of a path as U+FFFD.
std::string message(std::string_view ko, std::string_view en, std::string_view ja, std::string_view value) {
  return fmt::format(fmt::runtime(pick_text(ko, en, ja)), paths::display_form(value));
}

}  // namespace

std::optional<std::string> parse_deep_link(std::string_view link) {
  if (!link.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = link.substr(kScheme.size());
  const auto q = rest.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  const std::string_view target = rest.substr(0, q);
  if (target != "open" && target != "open/") return std::nullopt;
  const auto value = path_parameter(rest.substr(q + 1));
  if (!value) return std::nullopt;
  auto decoded = decode_value(*value);
  // UTF-8 is tested after decoding, because escapes can produce any byte: "%FF" is a well-formed
  // escape but not valid text.
  if (!decoded || !text::is_valid_utf8(*decoded)) return std::nullopt;
  return decoded;
}

void handle_deep_link(const AppContext& ctx, std::string_view link) {
  auto path = parse_deep_link(link);
  // A link that does not fit the grammar is dropped without a message to the user.
  if (!path) return;
  if (!ctx.runtime) {
    open_link_job(ctx, *path);
    return;
  }
  // The job may run after this call has returned, so it holds its own copy of the context and owns
  // the decoded path.
  ctx.runtime->spawn_blocking([ctx, p = std::move(*path)] { open_link_job(ctx, p); });
}

void open_link_job(const AppContext& ctx, const std::string& path) {
  auto state = app_state(ctx);
  if (!state) {
    fmt::print(stderr, "[deep-link] 앱 준비 전 — 무시: {}\n", path);
    return;
  }
  // Comes before the path is looked up, so a remote address gets its own message instead of the
  // one about the index.
  if (path.find("://") != std::string::npos) {
    notice_dialog(ctx, pick_text("원격 주소 링크는 열지 않습니다.", "Links to remote addresses aren't opened.",
                                 "リモートアドレスへのリンクは開きません。"));
    return;
  }
  auto real = admit_real_path(**state, path);
  if (!real) {
    notice_dialog(ctx, message("인덱스에 없는 파일이라 링크로 열 수 없습니다.\n\n{}",
                               "This file isn't in the index, so it can't be opened from a link.\n\n{}",
                               "このファイルはインデックスにないため、リンクから開けません。\n\n{}", path));
    return;
  }
  // Both names are tested, since they can differ: a harmless-looking path may lead to a program,
  // and the path in the link may carry a program's extension itself.
  if (program_extension(path) || is_program_file(*real)) {
    notice_dialog(ctx, message("실행될 수 있는 파일은 링크로 열 수 없습니다.\n\n{}",
                               "Files that can run as programs can't be opened from a link.\n\n{}",
                               "プログラムとして実行される可能性のあるファイルはリンクから開けません。\n\n{}", path));
    return;
  }
  // The user is asked only once the refusals above are past, so a yes is followed directly by the
  // attempt to open.
  if (!confirm_dialog(ctx, message("링크로 받은 파일을 엽니다.\n\n{}", "Open this file from a link?\n\n{}",
                                   "リンクから受け取ったファイルを開きますか？\n\n{}", path))) {
    return;
  }
  if (auto opened = shell_open_path(*real); !opened) {
    notice_dialog(ctx, message("열기 실패: {}", "Failed to open: {}", "開けませんでした: {}", opened.error().text()));
    return;
  }
  // Reached only after a successful open. The history gets the path as the link gave it, not the
  // resolved one.
  record_run_history((*state)->db.get(), path);
}

}  // namespace sorvik::fileops
