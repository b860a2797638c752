// The real executable killed (SIGKILL) while it collects a full text-message drop folder: every
// file that left the queue has its record, and the next start stores the rest, each message
// once.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "engram_process.h"
#include "seeded_data_dir.h"
#include "storage/db.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/files.h"
#include "util/json.h"

namespace engram::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kDropped = 3000;

std::string DroppedBody(int n) { return "Message " + std::to_string(n) + "."; }

// The numbers of the drop files (msg-N.json) directly in folder.
std::set<int> DropNumbers(const fs::path& folder) {
  std::set<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.starts_with("msg-") && name.ends_with(".json"))
      out.insert(std::stoi(name.substr(4)));
  }
  return out;
}

// The last line of every record's content: the text of the message it holds.
std::multiset<std::string> StoredBodies(const fs::path& data_dir) {
  Connection c((data_dir / Db::kFileName).string(), /*read_only=*/true);
  std::multiset<std::string> out;
  auto st = c.Prepare("SELECT content FROM items");
  while (st.Step()) {
    const std::string content = st.Text(0);
    out.insert(content.substr(content.rfind('\n') + 1));
  }
  return out;
}

TEST(CollectorKillTest, AKilledPassLosesNoMessageAndStoresNoneTwice) {
  TempDir dir;
  const fs::path data_dir = dir.path() / "data";
  const fs::path drop = dir.path() / "sms";
  const fs::path processed = drop / "processed";
  EnsurePrivateDirectory(data_dir);
  fs::create_directories(drop);
  // No AI: records are filled in by the rules.
  WriteSettings(data_dir.string(), "http://127.0.0.1:9",
                Json{{"ApiKey", ""},
                     {"SmsFolder", drop.string()},
                     {"AutoCollect", true},
                     {"CollectIntervalMinutes", 1}});
  SeedSession(data_dir.string());
  for (int n = 0; n < kDropped; ++n) {
    std::ofstream(drop / ("msg-" + std::to_string(n) + ".json"))
        << R"({"From":"+49170555)" << n % 100 << R"(","Body":")" << DroppedBody(n)
        << R"(","TimestampUtc":)" << 1700000000 + n << "}";
  }

  {
    EngramProcess engram(data_dir.string());
    ASSERT_FALSE(engram.WaitForUrl().empty()) << engram.Stderr();
    // Killed as soon as the first batch has left the queue, while the pass goes on.
    ASSERT_TRUE(WaitUntil([&] { return !DropNumbers(processed).empty(); }, 60s)) << engram.Stderr();
    engram.Stop(SIGKILL);
  }
  const std::set<int> moved = DropNumbers(processed);
  EXPECT_EQ(moved.size() + DropNumbers(drop).size(), static_cast<std::size_t>(kDropped));
  const std::multiset<std::string> stored = StoredBodies(data_dir);
  for (int n : moved) EXPECT_EQ(stored.count(DroppedBody(n)), 1u) << n;

  {
    EngramProcess engram(data_dir.string());
    ASSERT_FALSE(engram.WaitForUrl().empty()) << engram.Stderr();
    EXPECT_TRUE(WaitUntil([&] { return DropNumbers(drop).empty(); }, 60s));
    EXPECT_EQ(engram.Stop(SIGTERM), 0) << engram.Stderr();
  }
  EXPECT_EQ(DropNumbers(processed).size(), static_cast<std::size_t>(kDropped));
  const std::multiset<std::string> all = StoredBodies(data_dir);
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kDropped));
  for (int n = 0; n < kDropped; ++n) EXPECT_EQ(all.count(DroppedBody(n)), 1u) << n;
}

}  // namespace
}  // namespace engram::testing
