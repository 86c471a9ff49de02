// The NAS server road of the search commands: the narrow interface the search needs of a NAS
// client (search and snippets, each a Result), how the commands find the active client in
// the application state, and the remote half of "search" with its paged path-term filter.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/errors.h"
#include "query/requests.h"
#include "search/types.h"

namespace sorvik::search {

class RemoteSearch {
 public:
  virtual ~RemoteSearch() = default;
  // POST /api/search with the query and every present field of the record. A refused session
  // is AuthExpired; any other failure is the client's error text.
  virtual Result<std::vector<Hit>> search(const SearchArgs& args) = 0;
  // POST /api/snippets with the ids and the query: id -> excerpt. Errors as for search.
  virtual Result<std::map<std::int64_t, std::string>> snippets(const std::vector<std::int64_t>& ids,
                                                               std::string_view query) = 0;
};

// The active NAS client of the application state as the search sees it (a copy of the client,
// taken under the state's lock and used without it), or none when server mode is off or the
// client is not signed in.
std::shared_ptr<RemoteSearch> current_remote_search(const AppState& state);

// Page size and the last page offset of the paged search with path terms.
inline constexpr std::uint64_t kRemotePage = 2000;
inline constexpr std::uint64_t kRemoteMaxOffset = 10000;

// The rows of the NAS server for a request: none for folders only; with path terms, pages of
// 2000 rows filtered by the folded terms until the page is full; otherwise one call with the
// record as received. The first failure is the result (earlier pages are dropped).
Result<std::vector<Hit>> remote_search_rows(RemoteSearch& remote, const SearchArgs& args);

}  // namespace sorvik::search
