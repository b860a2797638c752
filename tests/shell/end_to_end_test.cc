// The real executable on a temporary data folder with a fake AI service: capture, process,
// index, search, edit, merge and delete over HTTP, then a clean stop on SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "doubles/fake_ai_server.h"
#include "engram_process.h"
#include "page_api.h"
#include "seeded_data_dir.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;

// Adds status checks to PageApi. A wrong status is recorded as a failure without ending the test,
// and the caller still gets a value: null JSON from an unreadable body, or an empty id from
// Capture. The test therefore asserts that an id is not empty before building a path from it.
class Api : public PageApi {
 public:
  using PageApi::PageApi;
  Json SendJson(const std::string& method, const std::string& path, const std::string& body,
                int want_status) {
    auto res = Send(method, path, body);
    EXPECT_EQ(res.status, want_status) << method << " " << path << ": " << res.body;
    return TryParseJson(res.body).value_or(Json());
  }
  std::string Capture(const std::string& text, const std::string& file_name = "",
                      const std::string& file = "") {
    auto res = PostCapture(text, file_name, file);
    EXPECT_EQ(res.status, 202) << res.body;
    auto j = TryParseJson(res.body).value_or(Json());
    return GetString(j, "id").value_or("");
  }
  // Polls until the record is processed and its indexing settled.
  Json WaitSettled(const std::string& id) {
    Json item;
    // Up to 300 rounds with a 50 ms pause give about 15 s, plus the time of the requests
    // themselves.
    for (int i = 0; i < 300; ++i) {
      item = SendJson("GET", "/api/records/" + id, "", 200);
      // A missing index_status also counts as settled, since an empty optional differs from both
      // strings. So does any other end state, which is why the test checks for "indexed" itself.
      if (GetString(item, "status") == "ready" && GetString(item, "index_status") != "pending" &&
          GetString(item, "index_status") != "indexing")
        return item;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "record " << id << " never settled: " << DumpJson(item);
    return item;
  }
};

std::string TinyPng() {
  std::string png = "\x89PNG\r\n\x1a\n";
  // The length is given because the literal starts with a NUL byte: built from the pointer alone,
  // the string would be empty. The 25 counts the bytes after escapes, so it has to change with the
  // literal.
  png += std::string("\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x02\0\0\0\x90wS\xde", 25);
  return png;
}

TEST(EndToEnd, CaptureProcessSearchEditMergeDelete) {
  TempDir dir;
  std::string data_dir = (dir.path() / "data").string();
  FakeAiServer ai;
  ai.SetDefaultChat(FakeAiServer::Chat(
      R"({"title":"Dentist on Friday","summary":"Dentist appointment with Dr. Lee","tags":["health"],)"
      R"("people":["Dr. Lee"],"event_date":"2026-12-18","todo":"Go to the dentist"})"));
  EnsurePrivateDirectory(data_dir);
  // Settings and session are in the folder before the process starts, so that it finds both at
  // launch.
  WriteSettings(data_dir, ai.BaseUrl());
  SeedSession(data_dir);

  EngramProcess engram(data_dir);
  std::string url = engram.WaitForUrl();
  ASSERT_FALSE(url.empty()) << "stdout: " << engram.Stdout() << "\nstderr: " << engram.Stderr();
  // The log check at the end cuts the token out of the URL at this same marker.
  EXPECT_NE(url.find("?token="), std::string::npos);
  Api api(url);

  auto health = api.SendJson("GET", "/api/health", "", 200);
  EXPECT_EQ(GetString(health, "status"), "ok");

  std::string note =
      api.Capture("Dentist appointment on Friday with Dr. Lee, bring the insurance card");
  std::string image = api.Capture("whiteboard photo", "board.png", TinyPng());
  ASSERT_FALSE(note.empty());
  ASSERT_FALSE(image.empty());
  Json n = api.WaitSettled(note);
  EXPECT_EQ(GetString(n, "title"), "Dentist on Friday");
  EXPECT_EQ(GetString(n, "index_status"), "indexed");
  Json im = api.WaitSettled(image);
  EXPECT_EQ(GetString(im, "content_type"), "image");
  ASSERT_TRUE(GetString(im, "file_url"));
  auto file = api.Send("GET", *GetString(im, "file_url"));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, TinyPng());
  // Two records have settled by now, so at least one embedding each is expected; more do no harm.
  EXPECT_GE(ai.EmbeddingCount(), 2u);

  Json found = api.SendJson("POST", "/api/search", R"({"query":"insurance card"})", 200);
  bool has_note = false;
  // The note may stand anywhere among the sources; its rank is not tested.
  for (const auto& s : found["sources"]) has_note = has_note || GetString(s, "id") == note;
  EXPECT_TRUE(has_note) << DumpJson(found);

  Json edited =
      api.SendJson("PATCH", "/api/records/" + note, R"({"title":"Dentist moved to Monday"})", 200);
  EXPECT_EQ(GetString(edited, "title"), "Dentist moved to Monday");
  // The PATCH named only the title, so the summary from the AI answer has to survive it.
  EXPECT_EQ(GetString(edited, "summary"), "Dentist appointment with Dr. Lee");

  std::string third = api.Capture("Call the insurance about the dentist bill");
  // The merge waits until the third note has settled, so that both of its sources are fully
  // processed.
  api.WaitSettled(third);
  // The nested braces become an object holding an array: {"ids":[note, third]}.
  Json merged = api.SendJson("POST", "/api/merge", DumpJson(Json{{"ids", {note, third}}}), 200);
  std::string merged_id = GetString(merged, "id").value_or("");
  ASSERT_FALSE(merged_id.empty());
  // The merged record takes the place of its sources, so the note's old id must stop answering.
  EXPECT_EQ(api.Send("GET", "/api/records/" + note).status, 404);

  EXPECT_EQ(api.Send("DELETE", "/api/records/" + image).status, 200);
  EXPECT_EQ(api.Send("GET", "/api/records/" + image).status, 404);
  Json list = api.SendJson("GET", "/api/records", "", 200);
  EXPECT_NE(DumpJson(list).find(merged_id), std::string::npos);

  // Stopping comes before the log is read, so that lines written during shutdown are searched too.
  EXPECT_EQ(engram.Stop(SIGTERM), 0) << engram.Stderr();
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(data_dir) / "settings.json"));
  // The token is never written to the log.
  std::string log = ReadFileBytes(std::filesystem::path(data_dir) / kLogFileName).value_or("");
  // The 7 is the length of "?token=", so the bare token is sought, in whatever form a log line
  // might carry it.
  EXPECT_EQ(log.find(url.substr(url.find("?token=") + 7)), std::string::npos);
}

// A settings file that is not JSON must end the process by itself, hence Wait and no signal. The
// reason has to appear both on stderr and in the log file, worded with a different capital in
// each.
TEST(EndToEnd, FailedStartUpIsReportedWithNonZeroExit) {
  TempDir dir;
  std::string data_dir = (dir.path() / "data").string();
  EnsurePrivateDirectory(data_dir);
  WriteFileAtomic(std::filesystem::path(data_dir) / "settings.json", "{ not json");
  EngramProcess engram(data_dir);
  EXPECT_EQ(engram.Wait(), 1);
  EXPECT_NE(engram.Stderr().find("start-up failed"), std::string::npos);
  std::string log = ReadFileBytes(std::filesystem::path(data_dir) / kLogFileName).value_or("");
  EXPECT_NE(log.find("Start-up failed"), std::string::npos);
}

}  // namespace
}  // namespace engram::testing
