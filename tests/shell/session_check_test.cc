// The real executable checks a remembered session with the account server once at start-up:
// a refused token signs out, a new expiry is kept.

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "doubles/http_double.h"
#include "engram_process.h"
#include "seeded_data_dir.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/files.h"
#include "util/http_client.h"
#include "util/json.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;

TEST(StartUpSessionCheck, RefusedTokenSignsOutAndANewExpiryIsKept) {
  struct Case {
    int status;
    std::string body;
    bool signed_in_after;
    std::string expires_after;
  };
  // The expiry is sent without a fraction of a second and expected back from the page's API with
  // milliseconds, so the two strings differ though the instant is the same.
  const Case cases[] = {
      {401, R"({"success": false, "error": "Not signed in."})", false, ""},
      {200, R"({"success": true, "expires_at": "2031-03-04T05:06:07Z"})", true,
       "2031-03-04T05:06:07.000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TempDir dir;
    std::string data_dir = (dir.path() / "data").string();
    EnsurePrivateDirectory(data_dir);
    // Declared before the process below, so it is destroyed after it and can answer for as long as
    // the executable runs.
    HttpDouble account_server;
    // The session check gets the case's answer; the server information is asked for too.
    account_server.SetHandler([&c](const RecordedRequest& r) {
      ScriptedReply reply;
      if (r.Path() == "/api/server/info") {
        reply.body = R"({"success": true, "ai": true, "speech_to_text": true})";
      } else {
        reply.status = c.status;
        reply.body = c.body;
      }
      return reply;
    });
    // Every path other than the server information counts as a session check, so an unexpected
    // request to the account server also shows up in the final count.
    auto session_checks = [&account_server] {
      std::vector<RecordedRequest> out;
      for (const auto& r : account_server.Requests())
        if (r.Path() != "/api/server/info") out.push_back(r);
      return out;
    };
    WriteSettings(data_dir, "http://127.0.0.1:1/v1");
    SeedSession(data_dir);
    auto settings_path = std::filesystem::path(data_dir) / "settings.json";
    Json settings = Json::parse(ReadFileBytes(settings_path.string()).value_or("{}"));
    // WriteSettings left this address empty, so the double's own is put in by rewriting the file,
    // which keeps the other settings. It has to happen before the executable starts and makes its
    // check.
    settings["AuthServerUrl"] = account_server.BaseUrl();
    WriteFileAtomic(settings_path, DumpJson(settings, 2));

    EngramProcess engram(data_dir);
    std::string url = engram.WaitForUrl();
    ASSERT_FALSE(url.empty()) << engram.Stderr();
    // The result of the wait is not looked at; a timeout shows in the assertion that follows,
    // which also guards front().
    testing::WaitUntil([&] { return !session_checks().empty(); }, 60s);
    ASSERT_FALSE(session_checks().empty());
    RecordedRequest check = session_checks().front();
    EXPECT_EQ(check.method, "GET");
    EXPECT_EQ(check.Path(), "/api/auth/session");
    EXPECT_EQ(check.Header("authorization"), "Bearer session-token-1");

    // The answer is applied in the background: ask until it shows.
    auto q = url.find("?token=");
    HttpClient client;
    HttpClientRequest me;
    // The part before "?token=" still ends in a slash, so the path is added without one.
    me.url = url.substr(0, q) + "api/auth/me";
    me.headers = {{"X-Engram-Token", url.substr(q + 7)}};
    Json state;
    for (int i = 0; i < 600; ++i) {
      state = TryParseJson(client.Send(me).body).value_or(Json());
      // The defaults make a missing field count as not settled yet: null never equals the expected
      // expiry, and an absent logged_in reads as true.
      bool settled = c.signed_in_after ? state.value("expires_at", Json()) == Json(c.expires_after)
                                       : state.value("logged_in", true) == false;
      if (settled) break;
      std::this_thread::sleep_for(50ms);
    }
    // The default is the opposite of the expected value, so an answer without the field fails
    // instead of passing by accident.
    EXPECT_EQ(state.value("logged_in", !c.signed_in_after), c.signed_in_after) << DumpJson(state);
    if (c.signed_in_after) {
      EXPECT_EQ(state.value("expires_at", Json()), Json(c.expires_after)) << DumpJson(state);
    }
    EXPECT_EQ(engram.Stop(SIGTERM), 0);
    // Counted after the process has ended, so a repeated check at any time during the run is
    // included.
    EXPECT_EQ(session_checks().size(), 1u) << "once per launch";
  }
}

}  // namespace
}  // namespace engram::testing
