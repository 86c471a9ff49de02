// The commands the dispatcher answers itself: "set_language", "get_excludes",
// "list_folders_cached", "add_folder", "is_indexing" and "cancel_indexing".
#include "app/core_commands.h"

#include <fstream>
#include <iterator>

#include "app/args.h"
#include "app/language.h"
#include "app/network_path.h"
#include "app/process.h"
#include "db/folders.h"
#include "excludes/excludes.h"
#include "indexer/runner.h"

namespace sorvik {

namespace {

using OJson = nlohmann::ordered_json;

// Accepts a record in two forms: an object with named fields, or an array in the order id, path,
// added_at, is_network, needs_reindex, such as [3,"/srv/a",1700000000,false,true]. One field that
// does not decode rejects the whole record.
std::optional<FolderView> folder_view_from_json(const nlohmann::json& v) {
  FolderView f;
  if (v.is_object()) {
    auto id = args::record_field<std::int64_t>(v, "id");
    auto path = args::record_field<std::string>(v, "path");
    auto added = args::record_field<std::int64_t>(v, "added_at");
    auto net = args::record_field<bool>(v, "is_network");
    auto reindex = args::record_field<bool>(v, "needs_reindex");
    if (!id || !path || !added || !net || !reindex) return std::nullopt;
    return FolderView{*id, std::move(*path), *added, *net, *reindex};
  }
  // The exact length must be checked first, because indexing a constant JSON array past its end is
  // undefined.
  if (!v.is_array() || v.size() != 5) return std::nullopt;
  auto id = args::Decoder<std::int64_t>::decode(v[0]);
  auto path = args::Decoder<std::string>::decode(v[1]);
  auto added = args::Decoder<std::int64_t>::decode(v[2]);
  auto net = args::Decoder<bool>::decode(v[3]);
  auto reindex = args::Decoder<bool>::decode(v[4]);
  if (!id || !path || !added || !net || !reindex) return std::nullopt;
  return FolderView{*id, std::move(*path), *added, *net, *reindex};
}

std::optional<std::string> read_whole_file(const std::filesystem::path& p) {
  std::error_code ec;
  // The overload with an error code reports a missing or unreachable path as false instead of
  // throwing.
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Frees the job slots after an early failure of add_folder.
void release_job_slots() {
  // The folder is cleared while the running flag is still held. In the reverse order a new
  // add_folder could claim the flag and store its id, only for this line to overwrite it with -1.
  INDEX_JOB_FOLDER.store(-1);
  INDEX_JOB_RUNNING.store(false);
}

// The folder's first indexing job, on the blocking pool and not awaited; the job frees the
// slots when it ends (or when it is dropped without running).
void start_add_folder_job(const AppContext& ctx, std::shared_ptr<db::Db> db, std::shared_ptr<WatcherMap> watchers,
                          std::string path, std::int64_t id) {
  indexer::start_add_folder_job(indexer::JobEnv{std::move(db), std::move(watchers), ctx.shell, ctx.runtime}, id,
                                std::move(path));
}

}  // namespace

std::optional<std::vector<FolderView>> parse_folder_snapshot(std::string_view text) {
  // The default parse accepts white space around the value and refuses anything else after it.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, bad JSON comes back as a discarded value. "[]" is a valid empty snapshot,
  // while "{}" is refused.
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::vector<FolderView> out;
  out.reserve(doc.size());
  for (const auto& e : doc) {
    auto f = folder_view_from_json(e);
    // One bad entry rejects the whole snapshot, so a partial list is not shown as if it were
    // complete.
    if (!f) return std::nullopt;
    out.push_back(std::move(*f));
  }
  return out;
}

// The ordered type keeps keys as inserted, so the order of these assignments is the field order of
// the reply.
OJson index_report_json(const IndexReport& r) {
  OJson j = OJson::object();
  j["folder_id"] = r.folder_id;
  j["scanned"] = r.scanned;
  j["indexed"] = r.indexed;
  j["skipped"] = r.skipped;
  j["errors"] = r.errors;
  j["is_network"] = r.is_network;
  j["watching"] = r.watching;
  return j;
}

void set_language(const AppContext& ctx, bool en, const std::optional<std::string>& lang) {
  // "lang" wins over "en": true with "ja" gives "ja", while false without "lang" gives "ko".
  std::string_view code = lang ? std::string_view(*lang) : (en ? "en" : "ko");
  std::uint8_t value = language_from_code(code);
  // The exchange returns the previous value in the same step, so the callback runs only on a real
  // change. The file is written even when the language stays the same.
  std::uint8_t old = exchange_ui_language(value);
  if (old != value && ctx.on_language_changed) ctx.on_language_changed();
  if (ctx.data_dir) write_language_file(*ctx.data_dir, value);
}

OJson get_excludes() {
  auto rules = excludes::current_excludes();
  OJson j = OJson::object();
  j["hidden_system"] = rules->hidden_system;
  j["include_all"] = rules->include_all;
  j["folders"] = rules->folders;
  j["patterns"] = rules->patterns;
  return j;
}

// No data folder, an unreadable file and an invalid snapshot all give an empty list, so callers
// cannot tell these from having no folders.
std::vector<FolderView> list_folders_cached(const AppContext& ctx) {
  if (!ctx.data_dir) return {};
  auto text = read_whole_file(*ctx.data_dir / "folders-snapshot.json");
  if (!text) return {};
  auto folders = parse_folder_snapshot(*text);
  if (!folders) return {};
  return std::move(*folders);
}

std::optional<std::int64_t> is_indexing() {
  // -1 means no folder. While add_folder has claimed the job but not yet stored its id, this still
  // answers none.
  std::int64_t id = INDEX_JOB_FOLDER.load();
  if (id == -1) return std::nullopt;
  return id;
}

// Only raises a flag and does not wait for the job to stop.
void cancel_indexing() { INDEX_JOB_CANCEL.store(true); }

Result<IndexReport> add_folder(const AppContext& ctx, const std::shared_ptr<AppState>& state,
                               const std::string& path) {
  // The atomic exchange lets just one of two simultaneous callers through. The refused one must
  // not release the slots, as they belong to the other job.
  if (INDEX_JOB_RUNNING.exchange(true)) {
    return fail(AppError::msg3("이미 다른 인덱싱이 진행 중입니다.", "Another indexing job is already running.",
                               "ほかのインデックス作成がすでに実行中です。"));
  }
  // Cleared only after the claim, so a refused call cannot erase a cancel meant for the running
  // job, and an old cancel does not stop this one.
  INDEX_JOB_CANCEL.store(false);
  // The trimmed text only decides emptiness; the path is registered exactly as sent.
  if (trim_white_space(path).empty()) {
    release_job_slots();
    return fail(AppError::msg3("빈 경로", "Empty path", "パスが空です"));
  }
  if (!state->db) {
    release_job_slots();
    return fail(AppError::db("database is not open"));
  }
  auto id = db::insert_folder(*state->db, path);
  if (!id) {
    release_job_slots();
    return fail(id.error());
  }
  (void)db::set_needs_reindex(*state->db, *id, true);  // the job clears it when it succeeds
  // Stored before the job starts: a quick job could otherwise free the slots first, and this late
  // store would leave a finished folder showing as running.
  INDEX_JOB_FOLDER.store(*id);
  bool network = is_network_path(path);
  start_add_folder_job(ctx, state->db, state->watchers, path, *id);
  // The job is not awaited, so the scan counts keep their initial values here.
  IndexReport report;
  report.folder_id = *id;
  report.is_network = network;
  report.watching = !network;
  return report;
}

}  // namespace sorvik
