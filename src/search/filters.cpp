// The documents filter fragments, the choice of form and the LIKE and instr texts.
#include "search/filters.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "search/ext_condition.h"
#include "search/fts_query.h"
#include "query/tokenizer.h"
#include "text/text.h"

namespace sorvik::search {
namespace {

// Tests single bytes, so a byte of a multi-byte UTF-8 character fails and an extension holding one
// is skipped by extensions().
bool is_ascii_alnum_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Works on decoded code points: as bytes, 0x80 to 0x9F also occur inside ordinary UTF-8 letters,
// which a byte test would damage.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string dates_and_sizes(const SearchQuery& q) {
  std::string out;
  // The lower bound is inclusive and counts only when above zero; the upper bound is exclusive and
  // counts whenever it is set.
  if (q.mtime_after && *q.mtime_after > 0) out += " AND d.mtime >= " + i64_to_string(*q.mtime_after);
  if (q.mtime_before) out += " AND d.mtime < " + i64_to_string(*q.mtime_before);
  if (q.size_min || q.size_max) {
    // One size bound is enough to leave out directory rows. Both bounds are inclusive.
    out += " AND d.is_dir = 0";
    if (q.size_min) out += " AND d.size >= " + i64_to_string(*q.size_min);
    if (q.size_max) out += " AND d.size <= " + i64_to_string(*q.size_max);
  }
  return out;
}

std::string extensions(const SearchQuery& q, ConditionUse use) {
  std::vector<std::string> items;
  for (const auto& e : q.ext_filter) {
    // An entry with any other byte is skipped whole rather than escaped, which keeps the list
    // plain ASCII for the SQL text.
    if (e.empty() || !std::all_of(e.begin(), e.end(), is_ascii_alnum_byte)) continue;
    std::string lower = e;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    items.push_back(std::move(lower));
  }
  if (items.empty()) return {};
  return "AND " + ext_condition_sql(items, use);
}

bool has_alnum(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // next_code_point moves i forward, and whole code points are tested so that letters of other
    // scripts count too.
    if (query::is_alnum(text::next_code_point(s, i))) return true;
  }
  return false;
}

// Extra conditions for file-name-like words such as report.pdf: the name contains the word,
// or the full text matches it; a negated one must not be in the name. A word with "_" must be
// in the name as written, or match the content.
std::string file_name_words(const SearchQuery& q) {
  // Body mode ignores names, and in the listing form name_terms_sql already puts the query's words
  // into its own condition.
  if (q.mode == SearchMode::Body || needs_name_match(q)) return {};
  const std::string_view trimmed = text::trim_white_space(q.query);
  if (trimmed.find_first_not_of('%') == std::string_view::npos) return {};
  const auto tokens = query::query_tokens(q.query);
  // With alternatives, a condition joined by AND would demand the word of one branch from rows
  // that match the other, so positive words are skipped below. Negated words still apply, since
  // they exclude from the whole query.
  const bool alternatives =
      std::any_of(tokens.begin(), tokens.end(), [](std::string_view t) { return t == "|" || t == "OR"; });
  std::string out;
  bool in_phrase = false;
  for (std::string_view tok : tokens) {
    if (in_phrase) {
      if (tok.ends_with('"')) in_phrase = false;
      continue;
    }
    const std::size_t opener = tok.starts_with('"') ? 1 : (tok.starts_with("-\"") ? 2 : 0);
    if (opener > 0) {
      // The size check keeps a lone quote from closing the phrase it opens: for a token of just
      // one quote, opener is 1 and the size is 1, so the phrase stays open.
      in_phrase = !(tok.ends_with('"') && tok.size() > opener);
      continue;
    }
    const bool negative = tok.starts_with('-') && tok.size() > 1;
    const std::string_view word = negative ? tok.substr(1) : tok;
    const bool literal = is_literal_name_word(word);
    // A word of signs alone, such as "...", holds a dot but names nothing and is passed over.
    if ((word.find('.') == std::string_view::npos && !literal) || !has_alnum(word)) continue;
    if (!negative && alternatives) continue;
    const std::string name_has = instr_sql(kDocName, text::fold_text(word));
    if (negative) {
      out += " AND " + name_has + " = 0";
    } else if (literal) {
      out += " AND " + literal_name_word_sql(word);
    } else {
      // Quoting is nested: fts_term doubles the double quotes for FTS5 first, then
      // sql_literal_body doubles the single quotes for the SQL literal around it.
      out += " AND (" + name_has + " > 0 OR d.id IN (SELECT rowid FROM doc_fts WHERE doc_fts MATCH '" +
             sql_literal_body(fts_term(text::nfc(word), false)) + "'))";
    }
  }
  return out;
}

// Every term must occur somewhere in the path, in no particular order; a term that folds to
// nothing is ignored.
std::string path_terms(const SearchQuery& q) {
  std::string out;
  for (const auto& term : q.path_terms) {
    const std::string folded = text::fold_text(term);
    if (folded.empty()) continue;
    out += " AND " + instr_sql("d.path", folded) + " > 0";
  }
  return out;
}

// Ids 3 and 8 give "AND d.folder_id NOT IN (3,8)".
std::string left_out_folders_sql(std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  return fmt::format("AND d.folder_id NOT IN ({})", fmt::join(ids, ","));
}

}  // namespace

std::string documents_filter_sql(const SearchQuery& q, std::span<const std::int64_t> left_out_folders,
                                 ConditionUse use) {
  // Non-empty fragments start with AND, so the result must follow an existing condition. ?4
  // appears in the text only when a folder is set.
  const std::string fragments[] = {
      q.mode == SearchMode::Body ? "AND d.has_content = 1" : "",
      q.folder_id ? "AND d.folder_id = ?4" : "",
      dates_and_sizes(q),
      extensions(q, use),
      file_name_words(q),
      q.only_dirs ? (*q.only_dirs ? "AND d.is_dir = 1" : "AND d.is_dir = 0") : "",
      path_terms(q),
      left_out_folders_sql(left_out_folders),
  };
  std::string out = fragments[0];
  for (std::size_t i = 1; i < std::size(fragments); ++i) out += " " + fragments[i];
  return out;
}

bool needs_name_match(const SearchQuery& q) {
  if (q.mode == SearchMode::Title) return true;
  if (q.query.find_first_of("%?") != std::string::npos) return true;
  for (std::string_view tok : query::query_tokens(q.query)) {
    // The sign is dropped so that a negated ext: token also selects the listing form;
    // fts_match_query skips such tokens with either sign, so a MATCH would lose the condition.
    if (tok.starts_with('-')) tok.remove_prefix(1);
    if (query::parse_ext_token(tok)) return true;
  }
  // A word of one letter that the full-text index cannot find inside names is tested on the
  // names themselves (mode body looks at contents only).
  if (q.mode == SearchMode::Body) return false;
  // Composed first, because the one-letter test counts code points: a decomposed Hangul syllable
  // would count as two or three.
  const TermGroups parsed = query::parse_term_groups(text::nfc(q.query));
  auto name_tested = [](const QueryTerm& t) { return !t.is_phrase && one_letter_needs_name_test(t.text); };
  for (const auto& group : parsed.groups) {
    if (std::any_of(group.begin(), group.end(), name_tested)) return true;
  }
  // A negated one-letter word needs the name test just as much, as the index could not exclude the
  // names holding it inside.
  return std::any_of(parsed.negated.begin(), parsed.negated.end(), name_tested);
}

// For example, "a_b?" becomes "%a\_b_%": the typed underscore is escaped, while the question mark
// turns into the one-character wildcard. The input is composed but not folded here.
std::string like_pattern(std::string_view text) {
  const std::string normal = text::nfc(text::trim_white_space(text));
  std::string out;
  out.reserve(normal.size() + 4);
  for (char c : normal) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '_') {
      out += "\\_";
    } else if (c == '?') {
      out += '_';
    } else {
      out += c;
    }
  }
  // Blank input gives a single "%", which matches any text: the first check inserts it and the
  // second finds it already at the end.
  if (!out.starts_with('%')) out.insert(out.begin(), '%');
  if (!out.ends_with('%')) out += '%';
  return out;
}

std::string strip_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = text::next_code_point(text, i);
    // The original bytes from start to i are copied, so kept characters are not encoded again.
    if (!is_control(c)) out.append(text.substr(start, i - start));
  }
  return out;
}

std::string sql_literal_body(std::string_view text) {
  const std::string clean = strip_control_chars(text);
  std::string out;
  out.reserve(clean.size() + 8);
  for (char c : clean) {
    // "it's" becomes "it''s". The caller adds the surrounding quotes.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out;
}

std::string instr_sql(std::string_view column, std::string_view text) {
  // SQLite's built-in lower() changes only ASCII letters, which is enough for ASCII text. Only the
  // column is wrapped, so the caller must pass text that is already folded.
  const std::string_view fn = text::is_ascii(text) ? "lower" : "fold";
  return fmt::format("instr({}({}), '{}')", fn, column, sql_literal_body(text));
}

bool is_literal_name_word(std::string_view word) { return word.find('_') != std::string_view::npos; }

std::string literal_name_word_sql(std::string_view word) {
  const std::string normal = text::nfc(word);
  // The full-text side is limited to the content columns: a search over all columns would let the
  // name "budget-plan" in again for "budget_plan".
  return "(" + instr_sql(kDocName, text::fold_text(normal)) +
         " > 0 OR d.id IN (SELECT rowid FROM doc_fts WHERE doc_fts MATCH '" +
         sql_literal_body(fts_term(normal, /*body=*/true)) + "'))";
}

std::string i64_to_string(std::int64_t v) { return std::to_string(v); }

}  // namespace sorvik::search
