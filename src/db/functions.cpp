// The program's scalar SQL functions. The text functions take only TEXT that is valid UTF-8;
// ln1p takes INTEGER or REAL. Anything else, NULL included, fails the calling statement.
#include "db/functions.h"

#include <cmath>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "db/utf8.h"
#include "paths/paths.h"
#include "text/text.h"

namespace sorvik::db {
namespace {

using TextFn = std::string (*)(std::string_view);

// The user data of a text function: its name (for the error text) and its body.
struct TextFunction {
  const char* name;
  TextFn fn;
};

// One callback serves every text function: the TextFunction handed over at registration comes back
// through sqlite3_user_data and supplies both the body to run and the name for the error text.
// NULL has its own value type, so the TEXT test rejects it too.
void call_text_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const auto* f = static_cast<const TextFunction*>(sqlite3_user_data(ctx));
  if (argc != 1 || sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    std::string msg = std::string(f->name) + ": the argument must be TEXT";
    sqlite3_result_error(ctx, msg.c_str(), -1);
    return;
  }
  // The text is fetched before its length because fetching may convert the value to UTF-8, and the
  // byte count must describe that form. The explicit length also keeps any NUL bytes inside the
  // text.
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  std::string_view in(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  if (!valid_utf8(in)) {
    std::string msg = std::string(f->name) + ": the argument is not valid UTF-8";
    sqlite3_result_error(ctx, msg.c_str(), -1);
    return;
  }
  std::string out = f->fn(in);
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns; `out` is destroyed right
  // after it.
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void call_ln1p(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1) {
    sqlite3_result_error(ctx, "ln1p: one argument expected", -1);
    return;
  }
  switch (sqlite3_value_type(argv[0])) {
    case SQLITE_INTEGER:
      // ln1p(0) is 0 and ln1p(-1) is minus infinity; below -1 the logarithm is NaN, which SQLite
      // stores as NULL rather than as an error. Integers beyond 2^53 may be rounded by the cast to
      // double.
      sqlite3_result_double(ctx, std::log1p(static_cast<double>(sqlite3_value_int64(argv[0]))));
      return;
    case SQLITE_FLOAT:
      sqlite3_result_double(ctx, std::log1p(sqlite3_value_double(argv[0])));
      return;
    default:
      sqlite3_result_error(ctx, "ln1p: the argument must be INTEGER or REAL", -1);
  }
}

std::string file_name_fn(std::string_view s) { return std::string(paths::file_name_of(s)); }
std::string fold_fn(std::string_view s) { return text::fold_text(s); }
std::string cjk_fn(std::string_view s) { return text::cjk_bigrams(s); }
std::string ngram_fn(std::string_view s) { return text::name_ngrams(s); }

// SQLite keeps the address of these objects as user data, so they must outlive every connection
// they are registered on; static storage ensures that.
const TextFunction kFileName{"file_name", &file_name_fn};
const TextFunction kFold{"fold", &fold_fn};
const TextFunction kCjk{"cjk_bigrams", &cjk_fn};
const TextFunction kNgrams{"name_ngrams", &ngram_fn};

// SQLITE_DETERMINISTIC promises the same result for the same argument, which lets SQLite reuse a
// result within a statement. A function that reads changing state must not be registered with
// these flags.
constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;

Status add_text_function(Connection& conn, const TextFunction& f) {
  // The count of 1 makes SQLite refuse a call with any other number of arguments when the
  // statement is prepared. The const_cast only satisfies the void pointer parameter: the callback
  // reads the object as const.
  int rc = sqlite3_create_function_v2(conn.get(), f.name, 1, kFlags, const_cast<TextFunction*>(&f),
                                      &call_text_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error(conn.get()));
  return {};
}

}  // namespace

Status register_sql_functions(Connection& conn) {
  if (auto st = add_text_function(conn, kFileName); !st) return st;
  if (auto st = add_text_function(conn, kFold); !st) return st;
  int rc = sqlite3_create_function_v2(conn.get(), "ln1p", 1, kFlags, nullptr, &call_ln1p, nullptr,
                                      nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error(conn.get()));
  return {};
}

Status register_ngram_functions(Connection& conn) {
  if (auto st = add_text_function(conn, kCjk); !st) return st;
  return add_text_function(conn, kNgrams);
}

}  // namespace sorvik::db
