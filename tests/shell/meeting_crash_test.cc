// The real executable killed (SIGKILL) in the middle of a meeting: the next start saves the
// meeting as a note of the account that recorded it, with every sentence that was shown live
// and the audio after them transcribed, and the page's state says a meeting was recovered.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "doubles/fake_stt_server.h"
#include "engram_process.h"
#include "page_api.h"
#include "platform/audio_capture.h"
#include "seeded_data_dir.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kRate = 100;  // 200 characters a second

// The local API of a running engram, its answers read as JSON.
class LocalApiClient : public PageApi {
 public:
  using PageApi::PageApi;
  Json SendJson(const std::string& method, const std::string& path) {
    auto res = Send(method, path, method == "POST" ? "{}" : "");
    return TryParseJson(res.body).value_or(Json());
  }
  Json State() { return SendJson("GET", "/api/meeting/state")["state"]; }
};

// Sentences at speaking pace, each followed by a pause, as a WAV file whose samples are text.
std::string SpeechWav(const std::vector<std::string>& sentences) {
  std::string pcm;
  for (const auto& s : sentences) pcm += s + " " + std::string(60, '\0');
  if (pcm.size() % 2) pcm += '\0';
  return WavHeader(kRate, static_cast<std::uint32_t>(pcm.size())) + pcm;
}

TEST(MeetingCrash, AMeetingKilledMidwayIsSavedAtTheNextStartWithEverySentenceShownLive) {
  TempDir dir;
  const std::string data_dir = (dir.path() / "data").string();
  FakeSttServer stt;
  EnsurePrivateDirectory(data_dir);
  SeedSession(data_dir);
  // Speech-to-text through the proxy base (the stand-in answers on every path).
  WriteSettings(data_dir, stt.HttpBase(),
                Json{{"AiUseProxy", true},
                     {"AiProxyBaseUrl", stt.HttpBase()},
                     {"MeetingSampleRate", kRate},
                     {"MeetingSegmentSeconds", 5}});
  std::vector<std::string> said;
  for (int i = 0; i < 40; ++i)
    said.push_back("Sentence " + std::to_string(i) + " is about the launch.");
  const auto wav = dir.path() / "speech.wav";
  WriteFileAtomic(wav, SpeechWav(said));
  const std::string mic = "ENGRAM_HEADLESS_MICROPHONE_WAV=" + wav.string();

  std::vector<std::string> shown;
  {
    EngramProcess engram(data_dir, {}, {mic});
    const std::string url = engram.WaitForUrl();
    ASSERT_FALSE(url.empty()) << engram.Stderr();
    LocalApiClient api(url);
    api.SendJson("POST", "/api/meeting/start");
    // The sentences the page shows as finished (the last line may be live text still open).
    auto finished = [&] {
      std::vector<std::string> lines;
      for (const auto& line : Split(api.State()["transcript"].get<std::string>(), '\n'))
        if (line.ends_with('.')) lines.push_back(line);
      return lines;
    };
    ASSERT_TRUE(WaitUntil([&] { return finished().size() >= 6; }, 30s)) << engram.Stderr();
    shown = finished();
    EXPECT_EQ(engram.Stop(SIGKILL), 128 + SIGKILL);
  }
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(data_dir) / "meeting-journal.jsonl"));

  EngramProcess engram(data_dir);
  const std::string url = engram.WaitForUrl();
  ASSERT_FALSE(url.empty()) << engram.Stderr();
  LocalApiClient api(url);
  ASSERT_TRUE(WaitUntil([&] { return api.State()["recovered"] != ""; }, 30s)) << engram.Stderr();
  Json note;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto items = api.SendJson("GET", "/api/records")["items"];
        for (const auto& item : items)
          if (item["origin"] == "meeting") note = item;
        return note.is_object() &&
               note["content"].get<std::string>().find("[not transcribed yet") == std::string::npos;
      },
      30s))
      << note.dump();
  EXPECT_EQ(api.State()["recovered"], note["title"]);
  // Every sentence shown live, once and in order, and then what was said up to the kill.
  const auto lines = Split(note["content"].get<std::string>(), '\n');
  ASSERT_GE(lines.size(), shown.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + shown.size()), shown);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i + 1 < lines.size() || lines[i].ends_with('.'))
      EXPECT_EQ(lines[i], said[i]);
    else
      EXPECT_TRUE(said[i].starts_with(lines[i])) << lines[i];  // cut short by the kill
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(data_dir) / "meeting-journal.jsonl"));
  EXPECT_EQ(engram.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace engram::testing
