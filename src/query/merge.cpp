// Merging two sorted hit lists.
#include "query/merge.h"

#include <algorithm>
#include <string_view>

#include "text/text.h"

namespace sorvik::query {
namespace {

using Key = SortKey;

// Merges two hit lists and cuts the requested page out of the result. Each step compares only the
// front rows of the two lists, so the output is in order only if both inputs are. Names are
// compared by the part of the path after the last slash. The offset counts rows of the joined
// list, so both inputs must begin at their own first row, not at the page.
std::string_view row_name(std::string_view path) {
  const auto cut = path.find_last_of('/');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

template <class T>
int cmp(T a, T b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Negative when a comes before b in the key's order.
int order(Key k, const Hit& a, const Hit& b) {
  switch (k) {
    case Key::Name: return text::ascii_icompare(row_name(a.path), row_name(b.path));
    case Key::NameDesc: return -text::ascii_icompare(row_name(a.path), row_name(b.path));
    case Key::MtimeDesc: return -cmp(a.mtime, b.mtime);
    case Key::MtimeAsc: return cmp(a.mtime, b.mtime);
    case Key::CtimeDesc: return -cmp(a.ctime, b.ctime);
    case Key::CtimeAsc: return cmp(a.ctime, b.ctime);
    case Key::SizeAsc: return cmp(a.size, b.size);
    case Key::SizeDesc: return -cmp(a.size, b.size);
    case Key::PathAsc: return a.path.compare(b.path) < 0 ? -1 : (a.path == b.path ? 0 : 1);
    case Key::PathDesc: return a.path.compare(b.path) > 0 ? -1 : (a.path == b.path ? 0 : 1);
    case Key::RunsDesc: return -cmp(a.run_count, b.run_count);
    // Rows have no order by relevance; the merge alternates between the lists and does not ask
    // here.
    case Key::Relevance: return 0;
  }
  return 0;
}

std::vector<Hit> page_of(std::vector<Hit> rows, const SearchQuery& q) {
  // From here on start is below the row count, so the subtraction for keep cannot wrap.
  if (q.offset >= rows.size()) return {};
  const std::size_t start = static_cast<std::size_t>(q.offset);
  const std::size_t keep = std::min<std::uint64_t>(q.limit, rows.size() - start);
  if (start == 0 && keep == rows.size()) return rows;
  return {std::make_move_iterator(rows.begin() + start), std::make_move_iterator(rows.begin() + start + keep)};
}

}  // namespace

std::vector<Hit> merge_hits(std::vector<Hit> first, std::vector<Hit> second, const SearchQuery& q) {
  if (second.empty()) return page_of(std::move(first), q);
  const Key key = q.sort;
  std::vector<Hit> out;
  out.reserve(first.size() + second.size());
  std::size_t i = 0, j = 0;
  bool take_first_turn = true;
  while (i < first.size() || j < second.size()) {
    bool take_first;
    if (i == first.size()) {
      take_first = false;
    } else if (j == second.size()) {
      take_first = true;
    } else if (key == Key::Relevance) {
      take_first = take_first_turn;
      // The turn changes only while both lists have rows; when one ends, the rest of the other
      // follows. a1 a2 a3 and b1 become a1 b1 a2 a3.
      take_first_turn = !take_first_turn;
    } else {
      take_first = order(key, first[i], second[j]) <= 0;
    }
    out.push_back(std::move(take_first ? first[i++] : second[j++]));
  }
  return page_of(std::move(out), q);
}

}  // namespace sorvik::query
