// The main of every test executable: like the program, it serves as a text-extraction worker
// and as the file-call helper when started with their switches, so tests run through real
// worker and helper processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extract/worker_main.h"
#include "platform/bounded_io/bounded_io.h"

int main(int argc, char** argv) {
  if (auto code = sorvik::extract::run_extract_worker_if_asked(argc, argv)) return *code;
  if (auto code = sorvik::bounded_io::run_helper_if_asked(argc, argv)) return *code;
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
