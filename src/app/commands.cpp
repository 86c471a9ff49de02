// The table of the page's commands: name, kind and handler. Each handler decodes its
// arguments in the command's order and calls its body.
#include "app/commands.h"

#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "app/background.h"
#include "app/fileops_handlers.h"
#include "indexer/folder_commands.h"
#include "app/general_commands.h"
#include "db/commands.h"
#include "db/maintenance.h"
#include "app/network_handlers.h"
#include "app/search_handlers.h"
#include "indexer/excludes_command.h"
#include "indexer/folder_commands.h"
#include "indexer/names_collector.h"
#include "indexer/verify.h"
#include "service/commands.h"
#include "volumes/drives.h"

namespace sorvik {

namespace {

using args::JsonObject;
using std::int32_t;
using std::int64_t;
using std::optional;
using std::string;
using std::uint32_t;
using std::vector;
// These short names fill the kind column of the table. A row marked S holds the event-loop thread
// until its handler returns, while a row marked B is handed to the blocking pool.
constexpr CommandKind S = CommandKind::Sync;
constexpr CommandKind A = CommandKind::Async;
constexpr CommandKind B = CommandKind::Blocking;


// "en" matters only when "lang" is absent. The body has no result of its own, so the empty Status
// stands for success and to_reply turns it into a JSON null.
Result<ReplyValue> h_set_language(const Call& c) {
  return with_args<bool, optional<string>>(c, {"en", "lang"}, [&](bool en, optional<string> lang) {
    set_language(c.ctx, en, lang);
    return Status{};
  });
}

Result<ReplyValue> h_add_folder(const Call& c) {
  // The return type is spelled out because the lambda returns a failure on one path and a JSON
  // value on the other, which the compiler could not deduce. The keys are paired with the types
  // and the lambda's parameters by position, so all three lists must keep the same order.
  return with_args<StateRef, string>(c, {"state", "path"}, [&](StateRef state, string path) -> Result<ReplyValue> {
    auto report = indexer::add_folder(c.ctx, state, path);
    // The error is wrapped anew because the body's Result holds a report, not a ReplyValue.
    if (!report) return fail(report.error());
    return index_report_json(*report);
  });
}

Result<ReplyValue> h_cancel_indexing(const Call& c) {
  // With no types and no keys nothing is decoded, so whatever the request carries in its arguments
  // is ignored.
  return with_args<>(c, {}, [] {
    indexer::cancel_indexing();
    return Status{};
  });
}

Result<ReplyValue> h_is_indexing(const Call& c) {
  return with_args<>(c, {}, []() -> Result<ReplyValue> {
    auto id = indexer::is_indexing();
    // The test is for the presence of an id, not its value, so an id of 0 would still be sent as a
    // number. Both arms are made ReplyValue because a number and nullptr share no common type.
    return id ? ReplyValue(*id) : ReplyValue(nullptr);
  });
}

Result<ReplyValue> h_list_folders_cached(const Call& c) {
  return with_args<>(c, {}, [&]() -> Result<ReplyValue> {
    // Starting from an explicit array makes an empty list go out as [], where a
    // default-constructed value would be sent as null.
    ReplyValue out = ReplyValue::array();
    // This needs only the context, not the injected state, so it can answer before AppState is
    // registered. There is no failure branch: the page gets an array either way.
    for (const auto& f : indexer::list_folders_cached(c.ctx)) out.push_back(folder_view_json(f));
    return out;
  });
}

Result<ReplyValue> h_get_excludes(const Call& c) {
  return with_args<>(c, {}, []() -> Result<ReplyValue> { return indexer::get_excludes(); });
}

Result<ReplyValue> h_reindex_folder(const Call& c) {
  return with_args<StateRef, int64_t>(c, {"state", "id"}, [&](StateRef state, int64_t id) -> Result<ReplyValue> {
    // decode_one has already refused a missing state, so the pointer can be dereferenced here
    // without another check.
    auto report = indexer::reindex_folder(c.ctx, *state, id);
    if (!report) return fail(report.error());
    return index_report_json(*report);
  });
}

Result<ReplyValue> h_remove_folder(const Call& c) {
  // A Status needs no unpacking: to_reply passes its error on, or answers null on success.
  return with_args<StateRef, int64_t>(c, {"state", "id"}, [](StateRef state, int64_t id) -> Status {
    return indexer::remove_folder(*state, id);
  });
}

Result<ReplyValue> h_verify_folder(const Call& c) {
  return with_args<StateRef, int64_t>(c, {"state", "id"}, [&](StateRef state, int64_t id) -> Result<ReplyValue> {
    auto report = indexer::verify_folder(c.ctx, *state, id);
    if (!report) return fail(report.error());
    return indexer::verify_report_json(*report);
  });
}

// Unlike the cached list, this one needs the registered state and reports a failure to the page
// instead of hiding it behind an empty list.
Result<ReplyValue> h_list_folders(const Call& c) {
  return with_args<StateRef>(c, {"state"}, [&](StateRef state) -> Result<ReplyValue> {
    auto folders = indexer::list_folders(c.ctx, *state);
    if (!folders) return fail(folders.error());
    ReplyValue out = ReplyValue::array();
    for (const auto& f : *folders) out.push_back(folder_view_json(f));
    return out;
  });
}

Result<ReplyValue> h_set_excludes(const Call& c) {
  // The keys are the page's camelCase names and must match the request exactly. Decoding stops at
  // the first refusal, so a bad "hiddenSystem" is reported even when "patterns" is wrong too, and
  // no rule is changed.
  return with_args<StateRef, bool, optional<bool>, vector<string>, vector<string>>(
      c, {"state", "hiddenSystem", "includeAll", "folders", "patterns"},
      [&](StateRef state, bool hidden, optional<bool> include_all, vector<string> folders,
          vector<string> patterns) -> Result<ReplyValue> {
        // The lambda owns both lists by value, so they can be moved into the call instead of
        // copied.
        auto change = indexer::set_excludes(*state, c.ctx.data_dir, hidden, include_all, std::move(folders),
                                            std::move(patterns));
        if (!change) return fail(change.error());
        return indexer::excludes_reply_json(*change);
      });
}

Result<ReplyValue> h_checkpoint_db(const Call& c) {
  return with_args<StateRef>(c, {"state"}, [](StateRef state) -> Status {
    // The state can be registered while its database pointer is null. Without this check the next
    // line would dereference that null pointer.
    if (!state->db) return fail(AppError::db("database is not open"));
    return db::checkpoint_wal(*state->db);
  });
}

Result<ReplyValue> h_reset_index(const Call& c) {
  return with_args<StateRef>(c, {"state"}, [](StateRef state) -> Status { return db::reset_index(*state); });
}

Result<ReplyValue> h_reset_run_counts(const Call& c) {
  return with_args<StateRef, optional<string>>(c, {"state", "path"},
                                                [](StateRef state, optional<string> path) -> Status {
                                                  // An absent path is handed on as it is;
                                                  // db::reset_run_counts decides what that means.
                                                  return db::reset_run_counts(*state, path);
                                                });
}

// A new command needs one row here with a name no other row has. If two rows shared a name, both
// would be in the table but find_command would reach only the first. Choose S only for work short
// enough to run on the event-loop thread.
vector<CommandSpec> build_table() {
  return {
      // Application core.
      {"set_language", S, h_set_language},
      {"is_elevated", S,
       [](const Call& c) {
         return with_args<>(c, {}, []() -> Result<ReplyValue> { return ReplyValue(is_elevated_command()); });
       }},
      {"show_on_next_start", S,
       [](const Call& c) {
         return with_args<>(c, {}, [&]() -> Status {
           show_on_next_start(c.ctx);
           return {};
         });
       }},
      {"open_donate", S, [](const Call& c) { return with_args<>(c, {}, [] { return open_donate(); }); }},
      {"open_website", S, [](const Call& c) { return with_args<>(c, {}, [] { return open_website(); }); }},
      {"get_background_settings", S,
       [](const Call& c) {
         // Capturing the call by reference is sound because with_args runs the lambda before it
         // returns; nothing keeps the lambda afterwards.
         return with_args<>(c, {}, [&]() -> Result<ReplyValue> {
           return background::to_json(background::read_background_settings(c.ctx));
         });
       }},
      {"set_background_settings", S,
       [](const Call& c) {
         return with_args<bool, optional<string>, bool>(
             c, {"keepInTray", "hotkey", "autostart"},
             [&](bool keep, optional<string> hotkey, bool autostart) -> Result<ReplyValue> {
               // The reply is built from the settings this call returns, not from the arguments,
               // and has the same shape as that of "get_background_settings".
               auto r = background::set_background_settings(c.ctx, keep, hotkey, autostart);
               if (!r) return fail(r.error());
               return background::to_json(*r);
             });
       }},
      {"preview_file", B, fileops::preview_file_handler},
      {"prune_if_inaccessible", B, fileops::prune_if_inaccessible_handler},
      // Database.
      {"reset_index", B, h_reset_index},
      {"reset_run_counts", B, h_reset_run_counts},
      {"checkpoint_db", B, h_checkpoint_db},
      // Drives and the privileged service.
      {"fixed_drives", S,
       [](const Call& c) {
         return with_args<>(c, {}, []() -> Result<ReplyValue> { return volumes::fixed_drives_reply(); });
       }},
      {"extra_drives", B,
       [](const Call& c) { return with_args<>(c, {}, []() -> Result<ReplyValue> { return volumes::extra_drives_reply(); }); }},
      {"service_status", B,
       [](const Call& c) {
         return with_args<>(c, {}, []() -> Result<ReplyValue> { return ReplyValue(service::service_status()); });
       }},
      {"set_service_installed", B,
       [](const Call& c) {
         return with_args<bool>(c, {"install"}, [](bool install) -> Status {
           // A failure returns before the wake-up below, so the collectors are not woken for a
           // service that could not be installed. A removal skips the wake-up as well.
           if (auto r = service::set_service_installed(install); !r) return r;
           // A new service can serve the update threads at once.
           if (install) indexer::wake_names_collectors();
           return {};
         });
       }},
      // Search.
      {"search", B, search::search_handler},
      {"search_count", B, search::search_count_handler},
      {"search_snippets", B, search::search_snippets_handler},
      // Registered folders and indexing.
      {"add_folder", B, h_add_folder},
      {"reindex_folder", B, h_reindex_folder},
      {"remove_folder", B, h_remove_folder},
      {"verify_folder", B, h_verify_folder},
      {"cancel_indexing", S, h_cancel_indexing},
      {"is_indexing", S, h_is_indexing},
      {"list_folders", B, h_list_folders},
      {"list_folders_cached", S, h_list_folders_cached},
      {"get_excludes", S, h_get_excludes},
      {"set_excludes", B, h_set_excludes},
      // File operations.
      {"open_path", B, fileops::open_path_handler},
      {"reveal_path", B, fileops::reveal_path_handler},
      {"thumbnail", B, fileops::thumbnail_handler},
      {"file_icon", B, fileops::file_icon_handler},
      {"rename_path", B, fileops::rename_path_handler},
      {"trash_paths", B, fileops::trash_paths_handler},
      {"restore_from_trash", B, fileops::restore_from_trash_handler},
      {"start_file_drag", B, fileops::start_file_drag_handler},
      {"copy_files_to_clipboard", B, fileops::copy_files_to_clipboard_handler},
      {"shell_menu", B, fileops::shell_menu_handler},
      {"export_results", B, fileops::export_results_handler},
      {"copy_with_options", B, fileops::copy_with_options_handler},
      {"cancel_copy", S, fileops::cancel_copy_handler},
      // NAS server and network shares.
      {"set_remote_mode", B, network_handlers::set_remote_mode},
      {"get_remote_mode", B, network_handlers::get_remote_mode},
      {"nas_login", B, network_handlers::nas_login},
      {"nas_whoami", B, network_handlers::nas_whoami},
      {"nas_admin_stats", B, network_handlers::nas_admin_stats},
      {"nas_logout", B, network_handlers::nas_logout},
      {"nas_restore_session", S, network_handlers::nas_restore_session},
      {"nas_token_get", B, network_handlers::nas_token_get},
      {"nas_token_set", B, network_handlers::nas_token_set},
      {"connect_smb", B, network_handlers::connect_smb},
      {"smb_authenticate", B, network_handlers::smb_authenticate},
      {"browse_smb", B, network_handlers::browse_smb},
      // On the blocking pool: the desktop's share mount is listed (in a helper, within a bound),
      // and the page's other commands must not wait for it.
      {"list_network_mounts", B, network_handlers::list_network_mounts},
      {"reset_all_connections", B, network_handlers::reset_all_connections},
  };
}

}  // namespace

const vector<CommandSpec>& command_table() {
  // Built on the first call, and only once even if several threads arrive together. The vector
  // does not change afterwards, so pointers to its rows stay valid until the process's statics are
  // destroyed.
  static const vector<CommandSpec> table = build_table();
  return table;
}

// An unknown name gives nullptr, which the caller must check. The comparison is exact: "Search"
// does not find "search".
const CommandSpec* find_command(std::string_view name) {
  // The map owns neither names nor rows; it points into the table. Calling command_table() while
  // the map is being built completes the table first, so the table is also destroyed after the
  // map.
  static const std::unordered_map<std::string_view, const CommandSpec*> by_name = [] {
    std::unordered_map<std::string_view, const CommandSpec*> m;
    // The loop variable must stay a reference, since the address of a copy would dangle after each
    // turn. emplace leaves an existing key alone, so the first row wins for a repeated name.
    for (const auto& spec : command_table()) m.emplace(spec.name, &spec);
    return m;
  }();
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

}  // namespace sorvik
