// The dispatcher's handlers of the file commands: they decode the arguments with the
// dispatcher's rules and run the bodies of src/fileops. Every one but "cancel_copy" is a
// blocking command: its dialogs wait for the user and its file work for the disk. Included
// only by the command table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/search_handlers.h"
#include "fileops/copier.h"
#include "fileops/export.h"
#include "fileops/filedrag.h"
#include "fileops/icons.h"
#include "fileops/open_path.h"
#include "fileops/preview.h"
#include "fileops/prune.h"
#include "fileops/rename.h"
#include "fileops/restore.h"
#include "fileops/shell_menu.h"
#include "fileops/thumbnail.h"
#include "fileops/trash.h"

namespace sorvik::args {

// "options" of "copy_with_options".
template <>
struct Decoder<fileops::CopyOptions> {
  // A refusal by decode_copy_options leaves here as text alone, because a decoder's error is a
  // string; the kind of the AppError is dropped at this point.
  static Decoded<fileops::CopyOptions> decode(const Json& v) {
    auto o = fileops::decode_copy_options(v);
    if (!o) return std::unexpected(o.error().text());
    return std::move(*o);
  }
};

}  // namespace sorvik::args

namespace sorvik::fileops {

// Turns a typed result into a reply. A failure passes on as the same AppError, so the dispatcher
// can still send both its text and its kind; to_json runs only on success, where *r is sure to
// hold a value.
template <class T, class F>
Result<ReplyValue> reply_as(Result<T> r, F&& to_json) {
  if (!r) return fail(r.error());
  return ReplyValue(to_json(*r));
}

// The lambda borrows c by reference, so it must run before this handler returns and must not be
// kept for later work. Types, names and lambda parameters are matched by position: StateRef
// belongs to "state", the string to "path".
inline Result<ReplyValue> open_path_handler(const Call& c) {
  return with_args<StateRef, std::string>(c, {"state", "path"}, [&](StateRef state, std::string path) {
    return to_reply(open_path_job(c.ctx, *state, path));
  });
}

inline Result<ReplyValue> reveal_path_handler(const Call& c) {
  return with_args<StateRef, std::string>(c, {"state", "path"}, [&](StateRef state, std::string path) {
    return to_reply(reveal_path_job(*state, path));
  });
}

inline Result<ReplyValue> thumbnail_handler(const Call& c) {
  // The page's arguments are decoded before the state, so that their errors read first.
  return with_args<std::string, std::uint32_t, StateRef>(
      c, {"path", "max", "state"}, [&](std::string path, std::uint32_t max, StateRef state) {
        // The page's max is only a request: make_thumbnail gets the size that
        // effective_thumbnail_size derives from it, not the raw number.
        const std::uint32_t size = effective_thumbnail_size(max);
        return to_reply(make_thumbnail(*state, path, size));
      });
}

inline Result<ReplyValue> file_icon_handler(const Call& c) {
  return with_args<std::string, bool>(c, {"ext", "isDir"}, [&](std::string ext, bool is_dir) {
    return to_reply(file_icon(ext, is_dir));
  });
}

// path and newName are both strings, so swapping them in one of the lists would still compile and
// rename the wrong thing; keep the three lists in step.
inline Result<ReplyValue> rename_path_handler(const Call& c) {
  return with_args<StateRef, std::string, std::string>(
      c, {"state", "path", "newName"}, [&](StateRef state, std::string path, std::string name) {
        return to_reply(rename_path(*state, path, name));
      });
}

inline Result<ReplyValue> trash_paths_handler(const Call& c) {
  return with_args<StateRef, std::vector<std::string>>(
      c, {"state", "paths"}, [&](StateRef state, std::vector<std::string> paths) {
        return reply_as(trash_paths(*state, paths), trash_result_json);
      });
}

// Ids are taken as signed integers, so a negative one can be named in the error. The whole list is
// checked before restore_from_trash runs: [7, -1] fails with "element 1: expected a non-negative
// integer", and id 7 is not restored either.
inline Result<ReplyValue> restore_from_trash_handler(const Call& c) {
  return with_args<StateRef, std::vector<std::int64_t>>(
      c, {"state", "ids"}, [&](StateRef state, std::vector<std::int64_t> raw) -> Result<ReplyValue> {
        std::vector<std::uint64_t> ids;
        for (std::size_t i = 0; i < raw.size(); ++i) {
          if (raw[i] < 0) {
            return fail(args::argument_error(c.command, "ids", fmt::format("element {}: expected a non-negative integer", i)));
          }
          // The check above makes this cast exact; without it -1 would become
          // 18446744073709551615.
          ids.push_back(static_cast<std::uint64_t>(raw[i]));
        }
        return reply_as(restore_from_trash(*state, ids), restore_result_json);
      });
}

inline Result<ReplyValue> start_file_drag_handler(const Call& c) {
  return with_args<StateRef, std::vector<std::string>>(
      c, {"state", "paths"}, [&](StateRef state, std::vector<std::string> paths) {
        return to_reply(start_file_drag(c.ctx, *state, paths));
      });
}

inline Result<ReplyValue> copy_files_to_clipboard_handler(const Call& c) {
  return with_args<StateRef, std::vector<std::string>>(
      c, {"state", "paths"}, [&](StateRef state, std::vector<std::string> paths) {
        return to_reply(copy_files_to_clipboard(c.ctx, *state, paths));
      });
}

// Hands over the StateRef itself, where the other handlers here that take a state pass *state.
inline Result<ReplyValue> shell_menu_handler(const Call& c) {
  return with_args<StateRef, std::vector<std::string>, double, double>(
      c, {"state", "paths", "x", "y"}, [&](StateRef state, std::vector<std::string> paths, double x, double y) {
        return to_reply(shell_menu(c.ctx, state, paths, x, y));
      });
}

inline Result<ReplyValue> export_results_handler(const Call& c) {
  return with_args<StateRef, query::SearchArgs, std::string, std::int32_t>(
      c, {"state", "args", "format", "tzOffsetMin"},
      [&](StateRef state, query::SearchArgs a, std::string format, std::int32_t tz) -> Result<ReplyValue> {
        // Three outcomes: a failure, a result, or success without a result, which the page
        // receives as null and must tell apart from an error. One * opens the Result, the second
        // the value inside it.
        auto r = export_results(c.ctx, *state, a, format, tz);
        if (!r) return fail(r.error());
        return *r ? ReplyValue(export_result_json(**r)) : ReplyValue(nullptr);
      });
}

inline Result<ReplyValue> copy_with_options_handler(const Call& c) {
  return with_args<StateRef, std::vector<std::string>, CopyOptions>(
      c, {"state", "paths", "options"}, [&](StateRef state, std::vector<std::string> paths, CopyOptions o) {
        return reply_as(copy_job(c.ctx, *state, paths, o), copy_summary_json);
      });
}

// Replies with success whatever cancel_copy found, so the reply does not prove that a copy was
// running or has already stopped.
inline Result<ReplyValue> cancel_copy_handler(const Call& c) {
  return with_args<>(c, {}, [] {
    cancel_copy();
    return Status{};
  });
}

inline Result<ReplyValue> preview_file_handler(const Call& c) {
  return with_args<StateRef, std::string>(c, {"state", "path"}, [&](StateRef state, std::string path) {
    return reply_as(preview_file(*state, path), preview_result_json);
  });
}

inline Result<ReplyValue> prune_if_inaccessible_handler(const Call& c) {
  return with_args<StateRef, std::string>(c, {"state", "path"}, [&](StateRef state, std::string path) {
    return to_reply(check_accessible(*state, path));
  });
}

}  // namespace sorvik::fileops
