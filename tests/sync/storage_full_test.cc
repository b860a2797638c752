// An account whose storage on the real server is full: the image that does not fit is held
// back and named in the sync status while records cross both ways, and it goes once a deletion
// frees room.

#include "sync_fixture.h"

namespace engram::testing {
namespace {

class StorageFullTest : public SyncTest {
 protected:
  bool Sync(Device& d) {
    Use(d).Settle();
    return d.Sync().SyncOnceAsync();
  }
  static Json HeldBack(Device& d) {
    return TryParseJson(d.Sync().SnapshotJson()).value_or(Json::object())["held_back"];
  }
  // A capture of a PNG image of `bytes` bytes.
  static Item Photo(Device& d, const std::string& title, std::size_t bytes, char fill) {
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
    png += std::string(bytes - png.size(), fill);
    std::string path = d.Memory().StageUpload(png);
    std::string error;
    auto item = d.Memory().Ingest(title, path, error, "photo.png");
    fs::remove(path);
    EXPECT_TRUE(item) << error;
    return item.value_or(Item{});
  }
  static bool HasUpload(Device& d, const Item& item) {
    return item.StoredName && fs::exists(fs::path(d.Memory().UploadsDir()) / *item.StoredName);
  }
};

TEST(StorageFullMessageTest, SaysWhatTheAccountsFilesTakeAndMayTake) {
  constexpr std::int64_t kMiB = 1024 * 1024;
  struct Case {
    std::int64_t used, quota;
    const char* text;
  } cases[] = {
      {1024 * kMiB, 1024 * kMiB,
       "Not synced: the account's storage on the server is full (1.0 GiB of 1.0 GiB)"},
      {1000 * kMiB, 2048 * kMiB,
       "Not synced: the account's storage on the server is full (1.0 GiB of 2.0 GiB)"},
      {600 * 1024, kMiB,
       "Not synced: the account's storage on the server is full (0.6 MiB of 1.0 MiB)"},
  };
  for (const Case& c : cases) EXPECT_EQ(StorageFullMessage(c.used, c.quota), c.text);
}

TEST_F(StorageFullTest, AFileWithoutRoomIsHeldBackWhileTheRestSyncsAndGoesOnceRoomIsFreed) {
  StartServer({{"ENGRAM_SERVER_SYNC_QUOTA_MB", "1"}});
  Device& a = AddDevice("a", Register("quinn"));
  Device& b = AddDevice("b", Login("quinn"));
  std::string error;

  Use(a);
  const Item first = Photo(a, "first photo", 600 * 1024, '1');
  ASSERT_TRUE(Sync(a)) << a.Sync().LastError().value_or("");
  EXPECT_TRUE(HeldBack(a).empty()) << HeldBack(a).dump();

  // The second photo passes the account's 1 MiB; notes are made on both devices meanwhile.
  const Item second = Photo(a, "second photo", 600 * 1024, '2');
  auto note_a = a.Memory().Ingest("a small note from the first device", std::nullopt, error);
  ASSERT_TRUE(note_a) << error;
  Use(b);
  auto note_b = b.Memory().Ingest("a small note from the second device", std::nullopt, error);
  ASSERT_TRUE(note_b) << error;
  ASSERT_TRUE(Sync(b)) << b.Sync().LastError().value_or("");

  ASSERT_TRUE(Sync(a)) << a.Sync().LastError().value_or("");
  EXPECT_FALSE(a.Sync().LastError());
  Json held = HeldBack(a);
  ASSERT_EQ(held.size(), 1u) << held.dump();
  EXPECT_EQ(held[0]["kind"], "file");
  EXPECT_EQ(held[0]["id"], second.Id);
  EXPECT_EQ(held[0]["reason"], "quota");
  EXPECT_EQ(held[0]["message"],
            "Not synced: the account's storage on the server is full (0.6 MiB of 1.0 MiB)");
  EXPECT_TRUE(a.Memory().Repo().Get(note_b->Id)) << "pulls go on";
  // Another run holds it still, and the status says so.
  ASSERT_TRUE(Sync(a)) << a.Sync().LastError().value_or("");
  EXPECT_EQ(HeldBack(a).size(), 1u);

  ASSERT_TRUE(Sync(b)) << b.Sync().LastError().value_or("");
  EXPECT_TRUE(b.Memory().Repo().Get(note_a->Id)) << "pushes go on";
  auto second_on_b = b.Memory().Repo().Get(second.Id);
  ASSERT_TRUE(second_on_b) << "the record goes without its file";
  EXPECT_FALSE(HasUpload(b, *second_on_b));
  EXPECT_TRUE(HasUpload(b, *b.Memory().Repo().Get(first.Id)));

  // The other device deletes the first photo, which frees its room: the next run here pulls
  // the deletion, learns of the room and sends the held file.
  b.Memory().Delete(*b.Memory().Repo().Get(first.Id));
  ASSERT_TRUE(Sync(b)) << b.Sync().LastError().value_or("");
  ASSERT_TRUE(Sync(a)) << a.Sync().LastError().value_or("");
  EXPECT_FALSE(a.Memory().Repo().Get(first.Id));
  EXPECT_TRUE(HeldBack(a).empty()) << HeldBack(a).dump();
  ASSERT_TRUE(Sync(b)) << b.Sync().LastError().value_or("");
  EXPECT_TRUE(HasUpload(b, *b.Memory().Repo().Get(second.Id)));
  const auto on_b = b.State();
  EXPECT_EQ(Use(a).State(), on_b);
}

}  // namespace
}  // namespace engram::testing
