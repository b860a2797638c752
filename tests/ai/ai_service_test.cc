/*
 * Runs AiService against two local fake servers, one as the direct AI provider and one as the
 * account server's proxy, and checks both the results and the requests that arrive. A test changes
 * the shared AppConfig, builds a service with Make, queues replies on a server, makes its calls
 * and then reads the recorded requests. The service reads settings at call time, so an Update
 * after Make affects the next call. The proxy token provider is static state of AiService rather
 * than part of an instance, so the fixture clears it around each test.
 */
#include "ai/ai_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "doubles/fake_ai_server.h"
#include "settings/app_config.h"
#include "util/error.h"
#include "util/http_client.h"
#include "util/json.h"

namespace engram {
namespace {

using namespace std::chrono_literals;
using testing::FakeAiServer;

// The two credentials differ so that the Authorization header alone shows which mode built a
// request. EmbeddingRetries also searches the captured warnings for this key, so it must not be a
// text that could turn up there by chance.
constexpr const char* kKey = "sk-direct-key";
constexpr const char* kToken = "session-token-1";

// Limits of seconds leave room for a slow machine, while the 1 ms pause keeps retries cheap. A
// test that wants a time-out or a long pause changes that one field in its own copy.
AiServiceTimings FastTimings() {
  AiServiceTimings t;
  t.chat_timeout = 5s;
  t.vision_timeout = 5s;
  t.embed_attempt_timeout = 2s;
  t.embed_retry_pause = 1ms;
  t.ping_timeout = 5s;
  // These tests fail calls on purpose, one after the other; the back-off has its own tests.
  t.backoff.failures_to_back_off = 1000;
  return t;
}

// Gives the member names in the order of iteration, so comparing with a list checks order as well
// as presence. The expected lists are not alphabetical, so this relies on Json keeping members in
// the order of the text.
std::vector<std::string> Keys(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

class AiServiceTest : public ::testing::Test {
 protected:
  // Each test starts in direct mode with no token provider; those about the proxy switch over
  // themselves.
  void SetUp() override {
    AiService::SetProxyTokenProvider(nullptr);
    UseDirect();
  }
  // The last test's provider would otherwise stay installed for whatever runs next in the same
  // process.
  void TearDown() override { AiService::SetProxyTokenProvider(nullptr); }

  // The base is the bare origin, yet requests are expected under /v1, so these tests also cover
  // the service adding that part of the path.
  void UseDirect() {
    config_->Update([&](Settings& s) {
      s.AiUseProxy = false;
      s.ApiKey = kKey;
      s.BaseUrl = direct_.Origin();
      s.Model = "chat-model";
      s.EmbeddingModel = "embed-model";
    });
  }
  // The trailing slash is deliberate: ProxyBase() is expected without it. With no token the
  // installed provider is left as it is, not removed. The direct key stays in the settings, so a
  // proxy request that used it by mistake would show in its header.
  void UseProxy(std::optional<std::string> token) {
    config_->Update([&](Settings& s) {
      s.AiUseProxy = true;
      s.AiProxyBaseUrl = proxy_.BaseUrl() + "/";
    });
    if (token) AiService::SetProxyTokenProvider([token] { return token; });
  }
  // Services made in one test share config_ but can have different timings, which lets a quick and
  // a patient one use the same servers.
  AiService Make(AiServiceTimings t = FastTimings()) { return AiService(config_, t); }

  // The path prefixes differ, so a recorded path also tells which server was meant. The second
  // number is the length of the embedding vectors, the same value that EmbeddingsBodyAndVectors
  // hands to EmbedText.
  FakeAiServer direct_{"/v1", 8};
  FakeAiServer proxy_{"/api/ai/v1", 8};
  std::shared_ptr<AppConfig> config_ = std::make_shared<AppConfig>();
};

// Both replies are queued before the first call and are used up in order, so the returned texts
// also prove which request got which answer.
TEST_F(AiServiceTest, ChatSendsTheKeyAndTheBodyInOrder) {
  auto ai = Make();
  direct_.EnqueueChat(FakeAiServer::Chat("first"));
  direct_.EnqueueChat(FakeAiServer::Chat("second"));
  EXPECT_EQ(ai.ChatAsync({{"system", "be brief"}, {"user", "hi"}}, false), "first");
  EXPECT_EQ(ai.ChatAsync({{"user", "as json"}}, true), "second");

  auto reqs = direct_.ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Path(), "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("authorization"), std::string("Bearer ") + kKey);
  // Only the 16 characters of "application/json" are compared, so a charset after them is
  // accepted.
  EXPECT_EQ(reqs[0].Header("content-type").substr(0, 16), "application/json");
  auto plain = *TryParseJson(reqs[0].body);
  // The exact list also proves that response_format is left out when JSON output was not asked
  // for.
  EXPECT_EQ(Keys(plain), (std::vector<std::string>{"model", "temperature", "messages"}));
  EXPECT_EQ(plain["model"], "chat-model");
  EXPECT_DOUBLE_EQ(plain["temperature"].get<double>(), 0.2);
  EXPECT_EQ(
      plain["messages"],
      Json::parse(R"([{"role":"system","content":"be brief"},{"role":"user","content":"hi"}])"));
  auto json = *TryParseJson(reqs[1].body);
  EXPECT_EQ(Keys(json),
            (std::vector<std::string>{"model", "temperature", "messages", "response_format"}));
  EXPECT_EQ(json["response_format"], Json::parse(R"({"type":"json_object"})"));
  EXPECT_EQ(proxy_.Requests().size(), 0u);
}

// Text is handed back untouched even when JSON sits inside prose, and a null content counts as an
// empty answer. A content of another type, or a reply without a usable choice, is a failure.
TEST_F(AiServiceTest, ChatReplyShapes) {
  auto ai = Make();
  struct Case {
    const char* name;
    FakeAiServer::Reply reply;
    std::optional<std::string> text;  // nothing: the call fails
  } cases[] = {
      {"prose around json", FakeAiServer::Chat("Sure! {\"title\":\"x\"} Done."),
       "Sure! {\"title\":\"x\"} Done."},
      {"null content", FakeAiServer::ChatNullContent(), ""},
      {"numeric content", FakeAiServer::ChatNumericContent(), std::nullopt},
      {"no choices", FakeAiServer::ChatWithoutChoices(), std::nullopt},
      {"broken json", FakeAiServer::Raw(200, "{\"choices\": [ {"), std::nullopt},
      {"empty choices", FakeAiServer::Raw(200, R"({"choices":[]})"), std::nullopt},
  };
  for (const auto& c : cases) {
    direct_.EnqueueChat(c.reply);
    if (c.text) {
      EXPECT_EQ(ai.ChatAsync({{"user", "q"}}, false), *c.text) << c.name;
    } else {
      // EXPECT_THROW accepts derived types too, so the table fixes only the family of the
      // exception and not its exact class.
      EXPECT_THROW(ai.ChatAsync({{"user", "q"}}, false), std::runtime_error) << c.name;
    }
  }
}

// Chat makes one attempt even for 429, 500 and 503, which embeddings do retry. Only one failure is
// queued, so a second attempt would get the server's default answer, the call would return and
// ADD_FAILURE would report it. Unlike FAIL, that lets the remaining statuses run.
TEST_F(AiServiceTest, ChatErrorStatusIsNotRetried) {
  auto ai = Make();
  for (int status : {401, 404, 429, 500, 503}) {
    direct_.ClearRequests();
    direct_.EnqueueChat(FakeAiServer::Status(status));
    try {
      ai.ChatAsync({{"user", "q"}}, false);
      ADD_FAILURE() << status;
    } catch (const AiStatusError& e) {
      EXPECT_EQ(e.Status(), status);
    }
    EXPECT_EQ(direct_.ChatCount(), 1u) << status;
  }
}

// The two ways of stopping a hanging call must stay distinguishable: the service's own limit gives
// an HttpError with TimedOut() set, the caller's token gives OperationCancelled.
TEST_F(AiServiceTest, ChatTimeOutAndCancellation) {
  AiServiceTimings t = FastTimings();
  t.chat_timeout = 100ms;
  auto ai = Make(t);
  direct_.EnqueueChat(FakeAiServer::Hang());
  try {
    ai.ChatAsync({{"user", "q"}}, false);
    FAIL() << "no time-out";
  } catch (const HttpError& e) {
    EXPECT_TRUE(e.TimedOut());
  }

  // This service waits up to 5 s, so the cancellation after 50 ms is what ends the call.
  auto patient = Make();
  direct_.EnqueueChat(FakeAiServer::Hang());
  CancellationSource cancel;
  cancel.CancelAfter(50ms);
  EXPECT_THROW(patient.ChatAsync({{"user", "q"}}, false, cancel.Token()), OperationCancelled);
}

TEST_F(AiServiceTest, ProxyModeSendsTheSessionTokenToTheProxy) {
  UseProxy(kToken);
  auto ai = Make();
  EXPECT_TRUE(ai.Enabled());
  EXPECT_EQ(ai.ProxyBase(), proxy_.BaseUrl());
  // Nothing was queued: "ok" is the fake server's default answer.
  EXPECT_EQ(ai.ChatAsync({{"user", "q"}}, false), "ok");
  ASSERT_TRUE(ai.TryEmbedAsync({"a text"}).has_value());

  // Custom vision settings are ignored in proxy mode except for the model name.
  config_->Update([](Settings& s) {
    // Nothing useful answers at this base, so a vision call that followed it would fail instead of
    // becoming the proxy's third request.
    s.VisionModel = "vision-model";
    s.VisionApiKey = "sk-vision";
    s.VisionBaseUrl = "http://127.0.0.1:1/elsewhere";
  });
  // The first image byte is not valid UTF-8 on its own, so the image can travel in the JSON body
  // only in encoded form.
  ai.ChatVisionAsync(AiService::VisionContent("what is this", "image/png", "\x89PNG"), false,
                     std::nullopt);

  // Requests() covers chat and embeddings together in order of arrival, so the indexes below
  // follow the order of the three calls.
  auto reqs = proxy_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs)
    EXPECT_EQ(r.Header("authorization"), std::string("Bearer ") + kToken) << r.target;
  EXPECT_EQ(reqs[0].Path(), "/api/ai/v1/chat/completions");
  EXPECT_EQ(reqs[1].Path(), "/api/ai/v1/embeddings");
  EXPECT_EQ(reqs[2].Path(), "/api/ai/v1/chat/completions");
  EXPECT_EQ((*TryParseJson(reqs[2].body))["model"], "vision-model");
  EXPECT_EQ(direct_.Requests().size(), 0u);
}

// Blank text counts as missing, for a token as for a key. Each row leaves a credential that must
// not stand in for the missing one: the direct key in the proxy rows, and the embedding key in the
// direct row, where it does not even enable embeddings.
TEST_F(AiServiceTest, MissingConfigurationRefusesWithoutARequest) {
  struct Case {
    const char* name;
    bool proxy;
    std::optional<std::string> token;  // proxy: the provider's answer; nothing = no provider
    std::string api_key;
    std::string embedding_key;
  } cases[] = {
      {"proxy without provider", true, std::nullopt, kKey, ""},
      {"proxy with spaces for a token", true, std::string("   "), kKey, ""},
      {"direct without key", false, std::nullopt, "  ", "sk-embedding-only"},
  };
  for (const auto& c : cases) {
    // The provider outlasts a row, so it is removed first; a row without a provider must not
    // inherit one.
    AiService::SetProxyTokenProvider(nullptr);
    config_->Update([&](Settings& s) {
      s.AiUseProxy = c.proxy;
      s.AiProxyBaseUrl = proxy_.BaseUrl();
      s.ApiKey = c.api_key;
      s.EmbeddingApiKey = c.embedding_key;
    });
    // The token is copied into the lambda because the static provider can outlive this table.
    if (c.proxy && c.token) AiService::SetProxyTokenProvider([t = c.token] { return t; });
    auto ai = Make();
    EXPECT_FALSE(ai.Enabled()) << c.name;
    EXPECT_THROW(ai.ChatAsync({{"user", "q"}}, false), InvalidOperation) << c.name;
    // The two embedding calls differ only in how they report the refusal: TryEmbedAsync returns
    // nothing, EmbedAsync throws.
    EXPECT_FALSE(ai.TryEmbedAsync({"text"}).has_value()) << c.name;
    EXPECT_THROW(ai.EmbedAsync({"text"}), InvalidOperation) << c.name;
    auto ping = ai.PingAsync();
    EXPECT_FALSE(ping.Ok);
    // Exactly 0, because no request was made that could be timed.
    EXPECT_EQ(ping.ElapsedMs, 0);
    EXPECT_EQ(ping.Message, AiService::kNotConfiguredText);
  }
  // The request lists are not cleared between rows, so this one sum covers the whole table.
  EXPECT_EQ(proxy_.Requests().size() + direct_.Requests().size(), 0u);

  // Signed out with a vision model: the gate passes, the missing token still refuses.
  AiService::SetProxyTokenProvider([] { return std::optional<std::string>(); });
  config_->Update([](Settings& s) {
    s.AiUseProxy = true;
    s.VisionModel = "vision-model";
  });
  auto ai = Make();
  EXPECT_EQ(ai.ProxyToken(), "");
  // VisionEnabled() looks at the configuration and not at the token, so true here does not promise
  // that a call will go out.
  EXPECT_TRUE(ai.VisionEnabled());
  EXPECT_THROW(ai.ChatVisionAsync("[]", false, std::nullopt), InvalidOperation);
  // Both keys are emptied because the main key alone is enough for vision in direct mode. The
  // vision model is still set, so a model without a key does not enable it.
  config_->Update([](Settings& s) {
    s.AiUseProxy = false;
    s.ApiKey = "";
    s.VisionApiKey = "";
  });
  EXPECT_FALSE(ai.VisionEnabled());
  EXPECT_THROW(ai.ChatVisionAsync("[]", false, std::nullopt), InvalidOperation);
  EXPECT_EQ(proxy_.Requests().size() + direct_.Requests().size(), 0u);
}

// The account server's word on its AI proxy turns the proxy off only where that proxy is the
// one in use; a server that has not said is taken to have AI.
TEST_F(AiServiceTest, AccountServerWithoutAiTurnsItsProxyOff) {
  // Chat and vision share the expected value in enabled, while speech-to-text is judged by its own
  // flag: in the fourth row AI stays on and only speech goes off. An empty optional means the
  // server has not said, which counts as yes.
  struct Case {
    const char* name;
    bool proxy;
    bool other_proxy;  // an AiProxyBaseUrl of its own
    std::optional<bool> server_ai;
    std::optional<bool> server_speech;
    bool enabled;
    bool speech;
  } cases[] = {
      {"server without AI", true, false, false, false, false, false},
      {"server with AI", true, false, true, true, true, true},
      {"server that has not said", true, false, std::nullopt, std::nullopt, true, true},
      {"AI but no speech-to-text", true, false, true, false, true, false},
      {"a proxy of its own", true, true, false, false, true, true},
      {"direct mode", false, false, false, false, true, true},
  };
  AiService::SetProxyTokenProvider([] { return std::optional<std::string>(kToken); });
  for (const auto& c : cases) {
    config_->Update([&](Settings& s) {
      s.AiUseProxy = c.proxy;
      s.AuthServerUrl = proxy_.Origin();
      // An empty proxy address selects the account server's own proxy. The other choice leads to
      // the same fake server, so what counts is that the setting is filled in, not where it
      // points.
      s.AiProxyBaseUrl = c.other_proxy ? proxy_.BaseUrl() : "";
      // A usable direct key is present in each row, so the disabled row also shows that proxy mode
      // does not fall back to it.
      s.ApiKey = kKey;
      s.VisionModel = "vision-model";
    });
    auto ai = Make();
    ai.SetAccountServerOffers({c.server_ai, c.server_speech});
    EXPECT_EQ(ai.AccountServerOffersNow(), (AccountServerOffers{c.server_ai, c.server_speech}))
        << c.name;
    EXPECT_EQ(ai.Enabled(), c.enabled) << c.name;
    EXPECT_EQ(ai.VisionEnabled(), c.enabled) << c.name;
    EXPECT_EQ(ai.SpeechToTextOffered(), c.speech) << c.name;
    EXPECT_EQ(ai.WhyOff(), c.enabled ? AiService::Off::kNot : AiService::Off::kServerWithoutAi)
        << c.name;
    // Only a switched-off service goes on to the refusal checks. The ping message must name the
    // server's lack of AI, not the general text for missing configuration.
    if (c.enabled) continue;
    proxy_.ClearRequests();
    EXPECT_THROW(ai.ChatAsync({{"user", "q"}}, false), InvalidOperation) << c.name;
    EXPECT_FALSE(ai.TryEmbedAsync({"text"}).has_value()) << c.name;
    auto ping = ai.PingAsync();
    EXPECT_FALSE(ping.Ok);
    EXPECT_EQ(ping.Message, AiService::kServerWithoutAiText) << c.name;
    EXPECT_EQ(proxy_.Requests().size(), 0u) << c.name;
  }
}

// A 503 from the account server's own proxy (its AI service gone) is told, so that what the
// server offers is asked again; other services' answers are not.
TEST_F(AiServiceTest, TheAccountServersProxyAnswering503IsTold) {
  // The handler is expected only when all three conditions hold: proxy mode, no proxy address of
  // its own, and status 503. Each of the other rows breaks one of these or leaves proxy mode.
  struct Case {
    const char* name;
    bool proxy;
    bool other_proxy;
    int status;
    bool told;
  } cases[] = {
      {"account server's proxy, 503", true, false, 503, true},
      {"account server's proxy, 500", true, false, 500, false},
      {"a proxy of its own, 503", true, true, 503, false},
      {"direct, 503", false, false, 503, false},
  };
  AiService::SetProxyTokenProvider([] { return std::optional<std::string>(kToken); });
  for (const auto& c : cases) {
    config_->Update([&](Settings& s) {
      s.AiUseProxy = c.proxy;
      s.AuthServerUrl = proxy_.Origin();
      s.AiProxyBaseUrl = c.other_proxy ? proxy_.BaseUrl() : "";
    });
    // A new service and counter for each row keep one row's notice out of the next row's count.
    auto ai = Make();
    std::atomic<int> told{0};
    ai.SetProxyUnavailableHandler([&] { ++told; });
    (c.proxy ? proxy_ : direct_).EnqueueChat(FakeAiServer::Status(c.status));
    // The notice comes in addition to the error: the caller still gets the AiStatusError, and the
    // handler has already run when it arrives.
    EXPECT_THROW(ai.ChatAsync({{"user", "q"}}, false), AiStatusError) << c.name;
    EXPECT_EQ(told.load(), c.told ? 1 : 0) << c.name;
  }
}

TEST_F(AiServiceTest, DirectVisionUsesItsOwnBaseKeyAndTokenLimit) {
  FakeAiServer vision{"/custom", 8};
  config_->Update([&](Settings& s) {
    // Spaces around the address and the slashes at its end are both removed, so "  base//  "
    // becomes "base"; otherwise the request path would contain extra slashes.
    s.VisionBaseUrl = "  " + vision.BaseUrl() + "//  ";
    s.VisionApiKey = "sk-vision";
    // An empty vision model falls back to the chat model's name.
    s.VisionModel = "";
  });
  auto ai = Make();
  EXPECT_EQ(ai.VisionBaseUrl(), vision.BaseUrl());
  EXPECT_EQ(ai.VisionModelName(), "chat-model");
  std::string content = AiService::VisionContent("describe", "image/jpeg", "abc");
  // No limit, 0 and -1 must all leave max_tokens out of the body; only the positive 500 is sent.
  for (std::optional<int> max_tokens : {std::optional<int>(), std::optional<int>(0),
                                        std::optional<int>(-1), std::optional<int>(500)}) {
    ai.ChatVisionAsync(content, true, max_tokens);
  }
  auto reqs = vision.ChatRequests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].Path(), "/custom/chat/completions");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer sk-vision");
  for (int i = 0; i < 3; ++i) {
    auto body = *TryParseJson(reqs[i].body);
    // Unlike a chat body, a vision body states stream explicitly.
    EXPECT_EQ(Keys(body), (std::vector<std::string>{"model", "temperature", "messages", "stream",
                                                    "response_format"}));
  }
  auto last = *TryParseJson(reqs[3].body);
  EXPECT_EQ(Keys(last).back(), "max_tokens");
  EXPECT_EQ(last["max_tokens"], 500);
  EXPECT_EQ(last["stream"], false);
  EXPECT_EQ(last["messages"].size(), 1u);
  EXPECT_EQ(last["messages"][0]["role"], "user");
  // The content was passed in as a string but must arrive as a JSON array, not as quoted text. The
  // three bytes "abc" become the four base64 characters "YWJj", with no padding.
  EXPECT_EQ(last["messages"][0]["content"], Json::parse(R"([{"type":"text","text":"describe"},
      {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,YWJj"}}])"));
  EXPECT_EQ(direct_.Requests().size(), 0u);
}

TEST_F(AiServiceTest, EmbeddingsBodyAndVectors) {
  // Vectors of 16 numbers, against 8 from direct_, make it plain which server answered.
  FakeAiServer embeddings{"/v1", 16};
  config_->Update([&](Settings& s) {
    s.EmbeddingBaseUrl = embeddings.Origin();
    s.EmbeddingApiKey = "sk-embed";
  });
  auto ai = Make();
  // Both texts go in one request, and the vectors must come back in the order of the inputs.
  auto vectors = ai.EmbedAsync({"red apple", "green pear"});
  ASSERT_EQ(vectors.size(), 2u);
  EXPECT_EQ(vectors[0], FakeAiServer::EmbedText("red apple", 16));
  EXPECT_EQ(vectors[1], FakeAiServer::EmbedText("green pear", 16));
  auto reqs = embeddings.EmbeddingRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer sk-embed");
  auto body = *TryParseJson(reqs[0].body);
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"model", "input"}));
  EXPECT_EQ(body["model"], "embed-model");
  EXPECT_EQ(body["input"], Json::parse(R"(["red apple","green pear"])"));

  // The same service is asked again after each change, so the model name must not be fixed when
  // the service is built.
  config_->Update([](Settings& s) { s.EmbeddingModel = ""; });
  EXPECT_EQ(ai.EmbeddingModelName(), AiService::kDefaultEmbeddingModelName);
  config_->Update([](Settings& s) { s.EmbeddingModel = "m2"; });
  EXPECT_EQ(ai.EmbeddingModelName(), "m2");
}

// Retries: which outcomes make a second attempt, and which end with a warning.
TEST_F(AiServiceTest, EmbeddingRetries) {
  using R = FakeAiServer;
  // There are at most two attempts. 429, 500, 502, 503, 504, a lost connection and unreadable JSON
  // lead to the second; 401, 404, 501 and a wrong number of vectors end the call at once, without
  // a warning. A warning appears only when the second attempt fails too, and it names the later
  // cause: 500 then 502 reports 502. In the first row only the 503 is queued, so the second
  // attempt gets the default vectors.
  struct Case {
    const char* name;
    std::vector<FakeAiServer::Reply> replies;
    std::size_t requests;
    bool vectors;
    const char* warning;  // text the one warning carries; null: no warning
    const char* cause;    // what EmbedAsync's failure says after kEmbeddingFailedText
  } cases[] = {
      {"503 then 200", {R::Status(503)}, 2, true, nullptr, nullptr},
      {"429 twice",
       {R::Status(429), R::Status(429)},
       2,
       false,
       "AI service answered HTTP 429",
       "HTTP 429"},
      {"500 then 502", {R::Status(500), R::Status(502)}, 2, false, "HTTP 502", "HTTP 502"},
      // The client keeps the connection of the 504 and replays a request that a kept
      // connection lost unanswered once on a new one; the second drop is the transport failure.
      {"504 then dropped",
       {R::Status(504), R::Dropped(), R::Dropped()},
       3,
       false,
       "HTTP request failed",
       "HTTP request failed"},
      {"404", {R::Status(404)}, 1, false, nullptr, "HTTP 404"},
      {"401", {R::Status(401)}, 1, false, nullptr, "HTTP 401"},
      {"501 is not retried", {R::Status(501)}, 1, false, nullptr, "HTTP 501"},
      {"one vector short",
       {R::Raw(200, R"({"data":[{"embedding":[1,2]}]})")},
       1,
       false,
       nullptr,
       "a different number of embeddings"},
      {"not json twice",
       {R::Raw(200, "<html>"), R::Raw(200, "<html>")},
       2,
       false,
       "not valid JSON",
       "not valid JSON"},
  };
  // One service runs the whole table; the high back-off limit in FastTimings keeps the failures of
  // earlier rows from blocking later ones.
  auto ai = Make();
  for (const auto& c : cases) {
    direct_.ClearRequests();
    for (const auto& r : c.replies) direct_.EnqueueEmbeddings(r);
    ::testing::internal::CaptureStderr();
    std::string failure;
    bool vectors = false;
    try {
      // Two inputs, which is why the row with a single embedding in its reply counts as one short.
      vectors = ai.EmbedAsync({"one", "two"}).size() == 2;
    } catch (const InvalidOperation& e) {
      failure = e.what();
    }
    // This ends the capture as well as reading it. gtest allows one stderr capture at a time, so
    // it has to happen before the next row starts its own.
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(direct_.EmbeddingCount(), c.requests) << c.name;
    EXPECT_EQ(vectors, c.vectors) << c.name;
    // The record's index error shows why, not only that it failed.
    if (c.cause) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(failure.rfind(std::string(AiService::kEmbeddingFailedText) + ": ", 0), 0u)
          << c.name << ": " << failure;
      EXPECT_NE(failure.find(c.cause), std::string::npos) << c.name << ": " << failure;
    }
    if (c.warning) {
      EXPECT_NE(err.find(c.warning), std::string::npos) << c.name << ": " << err;
      EXPECT_EQ(err.find(kKey), std::string::npos) << c.name;
    } else {
      // Compared with the empty string, so output of whatever kind during a row without a warning
      // fails it.
      EXPECT_EQ(err, "") << c.name;
    }
  }
  direct_.EnqueueEmbeddings(R::Status(429));
  direct_.EnqueueEmbeddings(R::Status(429));
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(ai.EmbedAsync({"one"}), InvalidOperation);
  ::testing::internal::GetCapturedStderr();
  // From here on the count must stay 0: an empty list of texts is refused before a request is
  // made.
  direct_.ClearRequests();
  EXPECT_FALSE(ai.TryEmbedAsync({}).has_value());
  EXPECT_THROW(ai.EmbedAsync({}), InvalidOperation);
  EXPECT_EQ(direct_.EmbeddingCount(), 0u);
}

TEST_F(AiServiceTest, EmbeddingAttemptTimeOutIsRetriedThenGivesUp) {
  AiServiceTimings t = FastTimings();
  t.embed_attempt_timeout = 50ms;
  auto ai = Make(t);
  // A standing failure, unlike a queued reply, answers each embeddings request until it is
  // removed, so both attempts hang and run into the 50 ms limit.
  direct_.SetEmbeddingsFailure(FakeAiServer::Hang());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ai.TryEmbedAsync({"x"}).has_value());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(direct_.EmbeddingCount(), 2u);
  EXPECT_NE(err.find("timed out"), std::string::npos) << err;

  // A hang once, then an answer: the second attempt's vectors.
  direct_.SetEmbeddingsFailure(std::nullopt);
  direct_.ClearRequests();
  // Queued once, so only the first attempt hangs and the retry gets the default answer.
  direct_.EnqueueEmbeddings(FakeAiServer::Hang());
  EXPECT_TRUE(ai.TryEmbedAsync({"x"}).has_value());
  EXPECT_EQ(direct_.EmbeddingCount(), 2u);
}

// TryEmbedAsync returns nothing when the service fails but throws when its caller cancels, so the
// two cannot be confused.
TEST_F(AiServiceTest, CallerCancellationEndsEmbeddingAtOnce) {
  AiServiceTimings t = FastTimings();
  t.embed_retry_pause = 10s;
  auto ai = Make(t);
  // Cancelled during the pause after a retryable failure: no second request, no warning.
  direct_.EnqueueEmbeddings(FakeAiServer::Status(503));
  // The 503 should arrive well within 100 ms, which places the cancellation inside the 10 s pause.
  // A pause that ignored the token would hold the test for the full time and then send a second
  // request.
  CancellationSource cancel;
  cancel.CancelAfter(100ms);
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(ai.TryEmbedAsync({"x"}, cancel.Token()), OperationCancelled);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(direct_.EmbeddingCount(), 1u);

  // Cancelled during an attempt.
  direct_.ClearRequests();
  direct_.EnqueueEmbeddings(FakeAiServer::Hang());
  // The attempt itself may take 2 s, so the token ends it first. One request in total shows that a
  // cancelled attempt is not retried as a time-out would be.
  CancellationSource during;
  during.CancelAfter(50ms);
  EXPECT_THROW(ai.EmbedAsync({"x"}, during.Token()), OperationCancelled);
  EXPECT_EQ(direct_.EmbeddingCount(), 1u);
}

// A ping reports its failures in the result instead of throwing, cancellation included, and trims
// the answer it shows.
TEST_F(AiServiceTest, Ping) {
  auto ai = Make();
  direct_.EnqueueChat(FakeAiServer::Chat("  pong \n"));
  auto ok = ai.PingAsync();
  EXPECT_TRUE(ok.Ok);
  EXPECT_EQ(ok.Message, "pong");
  // A local answer can take less than a millisecond, so 0 is a valid time here.
  EXPECT_GE(ok.ElapsedMs, 0);

  AiServiceTimings t = FastTimings();
  t.ping_timeout = 50ms;
  auto quick = Make(t);
  direct_.EnqueueChat(FakeAiServer::Hang());
  auto late = quick.PingAsync();
  EXPECT_FALSE(late.Ok);
  EXPECT_EQ(late.Message, AiService::kPingTimeoutText);

  direct_.EnqueueChat(FakeAiServer::Hang());
  // This service's ping limit is 5 s, so the message must come from the cancellation and not be
  // the time-out text.
  CancellationSource cancel;
  cancel.CancelAfter(50ms);
  auto cancelled = ai.PingAsync(cancel.Token());
  EXPECT_FALSE(cancelled.Ok);
  EXPECT_EQ(cancelled.Message, OperationCancelled().what());

  direct_.EnqueueChat(FakeAiServer::Status(500));
  auto failed = ai.PingAsync();
  EXPECT_FALSE(failed.Ok);
  EXPECT_NE(failed.Message.find("500"), std::string::npos);
}

// Enabled() reads the static provider on one thread while another keeps replacing it. A data race
// may not show in the results, so the loop is most telling under a thread sanitizer.
TEST_F(AiServiceTest, ProviderChangesRaceWithCallers) {
  // Proxy mode without a token here, because the loop installs the providers itself.
  UseProxy(std::nullopt);
  auto ai = Make();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) (void)ai.Enabled();
  });
  for (int i = 0; i < 200; ++i) {
    AiService::SetProxyTokenProvider(
        [i] { return std::optional<std::string>("t" + std::to_string(i)); });
    // A provider was set just before, so this one must be ignored in each round.
    AiService::SetProxyTokenProviderIfUnset([] { return std::optional<std::string>("never"); });
  }
  stop = true;
  // The thread must be joined before its object is destroyed, or the program terminates.
  reader.join();
  // The last round has i = 199, and its provider must still be the one in place.
  EXPECT_EQ(ai.ProxyToken(), "t199");
  AiService::SetProxyTokenProvider(nullptr);
  EXPECT_TRUE(
      AiService::SetProxyTokenProviderIfUnset([] { return std::optional<std::string>("first"); }));
  EXPECT_FALSE(
      AiService::SetProxyTokenProviderIfUnset([] { return std::optional<std::string>("second"); }));
  EXPECT_EQ(ai.ProxyToken(), "first");
}

}  // namespace
}  // namespace engram
