// The capture route: a multipart form with a note and/or one image is stored and answered
// 202 at once; processing follows in the background. Refusals store nothing, raise no event
// and leave no staged upload behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "memory/image_service.h"
#include "memory/memory_service.h"
#include "settings/app_events.h"
#include "storage/db.h"
#include "storage/item_repository.h"
#include "support/full_disk.h"
#include "web/api_fixture.h"

namespace engram::testing {
namespace {

namespace fs = std::filesystem;
// 34 bytes: the 8-byte PNG signature, 24 filler bytes and a final CR LF. The signature is enough
// for the capture route to accept it as a PNG. The ending looks like the line break that precedes
// a multipart boundary, so a parser that strips too much would be noticed.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(24, '\x01') + "\r\n";

// Fixture that records each ingest event and can count the staged uploads and stored records. A
// test can thus compare what a reply says with what was really kept and announced.
class CaptureTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The lock allows the event to arrive on a thread other than the test's own.
    AppEvents::AddItemIngested([this](const std::string& title, const std::string& id) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(title, id);
    });
  }
  // Returns a copy made under the lock, so the caller can read it while further events come in.
  std::vector<std::pair<std::string, std::string>> Events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  // Staged uploads still lying in the data directory.
  std::size_t StagedFiles() {
    fs::path incoming = dir_.path() / "incoming";
    // The folder may not exist yet, and iterating over a missing directory would throw, so that
    // case counts as no files.
    if (!fs::exists(incoming)) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(incoming), fs::directory_iterator()));
  }
  int Count() { return memory_->Repo().Count(); }

  std::mutex events_mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(CaptureTest, TextIsStoredAtOnceAndProcessedLater) {
  ApiReply reply = Capture(CaptureBody("Buy oat milk and call the dentist tomorrow"));
  ASSERT_EQ(reply.status, 202) << reply.body;
  Json j = reply.json();
  std::string id = j.value("id", "");
  ASSERT_FALSE(id.empty());
  // Comparing the whole text also ensures that the reply carries no further keys.
  EXPECT_EQ(DumpJson(j),
            R"({"id":")" + id +
                R"(","status":"pending","message":"Saved. Processing in the background."})");
  // Stored before the answer left, and announced with its title and id.
  EXPECT_TRUE(memory_->Repo().Get(id));
  ASSERT_EQ(Events().size(), 1u);
  // The event is raised at capture time, before processing, so its title is still the placeholder.
  EXPECT_EQ(Events()[0], std::make_pair(std::string(MemoryService::kPlaceholderTitle), id));

  ASSERT_TRUE(WaitForBackground());
  Json record = Get("/api/records/" + id).json();
  EXPECT_EQ(record["status"], "ready");
  EXPECT_EQ(record["index_status"], "indexed");
  EXPECT_EQ(record["content"], "Buy oat milk and call the dentist tomorrow");
  // Shows that processing did consult the chat model, without fixing how many calls it takes.
  EXPECT_GE(ai_.ChatCount(), 1u);
}

// A full disk: captures and edits answer a clear 507 and store nothing; once space returns
// the next ones are stored. The database meets the full disk through a VFS that answers its
// writes as SQLite answers ENOSPC.
TEST_F(CaptureTest, AFullDiskIsToldAndTheNextCaptureAfterSpaceReturnsIsStored) {
  FullDiskVfs disk;
  // An SQLite connection keeps the VFS it was opened with, so the database is reset and
  // initialised again once the disk object exists.
  Db::ResetForTesting();
  Db::Initialize(dir_.str());  // connections from here on meet the disk
  const std::string id = CaptureText("Written before the disk filled up");
  const std::string title = memory_->Repo().Get(id)->Title;
  // The first capture has already raised an event, so the refusals are measured against this
  // number and not against zero.
  const std::size_t events = Events().size();

  disk.SetFull(true);
  // Each request is wrapped in a function so that it runs inside the loop, with the disk already
  // full and under its own trace name.
  struct Case {
    const char* name;
    std::function<ApiReply()> send;
    std::string error;
  } cases[] = {
      {"text", [&] { return Capture(CaptureBody("Lost to the full disk")); },
       "The disk is full: the capture was not saved."},
      {"image",
       [&] { return Capture(CaptureBody("With a photo", std::make_pair("photo.png", kPng))); },
       "The disk is full: the capture was not saved."},
      {"edit",
       [&] { return PatchJson("/api/records/" + id, R"({"title":"Renamed on a full disk"})"); },
       "The disk is full: the change was not saved."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiReply reply = c.send();
    EXPECT_EQ(reply.status, 507) << reply.body;
    EXPECT_EQ(reply.json().value("error", ""), c.error);
  }
  disk.SetFull(false);
  // The one record is the note written beforehand; neither refused capture left a row.
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(memory_->Repo().Get(id)->Title, title);
  EXPECT_EQ(Events().size(), events);
  // The VFS affects the database's writes and not ordinary files, so an image may well be staged
  // before its record fails. The refusal must then clean it up.
  EXPECT_EQ(StagedFiles(), 0u);
  EXPECT_NE(LogText().find("The capture was not saved: "), std::string::npos);

  // Space is back: the next capture and edit are stored.
  ApiReply stored = Capture(CaptureBody("Written once space returned"));
  ASSERT_EQ(stored.status, 202) << stored.body;
  EXPECT_TRUE(memory_->Repo().Get(stored.json().value("id", "")));
  EXPECT_EQ(PatchJson("/api/records/" + id, R"({"title":"Renamed"})").status, 200);
  EXPECT_EQ(memory_->Repo().Get(id)->Title, "Renamed");
  // Waits while the disk object still exists, because the connections opened in this test go
  // through it.
  ASSERT_TRUE(WaitForBackground());
}

TEST_F(CaptureTest, ImageWithAndWithoutText) {
  ApiReply with_text =
      Capture(CaptureBody("receipt", std::make_pair(std::string("shop/receipt.png"), kPng)));
  ASSERT_EQ(with_text.status, 202) << with_text.body;
  ApiReply only_file = Capture(CaptureBody(std::nullopt, std::make_pair(std::string(""), kPng)));
  ASSERT_EQ(only_file.status, 202) << only_file.body;
  // Checked before waiting for the background, so the staged file must already be gone when the
  // 202 is answered.
  EXPECT_EQ(StagedFiles(), 0u);
  ASSERT_TRUE(WaitForBackground());

  Json first = Get("/api/records/" + with_text.json().value("id", "")).json();
  // Sent as "shop/receipt.png"; the folder part is dropped.
  EXPECT_EQ(first["file_name"], "receipt.png");
  EXPECT_EQ(first["mime_type"], "image/png");
  EXPECT_EQ(first["content_type"], "image");
  EXPECT_EQ(first["file_url"], "/api/records/" + first.value("id", "") + "/file");
  ApiReply file = Get(first.value("file_url", ""));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, kPng);  // trailing CR LF of the data kept
  EXPECT_EQ(file.Header("Content-Type"), "image/png");
  // With no such header, a browser is not told to download the image and can show it in place.
  EXPECT_FALSE(file.Header("Content-Disposition"));

  Json second = Get("/api/records/" + only_file.json().value("id", "")).json();
  EXPECT_EQ(second["file_name"], "image");  // an empty sent name takes the default
  EXPECT_EQ(second["content"], "");
}

TEST_F(CaptureTest, Refusals) {
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"spaces and no file", std::string("multipart/form-data; boundary=") + kBoundary,
       CaptureBody("   \r\n "), 400, MemoryService::kEmptyCaptureError},
      {"no parts", std::string("multipart/form-data; boundary=") + kBoundary,
       std::string("--") + kBoundary + "--\r\n", 400, MemoryService::kEmptyCaptureError},
      {"sent as JSON", "application/json", R"({"content":"hello"})", 400,
       "Capture must be sent as multipart/form-data."},
      {"no boundary", "multipart/form-data", CaptureBody("hello"), 400,
       "Capture must be sent as multipart/form-data."},
      {"not an image", std::string("multipart/form-data; boundary=") + kBoundary,
       CaptureBody("note", std::make_pair(std::string("notes.txt"),
                                          std::string("just some text, no picture"))),
       415, ImageService::kUnsupportedMessage},
      {"too short to be an image", std::string("multipart/form-data; boundary=") + kBoundary,
       CaptureBody("note", std::make_pair(std::string("tiny.png"), std::string("\x89PNG"))), 400,
       ImageService::kTooShortMessage},
      {"too large", std::string("multipart/form-data; boundary=") + kBoundary,
       CaptureBody("big", std::make_pair(std::string("big.png"),
                                         kPng + std::string(MemoryService::kMaxImageBytes, '\0'))),
       413, MemoryService::kImageTooLargeError},
  };
  for (const auto& c : cases) {
    ApiReply reply =
        Send("POST", "/api/capture", "Content-Type: " + c.content_type + "\r\n", c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_EQ(reply.json().value("error", ""), c.error) << c.name;
  }
  // Checked once after the loop, so a trace left by any of the cases would show here.
  EXPECT_EQ(Count(), 0);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(StagedFiles(), 0u);
  EXPECT_TRUE(fs::is_empty(memory_->UploadsDir()));
}

TEST_F(CaptureTest, UploadNameCannotLeaveTheUploadsFolder) {
  // Covers climbing with either kind of slash and an absolute path. Each name is cut to its last
  // part, "escape.png", and the capture is accepted.
  for (const char* name : {"../../escape.png", "..\\..\\escape.png", "/etc/escape.png"}) {
    ApiReply reply = Capture(CaptureBody("x", std::make_pair(std::string(name), kPng)));
    ASSERT_EQ(reply.status, 202) << name << ": " << reply.body;
    EXPECT_EQ(Get("/api/records/" + reply.json().value("id", "")).json()["file_name"], "escape.png")
        << name;
  }
  // Looks in the data directory and its parent, where a name that was followed literally could
  // have put the file.
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escape.png"));
  EXPECT_FALSE(fs::exists(dir_.path() / "escape.png"));
  EXPECT_EQ(StagedFiles(), 0u);
  ASSERT_TRUE(WaitForBackground());
}

TEST_F(CaptureTest, LongUploadNamesAreKeptWhateverTheFileSystemAllows) {
  std::string cjk;
  // 66 characters of 3 bytes make 198 bytes, and ".png" brings the name to 202.
  for (int i = 0; i < 66; ++i) cjk += "\u6536";  // 3 bytes each in UTF-8
  struct Case {
    std::string name;
    std::string sent;
  } cases[] = {
      {"66 CJK characters",
       cjk + ".png"},  // 202 bytes: past 255 with a staging prefix and temporary suffix
      {"exactly 255 bytes", std::string(251, 'a') + ".png"},
      {"longer than any file name", std::string(600, 'b') + ".png"},
  };
  for (const auto& c : cases) {
    // The added folder is stripped again, so the record must hold the sent name in full, without
    // shortening.
    ApiReply reply = Capture(CaptureBody("long name", std::make_pair("photos/" + c.sent, kPng)));
    ASSERT_EQ(reply.status, 202) << c.name << ": " << reply.body;
    Json record = Get("/api/records/" + reply.json().value("id", "")).json();
    EXPECT_EQ(record["file_name"], c.sent) << c.name;
    // Fetching the bytes back shows that the file was stored and can be found even when its name
    // is too long for the file system.
    EXPECT_EQ(Get(record.value("file_url", "")).body, kPng) << c.name;
  }
  EXPECT_EQ(StagedFiles(), 0u);
  ASSERT_TRUE(WaitForBackground());
}

}  // namespace
}  // namespace engram::testing
