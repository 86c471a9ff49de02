// Turning the term groups of a query into the name-match condition of the listing form.
#include "search/name_conditions.h"

#include "search/filters.h"
#include "search/fts_query.h"
#include "text/text.h"

namespace sorvik::search {

std::string fts_subquery_sql(std::string_view match) {
  return "d.id IN (SELECT rowid FROM doc_fts WHERE doc_fts MATCH '" + sql_literal_body(match) + "')";
}

std::string term_condition_sql(const QueryTerm& term, bool body, ConditionUse use) {
  const std::string t = text::nfc(term.text);
  if (term.is_phrase) return fts_subquery_sql(fts_phrase_term(t, body));
  if (auto exts = query::parse_ext_token(t)) return "(" + ext_condition_sql(*exts, use) + ")";
  if (t.find_first_of("%?") != std::string::npos) {
    const std::string folded = text::fold_text(t);
    // A "/" makes the word a path pattern; on this system "\" is an ordinary name character.
    std::string column = folded.find('/') != std::string::npos ? "d.path" : std::string(kDocName);
    if (!text::is_ascii(folded)) column = "fold(" + column + ")";
    return column + " LIKE '" + sql_literal_body(like_pattern(folded)) + "' ESCAPE '\\'";
  }
  // Words the index cannot find inside names as they are written: the name is tested itself.
  if ((is_literal_name_word(t) || one_letter_needs_name_test(t)) && !body) return literal_name_word_sql(t);
  if (t.find('.') != std::string::npos && !body) {
    return "(" + instr_sql(kDocName, text::fold_text(t)) + " > 0 OR " + fts_subquery_sql(fts_term(t, false)) + ")";
  }
  return fts_subquery_sql(fts_term(t, body));
}

std::string name_terms_sql(const SearchQuery& q, ConditionUse use) {
  const std::string_view trimmed = text::trim_white_space(q.query);
  if (trimmed.find_first_not_of('%') == std::string_view::npos) return {};
  // Paths are stored as the file system gives them (a decomposed name stays decomposed): a path
  // that is not plain ASCII is also compared in its folded form (composed, lower case).
  if (q.mode == SearchMode::Title) {
    return "AND (d.path LIKE ?1 ESCAPE '\\' OR (d.path GLOB '*[^ -~]*' AND fold(d.path) LIKE fold(?1) ESCAPE '\\'))";
  }
  const bool body = q.mode == SearchMode::Body;
  const TermGroups parsed = query::parse_term_groups(q.query);
  if (parsed.groups.empty()) return "AND (0)";
  std::string groups;
  for (const auto& group : parsed.groups) {
    if (!groups.empty()) groups += " OR ";
    groups += "(";
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (i > 0) groups += " AND ";
      groups += term_condition_sql(group[i], body, use);
    }
    groups += ")";
  }
  std::string inner = "(" + groups + ")";
  for (const auto& n : parsed.negated) inner += " AND NOT " + term_condition_sql(n, body, use);
  return "AND (" + inner + ")";
}

}  // namespace sorvik::search
