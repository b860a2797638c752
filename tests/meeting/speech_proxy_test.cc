// The speech-to-text clients through the real account server's proxy to the stand-in service.

#include <thread>

#include "meeting/api_speech_to_text_service.h"
#include "meeting/api_streaming_speech_to_text.h"
#include "stt_fixture.h"
#include "support/engram_server_process.h"
#include "util/error.h"
#include "util/websocket_client.h"

namespace engram::testing {
namespace {

// Only the server's environment gets this key, never the app's settings, so finding it in a task's
// Authorization header proves that the server put it there.
constexpr const char* kUpstreamKey = "upstream-key-of-the-server";

class SpeechProxy : public SttFixture {
 protected:
  // Starts the server (with or without the service) and signs an account in.
  void StartServer(bool with_service) {
    EngramServerProcess::Env env;
    // Without the service the environment stays empty, which is the case that must answer 503.
    if (with_service)
      env = {{"ENGRAM_SERVER_ASR_URL", stt_.Url()}, {"ENGRAM_SERVER_ASR_KEY", kUpstreamKey}};
    server_ = std::make_unique<EngramServerProcess>((dir_.path() / "server").string(), env);
    std::string url = server_->WaitForUrl();
    ASSERT_FALSE(url.empty()) << server_->Stderr();
    Settings s;
    s.AiUseProxy = true;
    s.AuthServerUrl = url;
    config_ = std::make_shared<AppConfig>(s);
    // Takes the place of the fixture's token, which this server never issued.
    AuthService::SetSyncToken(
        GetString(server_->Register("speaker", "speaker@example.com"), "token").value_or(""));
  }

  // A member of the derived class, so it is destroyed before stt_ and dir_, which the server
  // relies on.
  std::unique_ptr<EngramServerProcess> server_;
};

TEST_F(SpeechProxy, StreamsAndTranscribesThroughTheAccountServerWithItsOwnKey) {
  StartServer(true);
  StreamEvents events;
  ApiStreamingSpeechToText stream(config_, "", FastOptions());
  events.Attach(stream);
  stream.StartAsync("", CancellationToken::None());
  stream.Push(Chunk("Through the proxy."));
  // This text has no end mark and still has to arrive as a sentence of its own by the time
  // StopAsync returns.
  stream.Push(Chunk(" And back"));
  stream.StopAsync(CancellationToken::None());
  EXPECT_EQ(events.SentenceTexts(), (std::vector<std::string>{"Through the proxy.", "And back"}));
  EXPECT_EQ(events.ErrorCount(), 0u);

  ApiSpeechToTextService segments(config_, "", FastOptions());
  EXPECT_EQ(segments.TranscribeAsync(WavOf("A whole segment."), "", CancellationToken::None()),
            "A whole segment.");

  // One task comes from the stream and one from the segment client. Both must have ended before
  // their records are checked for a finish message.
  ASSERT_TRUE(stt_.WaitForEnded(2));
  for (const auto& task : stt_.Tasks()) {
    // The service sees the server's key, never the user's session token.
    EXPECT_EQ(task.Header("authorization"), std::string("Bearer ") + kUpstreamKey);
    EXPECT_EQ(task.Header("x-dashscope-datainspection"), "enable");
    EXPECT_FALSE(task.run_task.empty());
    EXPECT_FALSE(task.finish_task.empty());
  }
}

TEST_F(SpeechProxy, RefusesAnUnknownSessionToken) {
  StartServer(true);
  // Has to follow StartServer, which sets a valid token.
  AuthService::SetSyncToken("not-a-session");
  ApiStreamingSpeechToText stream(config_, "", FastOptions());
  try {
    stream.StartAsync("", CancellationToken::None());
    ADD_FAILURE() << "started";
  } catch (const WebSocketHandshakeRejected& e) {
    EXPECT_EQ(e.Status(), 401);
  }
  ApiSpeechToTextService segments(config_, "", FastOptions());
  EXPECT_THROW(segments.TranscribeAsync(WavOf("Hello."), "", CancellationToken::None()),
               InvalidOperation);
  // Neither client's attempt reached the service: the server checks the session before it opens a
  // task upstream.
  EXPECT_EQ(stt_.TaskCount(), 0u);
}

TEST_F(SpeechProxy, WithoutAServiceTheAppGetsAClearError) {
  StartServer(false);
  ApiStreamingSpeechToText stream(config_, "", FastOptions());
  try {
    stream.StartAsync("", CancellationToken::None());
    ADD_FAILURE() << "started";
  } catch (const WebSocketHandshakeRejected& e) {
    EXPECT_EQ(e.Status(), 503);
    // The status alone would not tell the user what is wrong, so the server's own wording has to
    // survive into the exception of both clients.
    EXPECT_NE(std::string(e.what()).find("no speech-to-text service configured"), std::string::npos)
        << e.what();
  }
  auto o = FastOptions();
  // FastOptions returns a copy, so emptying the list of waits affects this client alone.
  o.retry_waits.clear();
  ApiSpeechToTextService segments(config_, "", o);
  try {
    segments.TranscribeAsync(WavOf("Hello."), "", CancellationToken::None());
    ADD_FAILURE() << "transcribed";
  } catch (const HttpError& e) {
    EXPECT_NE(std::string(e.what()).find("no speech-to-text service configured"), std::string::npos)
        << e.what();
  }
}

TEST_F(SpeechProxy, AServiceThatIsDownAnswers502) {
  StartServer(true);
  SttScript refuse;
  refuse.refuse_status = 500;
  // The refusal is queued for one task only, so the very first connection has to fail. The server
  // turns the service's 500 into a 502 and names the original status in its message, which sets
  // this case apart from the 503 for no service at all.
  stt_.Enqueue(refuse);
  ApiStreamingSpeechToText stream(config_, "", FastOptions());
  try {
    stream.StartAsync("", CancellationToken::None());
    ADD_FAILURE() << "started";
  } catch (const WebSocketHandshakeRejected& e) {
    EXPECT_EQ(e.Status(), 502);
    EXPECT_NE(std::string(e.what()).find("HTTP 500"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace engram::testing
