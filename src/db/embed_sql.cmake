# Turns schema.sql into a C++ source defining sorvik::db::SCHEMA_SQL (run at build time).
file(READ ${IN} sql)
file(WRITE ${OUT} "// Generated from schema.sql; do not edit.\n#include \"db/schema.h\"\n"
     "namespace sorvik::db {\nconst std::string_view SCHEMA_SQL = R\"sorvik_sql(${sql})sorvik_sql\";\n}\n")
