// The remote half of the search: the client look-up and the paged search with path terms.
#include "search/remote_road.h"

#include <algorithm>
#include <limits>

#include "remote/client.h"
#include "remote/remote_search.h"
#include "text/text.h"

namespace sorvik::search {

namespace {

// The search's view of a copy of the NAS client.
class NasSearch final : public RemoteSearch {
 public:
  explicit NasSearch(remote::RemoteClient client) : client_(std::move(client)) {}
  Result<std::vector<Hit>> search(const SearchArgs& args) override { return remote::remote_search(client_, args); }
  Result<std::map<std::int64_t, std::string>> snippets(const std::vector<std::int64_t>& ids,
                                                       std::string_view query) override {
    return remote::remote_snippets(client_, ids, query);
  }

 private:
  remote::RemoteClient client_;
};

}  // namespace

// The null result makes search_command and search_snippets_command skip their remote branch and
// answer from the local database. Those commands take a plain pointer, so the caller has to keep
// this shared pointer alive until they return.
std::shared_ptr<RemoteSearch> current_remote_search(const AppState& state) {
  auto client = remote::current_remote_client(state);
  if (!client) return nullptr;
  return std::make_shared<NasSearch>(std::move(*client));
}

namespace {

Result<std::vector<Hit>> paged_with_path_terms(RemoteSearch& remote, const SearchArgs& args) {
  const std::uint64_t wanted_offset = args.offset.value_or(0);
  const std::uint64_t wanted_limit = args.limit.value_or(300);
  // Number of matching rows to collect before stopping: offset 600 with limit 300 gives 900. The
  // sum saturates, because a wrapped value would be small and end the loop too early.
  const std::uint64_t target = wanted_limit > std::numeric_limits<std::uint64_t>::max() - wanted_offset
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : wanted_offset + wanted_limit;
  std::vector<std::string> terms;
  for (const auto& t : *args.path_terms) terms.push_back(text::fold_text(t));
  std::vector<Hit> kept;
  std::uint64_t page_offset = 0;
  while (true) {
    // The caller's offset and limit count rows that pass the filter, so they cannot go to the
    // server; each request carries its own page bounds instead.
    SearchArgs page = args;
    page.limit = kRemotePage;
    page.offset = page_offset;
    auto rows = remote.search(page);
    if (!rows) return fail(rows.error());
    // Taken before filtering: a short page means the server has no more rows, while the number
    // kept says nothing about that.
    const std::size_t returned = rows->size();
    for (auto& h : *rows) {
      // remote_search_rows has already answered a request for folders only, so through that path
      // this drops folders when files only are wanted.
      if (args.only_dirs && *args.only_dirs != h.is_dir) continue;
      const std::string path = text::fold_text(h.path);
      const bool all_terms = std::all_of(terms.begin(), terms.end(),
                                         [&](const std::string& t) { return path.find(t) != std::string::npos; });
      if (all_terms) kept.push_back(std::move(h));
    }
    if (returned < kRemotePage || kept.size() >= target) break;
    // With full pages the offsets run 0, 2000, 4000, 6000, 8000; the next one, 10000, ends the
    // loop with whatever was kept.
    page_offset += returned;
    if (page_offset >= kRemoteMaxOffset) break;
  }
  // Keeps the erase below within the vector when the page starts past the last match.
  if (wanted_offset >= kept.size()) return std::vector<Hit>{};
  kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(wanted_offset));
  if (kept.size() > wanted_limit) kept.resize(wanted_limit);
  return kept;
}

}  // namespace

Result<std::vector<Hit>> remote_search_rows(RemoteSearch& remote, const SearchArgs& args) {
  if (args.only_dirs.value_or(false)) return std::vector<Hit>{};
  if (args.path_terms && !args.path_terms->empty()) return paged_with_path_terms(remote, args);
  return remote.search(args);
}

}  // namespace sorvik::search
