# Compiler settings of the fuzz build (configured by fuzz/run.sh with clang++-16): every library
# instrumented for libFuzzer's coverage and built with AddressSanitizer and
# UndefinedBehaviorSanitizer. The two work-arounds below exist for clang and stay in this build.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "SORVIK_FUZZ needs clang (configure with CMAKE_CXX_COMPILER=clang++-16)")
endif()
set(SORVIK_TESTS OFF CACHE BOOL "Build the tests" FORCE)
set(SORVIK_BENCH OFF CACHE BOOL "Build the benchmarks" FORCE)

add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

# libstdc++ 12 offers <expected> only when __cpp_concepts is at least 202002L; clang 16 says
# 201907L although it compiles everything <expected> uses.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>)

# qpdf 11's <qpdf/JSON.hh> defaults two virtual destructors inside class JSON, whose members are
# containers of the still incomplete JSON; clang rejects that. A copy of the header, made at
# configure time with the two destructors defined after the class, is found first.
find_file(SORVIK_QPDF_JSON_HH qpdf/JSON.hh REQUIRED)
file(READ ${SORVIK_QPDF_JSON_HH} json_hh)
string(REPLACE "virtual ~JSON_dictionary() = default;" "virtual ~JSON_dictionary();" json_hh "${json_hh}")
string(REPLACE "virtual ~JSON_array() = default;" "virtual ~JSON_array();" json_hh "${json_hh}")
string(FIND "${json_hh}" "#endif // JSON_HH" json_end REVERSE)
if(json_end EQUAL -1)
  message(FATAL_ERROR "unexpected layout of ${SORVIK_QPDF_JSON_HH}")
endif()
string(SUBSTRING "${json_hh}" 0 ${json_end} json_hh)
string(APPEND json_hh "inline JSON::JSON_dictionary::~JSON_dictionary() = default;\n"
                      "inline JSON::JSON_array::~JSON_array() = default;\n#endif // JSON_HH\n")
file(WRITE ${CMAKE_BINARY_DIR}/fuzz_include/qpdf/JSON.hh "${json_hh}")
include_directories(BEFORE ${CMAKE_BINARY_DIR}/fuzz_include)
