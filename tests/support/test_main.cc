#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "util/process_end.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  // Work that the tests' services left running (a retry, a request still cancelling) ends
  // before the exit handlers destroy the static state that it uses.
  if (!engram::EndBackgroundWork(std::chrono::seconds(60))) {
    std::fprintf(stderr, "background work was still running 60 s after the last test\n");
    std::fflush(stderr);
    std::_Exit(result != 0 ? result : 1);
  }
  return result;
}
