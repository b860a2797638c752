// Entries larger than the account server takes, on two devices of one account against the real
// server: the entry is held back and named in the sync status, everything else goes, the record
// goes once an edit shrinks it, and the rest once the server takes more.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "storage/record_relation.h"
#include "sync_fixture.h"

namespace engram::testing {
namespace {

class TooLargeTest : public SyncTest {
 protected:
  bool Sync(Device& d) {
    Use(d).Settle();
    return d.Sync().SyncOnceAsync();
  }
  static Json HeldBack(Device& d) {
    return TryParseJson(d.Sync().SnapshotJson()).value_or(Json::object())["held_back"];
  }
};

TEST(TooLargeMessageTest, SizesInMebibytesToOneDecimalAboveTheLimit) {
  constexpr std::int64_t kMiB = 1024 * 1024;
  struct Case {
    std::int64_t bytes, limit;
    const char* text;
  } cases[] = {
      {kMiB * 19 / 2, 8 * kMiB,
       "Too large to sync (9.5 MiB; the account server takes up to 8 MiB)"},
      {12 * kMiB + 1, 12 * kMiB,
       "Too large to sync (12.1 MiB; the account server takes up to 12 MiB)"},
      {300 * 1024, 200 * 1024,
       "Too large to sync (0.3 MiB; the account server takes up to 0.2 MiB)"},
      {20 * kMiB, 8 * kMiB, "Too large to sync (20.0 MiB; the account server takes up to 8 MiB)"},
      // A note of 9,500,000 bytes is 9.1 MiB.
      {9'500'000, 8 * kMiB, "Too large to sync (9.1 MiB; the account server takes up to 8 MiB)"},
  };
  for (const Case& c : cases) EXPECT_EQ(TooLargeMessage(c.bytes, c.limit), c.text);
}

// Each case is a server with its per-entry limit and a note over it: a small limit (with a chat
// message and a relation over it too) and the real 8 MiB with a 9.5 MB note. The second takes
// about 10 s alone, but processing the note can outlast the fixture's wait on a loaded machine,
// so it runs when ENGRAM_SYNC_REAL_SIZE=1.
TEST_F(TooLargeTest, ALargeEntryIsHeldBackTheRestGoesAndTheRecordGoesOnceItShrinks) {
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    EngramServerProcess::Env env;
    std::size_t note_bytes;
    const char* message;
    bool chat_and_relation;
    bool on_demand = false;
  } cases[] = {
      {"small",
       {{"ENGRAM_SERVER_SYNC_ENTRY_KB", "200"}},
       300 * 1024,
       "Too large to sync (0.3 MiB; the account server takes up to 0.2 MiB)",
       true},
      {"real",
       {},
       kMiB * 19 / 2 - 4096,
       "Too large to sync (9.5 MiB; the account server takes up to 8 MiB)",
       false,
       true},
  };
  const char* real_size = std::getenv("ENGRAM_SYNC_REAL_SIZE");
  for (const Case& c : cases) {
    if (c.on_demand && !(real_size && std::string(real_size) == "1")) continue;
    SCOPED_TRACE(c.name);
    StartServer(c.env);
    Device& a = AddDevice(std::string(c.name) + "-a", Register(c.name));
    Device& b = AddDevice(std::string(c.name) + "-b", Login(c.name));
    std::string error;
    Use(a);
    std::string words;
    while (words.size() < c.note_bytes) words += "walnut ";
    words.resize(c.note_bytes);
    auto large = a.Memory().Ingest(words, std::nullopt, error);
    ASSERT_TRUE(large) << error;
    auto small = a.Memory().Ingest("a small note after the large one", std::nullopt, error);
    ASSERT_TRUE(small) << error;
    if (c.chat_and_relation) {
      a.Store().AppendChat("chat-large", "user", std::string(300 * 1024, 'c'), Db::UtcNowFloored());
      a.Store().AppendChat("chat-small", "user", "a short question", Db::UtcNowFloored());
      ASSERT_TRUE(a.Relations().Add(small->Id, large->Id, RelationTypes::kRelated,
                                    std::string(300 * 1024, 'p')));
    }

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(Sync(a)) << a.Sync().LastError().value_or("");
    EXPECT_FALSE(a.Sync().LastError()) << *a.Sync().LastError();
    Json held = HeldBack(a);
    ASSERT_EQ(held.size(), c.chat_and_relation ? 3u : 1u) << held.dump();
    EXPECT_EQ(held[0]["kind"], "record");
    EXPECT_EQ(held[0]["id"], large->Id);
    EXPECT_EQ(held[0]["message"], c.message);

    ASSERT_TRUE(Sync(b)) << b.Sync().LastError().value_or("");
    EXPECT_TRUE(b.Memory().Repo().Get(small->Id));
    EXPECT_FALSE(b.Memory().Repo().Get(large->Id));
    if (c.chat_and_relation) {
      EXPECT_TRUE(b.Store().ChatExists("chat-small"));
      EXPECT_FALSE(b.Store().ChatExists("chat-large"));
      EXPECT_TRUE(b.Relations().ListChangedSince(ZeroInstant(), 10).empty());
    }
    std::printf(
        "[ figures  ] %s: the small note reached the second device %lld ms after the "
        "first device's sync began\n",
        c.name,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count()));

    // An edit that shrinks the record lets it go; the held chat message and relation stay named.
    Use(a);
    Item original = *a.Memory().Repo().Get(large->Id);
    Item edited = original;
    edited.Content = "walnut, shortened";
    a.Memory().Update(edited, original);
    EXPECT_TRUE(Sync(a)) << a.Sync().LastError().value_or("");
    held = HeldBack(a);
    EXPECT_EQ(held.size(), c.chat_and_relation ? 2u : 0u) << held.dump();
    for (const Json& h : held) EXPECT_NE(h["kind"], "record");
    ASSERT_TRUE(Sync(b)) << b.Sync().LastError().value_or("");
    auto arrived = b.Memory().Repo().Get(large->Id);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->Content, "walnut, shortened");

    if (c.chat_and_relation) {
      // The server takes more from now on: the held message and relation go with the next round.
      server_->Stop(SIGTERM);
      StartServer({{"ENGRAM_SERVER_SYNC_ENTRY_KB", "1024"}});
      EXPECT_TRUE(Sync(a)) << a.Sync().LastError().value_or("");
      EXPECT_TRUE(HeldBack(a).empty()) << HeldBack(a).dump();
      ASSERT_TRUE(Sync(b)) << b.Sync().LastError().value_or("");
      EXPECT_TRUE(b.Store().ChatExists("chat-large"));
      EXPECT_EQ(b.Relations().ListChangedSince(ZeroInstant(), 10).size(), 1u);
    }
    if (HasFailure()) return;
  }
}

// A question too large to sync holds its answer back with it, and an answer too large holds its
// question: no device shows one of an exchange without the other. Both go once the server
// takes them.
TEST_F(TooLargeTest, AQuestionAndItsAnswerAreHeldBackTogether) {
  StartServer({{"ENGRAM_SERVER_SYNC_ENTRY_KB", "200"}});
  Device& a = AddDevice("ada-a", Register("ada"));
  Device& b = AddDevice("ada-b", Login("ada"));
  Use(a);
  const std::string large(300 * 1024, 'l');
  const Instant t = Db::UtcNowFloored() - std::chrono::seconds(10);
  a.Store().AppendChat("q-large", "user", large, t);
  a.Store().AppendChat("a-small", "assistant", "a short answer", t + 1us);
  a.Store().AppendChat("q-small", "user", "a short question", t + std::chrono::seconds(2));
  a.Store().AppendChat("a-large", "assistant", large, t + std::chrono::seconds(2) + 1us);
  a.Store().AppendChat("q-alone", "user", "a question of its own", t + std::chrono::seconds(4));
  a.Store().AppendChat("a-alone", "assistant", "its answer", t + std::chrono::seconds(4) + 1us);

  ASSERT_TRUE(Sync(a)) << a.Sync().LastError().value_or("");
  std::map<std::string, Json> held;
  for (const Json& h : HeldBack(a)) held[h["id"].get<std::string>()] = h;
  ASSERT_EQ(held.size(), 4u) << HeldBack(a).dump();
  EXPECT_EQ(held["q-large"]["reason"], "too_large");
  EXPECT_EQ(held["a-small"]["reason"], "with_question");
  EXPECT_EQ(held["a-small"]["message"], "Held back with its question, which cannot sync yet");
  EXPECT_EQ(held["a-large"]["reason"], "too_large");
  EXPECT_EQ(held["q-small"]["reason"], "with_answer");

  ASSERT_TRUE(Sync(b)) << b.Sync().LastError().value_or("");
  EXPECT_TRUE(b.Store().ChatExists("q-alone"));
  EXPECT_TRUE(b.Store().ChatExists("a-alone"));
  for (const char* id : {"q-large", "a-small", "q-small", "a-large"})
    EXPECT_FALSE(b.Store().ChatExists(id)) << id;

  server_->Stop(SIGTERM);
  StartServer({{"ENGRAM_SERVER_SYNC_ENTRY_KB", "1024"}});
  ASSERT_TRUE(Sync(a)) << a.Sync().LastError().value_or("");
  EXPECT_TRUE(HeldBack(a).empty()) << HeldBack(a).dump();
  ASSERT_TRUE(Sync(b)) << b.Sync().LastError().value_or("");
  for (const char* id : {"q-large", "a-small", "q-small", "a-large"})
    EXPECT_TRUE(b.Store().ChatExists(id)) << id;
}

}  // namespace
}  // namespace engram::testing
