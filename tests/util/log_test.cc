#include "util/log.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"
#include "util/files.h"

namespace engram {
namespace {

// A warning is for the person watching the process and for the one who opens engram.log later.
TEST(Log, WarningGoesToStandardErrorAndToTheLogFile) {
  testing::TempDir dir;
  const auto path = dir.path() / kLogFileName;
  SetLogPath(path.string());
  ::testing::internal::CaptureStderr();
  LogWarning("Embedding failed: HTTP 500\nretrying later");
  const std::string err = ::testing::internal::GetCapturedStderr();
  SetLogPath("");
  EXPECT_EQ(err, "engram warning: Embedding failed: HTTP 500\nretrying later\n");
  const std::string log = ReadFileBytes(path).value_or("");
  EXPECT_EQ(log.front(), '[');
  EXPECT_NE(log.find("] engram warning: Embedding failed: HTTP 500 retrying later\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace engram
