// UTF-8 validity, for the database's checks on text from SQL and from directory listings.
#pragma once

#include <string_view>

#include "text/utf8.h"

namespace sorvik::db {

inline bool valid_utf8(std::string_view s) { return text::is_valid_utf8(s); }

}  // namespace sorvik::db
