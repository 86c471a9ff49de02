// The main of every test executable: like the program, it serves as a text-extraction worker
// when started with the worker switch, so tests extract through real worker processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extract/worker_main.h"

int main(int argc, char** argv) {
  if (auto code = sorvik::extract::run_extract_worker_if_asked(argc, argv)) return *code;
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
