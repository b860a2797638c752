// The meeting routes over HTTP: the page in a browser starts, follows and stops a recording.

#include <gtest/gtest.h>

#include <thread>

#include "meeting/recording_host.h"
#include "memory/memory_service.h"
#include "platform/audio_capture.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "web/api_fixture.h"
#include "web/local_api.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;

class MeetingRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A microphone that hears silence; live transcription has no service to reach, so the
    // recording goes on piece by piece and keeps nothing.
    HeadlessAudioCapture::Options mic;
    mic.tick = 5ms;
    RecordingHostOptions options;
    options.config = config_;
    options.memory = memory_;
    options.session.recorder.capture = std::make_shared<HeadlessAudioCapture>(mic);
    options.session.recorder.pump_interval = 10ms;
    options.session.speech.connect_timeout = 2s;
    options.session.speech.retry_waits = {1ms, 1ms, 1ms, 1ms};
    host_ = RecordingHost::Create(nullptr, options);
  }
  void TearDown() override {
    if (host_) host_->Shutdown(20s);
    ApiTest::TearDown();
  }

  Json State() {
    auto reply = Get(std::string(LocalApi::kMeetingStatePath));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["state"];
  }
  template <typename Pred>
  bool WaitState(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(State())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::shared_ptr<RecordingHost> host_;
};

TEST_F(MeetingRoutesTest, StartFollowAndStopARecording) {
  // Before start-up registers the recording there is nothing to follow.
  auto none = Get(std::string(LocalApi::kMeetingStatePath));
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.json()["error"], LocalApi::kMeetingUnavailableMessage);
  App::SetRecording(host_);

  auto idle = Get(std::string(LocalApi::kMeetingStatePath));
  ASSERT_EQ(idle.status, 200);
  EXPECT_EQ(idle.json()["type"], RecordingControl::kStateMessageType);
  EXPECT_EQ(idle.json()["state"]["recording"], false);
  EXPECT_TRUE(idle.json()["state"]["startedAt"].is_null());

  // A command needs a JSON body like every POST.
  EXPECT_EQ(Send("POST", std::string(LocalApi::kMeetingStartPath)).status, 415);
  auto started = PostJson(std::string(LocalApi::kMeetingStartPath), "{}");
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(started.json()["type"], RecordingControl::kStateMessageType);
  ASSERT_TRUE(
      WaitState([](const Json& s) { return s["recording"] == true && s["busy"] == false; }));
  EXPECT_TRUE(State()["startedAt"].is_string());

  EXPECT_EQ(PostJson(std::string(LocalApi::kMeetingStopPath), "{}").status, 202);
  ASSERT_TRUE(
      WaitState([](const Json& s) { return s["recording"] == false && s["busy"] == false; }));
  // Silence leaves no transcript: nothing is saved, and the page is told why.
  auto done = State();
  EXPECT_EQ(done["status"], MemoryService::kMeetingEmptyTranscriptError);
  EXPECT_EQ(done["saved"], "");
  EXPECT_TRUE(done["startedAt"].is_string());
}

}  // namespace
}  // namespace engram::testing
