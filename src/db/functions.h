// The program's SQL functions: file_name, fold and ln1p on every connection; cjk_bigrams and
// name_ngrams on the writer only. Each takes exactly one argument; a wrong type fails.
#pragma once

#include "core/errors.h"

namespace sorvik::db {

class Connection;

// file_name, fold, ln1p.
Status register_sql_functions(Connection& conn);
// cjk_bigrams, then name_ngrams (the writer only).
Status register_ngram_functions(Connection& conn);

}  // namespace sorvik::db
