// The dispatcher's handlers of "search", "search_count" and "search_snippets": they decode the
// arguments with the dispatcher's rules, find the database and the active NAS client in the
// application state, call the commands and turn their results into replies. Included only by
// the command table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "search/count_command.h"
#include "search/remote_road.h"
#include "query/requests.h"
#include "search/search_command.h"
#include "search/snippets_command.h"

namespace sorvik::args {

// "args" of the search commands: the request record, as an object or as an array by position.
template <>
struct Decoder<query::SearchArgs> {
  static Decoded<query::SearchArgs> decode(const Json& v) {
    auto a = query::decode_search_args(v);
    if (!a) return std::unexpected(a.error().text());
    return std::move(*a);
  }
};

}  // namespace sorvik::args

namespace sorvik::search {

inline Result<ReplyValue> search_handler(const Call& c) {
  return with_args<StateRef, SearchArgs>(c, {"state", "args"}, [](StateRef state, SearchArgs a) -> Result<ReplyValue> {
    if (!state->db) return fail(AppError::db("database is not open"));
    const auto remote = current_remote_search(*state);
    auto rows = search_command(*state->db, remote.get(), a);
    if (!rows) return fail(rows.error());
    ReplyValue out = ReplyValue::array();
    for (const auto& h : *rows) out.push_back(hit_to_json(h));
    return out;
  });
}

inline Result<ReplyValue> search_count_handler(const Call& c) {
  return with_args<StateRef, SearchArgs>(c, {"state", "args"}, [&](StateRef state, SearchArgs a) -> Result<ReplyValue> {
    const auto remote = current_remote_search(*state);
    auto total = search_count_command(state->db, remote.get(), a);
    if (!total) return fail(total.error());
    return *total ? ReplyValue(**total) : ReplyValue(nullptr);
  });
}

inline Result<ReplyValue> search_snippets_handler(const Call& c) {
  return with_args<StateRef, std::vector<std::int64_t>, std::string>(
      c, {"state", "ids", "query"},
      [](StateRef state, std::vector<std::int64_t> ids, std::string query) -> Result<ReplyValue> {
        if (!state->db) return fail(AppError::db("database is not open"));
        const auto remote = current_remote_search(*state);
        auto pairs = search_snippets_command(*state->db, remote.get(), ids, query);
        if (!pairs) return fail(pairs.error());
        ReplyValue out = ReplyValue::array();
        for (auto& [id, excerpt] : *pairs) out.push_back(ReplyValue::array({id, std::move(excerpt)}));
        return out;
      });
}

}  // namespace sorvik::search
