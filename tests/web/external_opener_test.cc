// The desktop link opener starts the opening program itself, without a shell, with the link as
// its one argument: a stand-in xdg-open on PATH records what it was given.

#include "platform/external_opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"
#include "util/files.h"

namespace engram::testing {
namespace {

TEST(ExternalOpenerTest, DesktopOpenerHandsTheLinkOverAsOneArgumentWithoutAShell) {
  TempDir dir;
  const std::string out = (dir.path() / "opened.txt").string();
  const std::string marker = (dir.path() / "shell-ran").string();
  {
    std::ofstream script(dir.path() / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"$ENGRAM_TEST_OPEN_OUT.tmp\"\n"
              "mv \"$ENGRAM_TEST_OPEN_OUT.tmp\" \"$ENGRAM_TEST_OPEN_OUT\"\n";
  }
  ASSERT_EQ(chmod((dir.path() / "xdg-open").c_str(), 0700), 0);
  const char* old_path = std::getenv("PATH");
  setenv("PATH", (dir.str() + ":" + (old_path ? old_path : "/usr/bin:/bin")).c_str(), 1);
  setenv("ENGRAM_TEST_OPEN_OUT", out.c_str(), 1);

  // Characters a shell would act on stay part of the one argument.
  const std::string link =
      "https://engram.example/a?b=1;touch${IFS}" + marker + "&c=$(touch " + marker + ")";
  auto opener = ExternalOpener::Create(false);
  ASSERT_TRUE(opener->Open(link));
  std::optional<std::string> recorded;
  for (int i = 0; i < 3000 && !recorded; ++i) {
    recorded = ReadFileBytes(out);
    if (!recorded) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(recorded) << "the opener never ran";
  EXPECT_EQ(*recorded, "1\n" + link + "\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Never read as an option.
  EXPECT_FALSE(opener->Open("--help"));
  if (old_path) setenv("PATH", old_path, 1);
}

TEST(ExternalOpenerTest, HeadlessOpenerOnlyRecords) {
  auto opener = ExternalOpener::Create(true);
  auto* headless = dynamic_cast<HeadlessExternalOpener*>(opener.get());
  ASSERT_NE(headless, nullptr);
  EXPECT_TRUE(opener->Open("https://a.example/"));
  EXPECT_EQ(headless->Opened(), std::vector<std::string>{"https://a.example/"});
  // The process's opener is headless until start-up installs another.
  ExternalOpener::SetCurrent(nullptr);
  EXPECT_NE(dynamic_cast<HeadlessExternalOpener*>(ExternalOpener::Current().get()), nullptr);
}

}  // namespace
}  // namespace engram::testing
