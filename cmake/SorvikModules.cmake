# Helpers that keep each module's CMakeLists.txt to a line or two.

# Our own code builds with warnings as errors; third-party headers are included as system headers.
function(sorvik_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion -Wold-style-cast -Werror
                         -Wno-error=deprecated-declarations)
  if(SORVIK_SANITIZE)
    # g++ 12 reports false "may be used uninitialized" in <regex> and <functional> under the
    # sanitizers' instrumentation.
    target_compile_options(${target} PRIVATE -Wno-error=maybe-uninitialized)
  endif()
  if(SORVIK_FUZZ)
    # The fuzz build uses clang, whose warnings differ from g++'s; the g++ build keeps them errors.
    target_compile_options(${target} PRIVATE -Wno-error)
  endif()
endfunction()

# sorvik_module(NAME [SOURCES files...] [DEPS targets...])
# A static library sorvik_NAME from the given sources, or from every .cpp beside the calling
# CMakeLists.txt. Headers are included as "module/file.h" from src/.
function(sorvik_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT M_SOURCES)
    file(GLOB M_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(sorvik_${name} STATIC ${M_SOURCES})
  target_include_directories(sorvik_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(sorvik_${name} PUBLIC ${M_DEPS})
  sorvik_warnings(sorvik_${name})
endfunction()

# sorvik_test(NAME [SOURCES files...] [DEPS targets...] [LONG cases...])
# One GoogleTest executable test_NAME from every .cpp beside the calling CMakeLists.txt;
# each test case is registered with CTest. Tests find their fixtures through SORVIK_FIXTURES.
# LONG names cases (Suite.Case) whose work runs at the indexer's background priority and can
# take minutes on a machine whose processors are all busy: they get 30 minutes, the others 5.
function(sorvik_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LONG" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(test_${name} ${T_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} sorvik_testing sorvik_test_main GTest::gtest GTest::gmock)
  target_compile_definitions(test_${name} PRIVATE
    SORVIK_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures"
    SORVIK_BINARY="$<TARGET_FILE:sorvik>")
  sorvik_warnings(test_${name})
  # NO_PRETTY_VALUES: a parameterised case is named by its index, so names never change between runs.
  set(filter "")
  if(T_LONG)
    string(JOIN ":" long_cases ${T_LONG})
    set(filter TEST_FILTER "-${long_cases}")
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       ${filter} PROPERTIES TIMEOUT 300)
  foreach(case ${T_LONG})
    add_test(NAME ${case} COMMAND test_${name} --gtest_filter=${case})
    set_tests_properties(${case} PROPERTIES TIMEOUT 1800)
  endforeach()
endfunction()
