// Opening, revealing and counting openings.
#include "fileops/open_path.h"

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/language.h"
#include "db/db.h"
#include "fileops/open_guard.h"
#include "fileops/services.h"
#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"
#include "platform/launcher/launcher.h"

namespace sorvik::fileops {

namespace {

// Opens or reveals one path for the user, asking first when the file could run code. Both jobs
// start with admit_real_path and act on the resolved path it returns, while warnings and
// run_history keep the path as given. A share URL goes straight to the launcher; a local path is
// checked on disk first through the bounded calls. An opening is counted only after the launch
// reported success.
std::string program_warning(std::string_view path) {
  return fmt::format(fmt::runtime(pick_text("실행될 수 있는 파일입니다. 정말 여시겠습니까?\n\n{}",
                                            "This file can run as a program. Open it anyway?\n\n{}",
                                            "このファイルはプログラムとして実行される可能性があります。開きますか？\n\n{}")),
                     paths::display_form(path));
}

}  // namespace

Status open_path_job(const AppContext& ctx, const AppState& state, std::string_view path) {
  auto real = admit_real_path(state, path);
  if (!real) return fail(real.error());
  // This branch comes before the local one because a URL cannot be examined on disk: only the
  // extension decides on the warning.
  if (is_share_url(*real)) {
    // An unmounted share of the NAS server: the file manager mounts it as it opens the file.
    if (program_extension(path) && !confirm_dialog(ctx, program_warning(path))) return {};
    if (auto opened = launcher::open_default(*real); !opened) return opened;
    record_run_history(state.db.get(), path);
    return {};
  }
  // Both names are tested: a link "notes.txt" leading to a script is caught by its target, a link
  // "run.desktop" by its own name. Declining returns success, with nothing opened or counted.
  if ((program_extension(path) || is_program_file(*real)) && !confirm_dialog(ctx, program_warning(path))) return {};
  if (auto opened = shell_open_path(*real); !opened) return opened;
  record_run_history(state.db.get(), path);
  return {};
}

Status reveal_path_job(const AppState& state, std::string_view path) {
  auto real = admit_real_path(state, path);
  if (!real) return fail(real.error());
  if (is_share_url(*real)) {
    // Going up from the share itself may leave no share URL; the target is then opened instead of
    // its parent.
    const auto parent = paths::parent_of(*real);
    return launcher::open_default(parent && is_share_url(*parent) ? *parent : *real);
  }
  return reveal_in_folder(*real);
}

Status shell_open_path(std::string_view path) {
  const auto meta = bounded_io::stat_path(path);
  if (meta.err == bounded_io::NO_ANSWER) return fail(bounded_io::no_answer_error(path));
  if (meta.err != 0) return fail(AppError::msg(os_error_text(meta.err)));
  return open_with_shell(path);
}

Status open_with_shell(std::string_view target) {
  const std::string t(target);
  const auto meta = bounded_io::stat_path(t);
  // A failed stat or a refused show_folders is no error here; both fall through to the default
  // opener.
  if (meta.err == 0 && S_ISDIR(meta.st.st_mode) && launcher::show_folders({paths::file_uri(t)})) return {};
  return launcher::open_default(t);
}

Status reveal_in_folder(std::string_view path) {
  auto real = bounded_io::real_path(path);
  if (real.err == bounded_io::NO_ANSWER) return fail(bounded_io::no_answer_error(path));
  if (real.err != 0) return fail(AppError::msg(os_error_text(real.err)));
  // The resolved path is the one shown, so a link is revealed as its target, in the target's
  // folder. "/" has no parent and fails below.
  const std::string canonical = std::move(real.real_path);
  const auto parent = paths::parent_of(canonical);
  if (!parent) return fail(AppError::msg(fmt::format("Path doesn't have a parent: {}", canonical)));
  if (launcher::show_items({paths::file_uri(canonical)})) return {};
  return launcher::open_default(*parent);
}

bool confirm_dialog(const AppContext& ctx, std::string_view message) {
  auto ws = window_services(ctx);
  if (!ws) return false;
  WindowServices::MessageDialog d;
  d.title = "Sorvik";
  d.text = std::string(message);
  d.kind = WindowServices::MessageKind::Warning;
  d.buttons = {std::string(tr("열기", "Open")), std::string(pick_text("취소", "Cancel", "キャンセル"))};
  const auto chosen = ws->message_dialog(d);
  // The answer is a button index, so Open must stay first in the list; a dialog without an answer
  // counts as a refusal.
  return chosen && *chosen == 0;
}

void notice_dialog(const AppContext& ctx, std::string_view message) {
  auto ws = window_services(ctx);
  if (!ws) {
    fmt::print(stderr, "[open] {}\n", message);
    return;
  }
  WindowServices::MessageDialog d;
  d.title = "Sorvik";
  d.text = std::string(message);
  d.kind = WindowServices::MessageKind::Error;
  ws->message_dialog(d);
}

void record_run_history(db::Db* db, std::string_view path) {
  if (db == nullptr) return;
  auto w = db->writer();
  // The path is the conflict key: a row with count 4 becomes 5, and excluded.last_run is the time
  // just bound.
  auto stmt = w->cached(
      "INSERT INTO run_history(path, count, last_run) VALUES(?1, 1, ?2) "
      "ON CONFLICT(path) DO UPDATE SET count = count + 1, last_run = excluded.last_run");
  Status done = stmt ? stmt->bind(1, path).bind(2, now_unix()).run() : Status(fail(stmt.error()));
  // The statement is cached for reuse, so it is reset after a failed run too.
  if (stmt) stmt->reset();
  if (!done) fmt::print(stderr, "[open] run_history 기록 실패: {}\n", done.error().text());
}

}  // namespace sorvik::fileops
