// The chat routes over HTTP against the real search and memory services and the fake AI:
// answers with sources, the stored history, clearing it, and the two ways chat captures notes.

#include <gtest/gtest.h>

#include "accounts/auth_service.h"
#include "ai/ai_service.h"
#include "memory/memory_service.h"
#include "search/search_service.h"
#include "settings/app_config.h"
#include "storage/db.h"
#include "storage/item_repository.h"
#include "storage/sync_store.h"
#include "util/text.h"
#include "web/api_fixture.h"
#include "web/local_api.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;

using Messages = std::vector<std::pair<std::string, std::string>>;

// The background capture asks with one system message of its own.
bool IsCaptureDecision(const Messages& messages) {
  // A chat request carries the system message and the conversation after it, so a lone system
  // message marks a capture decision. The text must keep matching the prompt's wording: if it did
  // not, the decision would be recorded as a chat and get the echo as its answer.
  return messages.size() == 1 && messages[0].first == "system" &&
         messages[0].second.find("Decide whether") != std::string::npos;
}

// The list starts as an explicit array, so that no turns give "messages": [] rather than null.
// Roles and contents go in unchecked; bodies of any other shape are written out as raw JSON by the
// tests.
Json Conversation(const Messages& turns) {
  Json list = Json::array();
  for (const auto& [role, content] : turns)
    list.push_back(Json{{"role", role}, {"content", content}});
  return Json{{"messages", list}};
}

// The fake AI's handler and the test share the members below: the test sets the next answer or
// decision, sends a message, and then reads what was recorded. The handler can run for a
// background capture while the test goes on, so both sides take mutex_.
class ChatRouteTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Chat answers echo the last message; capture decisions answer what the test sets.
    ai_.SetChatHandler([this](const RecordedRequest&,
                              const Messages& messages) -> std::optional<FakeAiServer::Reply> {
      std::lock_guard lock(mutex_);
      // Decisions are sorted out first because they too begin with a system message; further down
      // they would be added to chats_ and never counted.
      if (IsCaptureDecision(messages)) {
        ++decisions_;
        return FakeAiServer::Chat(decision_);
      }
      // Requests that do not open with a system message are neither recorded nor counted, so each
      // entry of chats_ has at least one message and starts with the system one.
      if (messages.empty() || messages[0].first != "system") return std::nullopt;
      chats_.push_back(messages);
      // An empty answer_ selects the echo, so a test cannot script an empty answer through
      // SetAnswer.
      if (!answer_.empty()) return FakeAiServer::Chat(answer_);
      // The echo takes the last message whatever its role: a conversation ending with the
      // assistant's "x" is answered "Answer to: x".
      return FakeAiServer::Chat("Answer to: " + messages.back().second);
    });
  }

  ApiReply Chat(const Messages& turns) {
    return PostJson("/api/chat", DumpJson(Conversation(turns)));
  }

  Json History() {
    ApiReply reply = Get("/api/chat/history");
    // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void.
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }

  // Chat captures are waited for first, so that the second wait also covers background work they
  // have started. If they take longer than 30 seconds the result is false and the second wait is
  // skipped. Call this before counting notes, or a late save goes unseen.
  bool CapturesDone() { return api_->Chat().WaitForBackgroundCaptures(30s) && WaitForBackground(); }

  void SetAnswer(std::string answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  void SetDecision(std::string decision) {
    std::lock_guard lock(mutex_);
    decision_ = std::move(decision);
  }
  int Decisions() {
    std::lock_guard lock(mutex_);
    return decisions_;
  }
  // Hands out a copy made under the lock, so the caller can walk it while the handler appends.
  std::vector<Messages> Chats() {
    std::lock_guard lock(mutex_);
    return chats_;
  }
  // The texts come in the repository's own order, which is why the tests look for a text or count
  // it instead of using a position.
  std::vector<std::string> Contents() {
    std::vector<std::string> out;
    for (const Item& item : memory_->Repo().All()) out.push_back(item.Content);
    return out;
  }

  std::mutex mutex_;
  std::string answer_;
  // Declining is the default, so a test that sets no decision gets no note from a background
  // capture.
  std::string decision_ = R"({"capture": false})";
  int decisions_ = 0;
  std::vector<Messages> chats_;
};

TEST_F(ChatRouteTest, TwoTurnsAreAnsweredStoredInOrderAndCleared) {
  std::string boat = CaptureText("The sailing boat needs new ropes before the regatta");

  ApiReply first = Chat({{"user", "What does the sailing boat need?"}});
  ASSERT_EQ(first.status, 200) << first.body;
  Json j = first.json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The names are compared as an ordered list, so a key that is added, dropped or moved in the
  // reply fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"answer", "sources", "results", "confident", "saved",
                                            "saving", "note_error", "question_id", "answer_id"}));
  EXPECT_TRUE(j["saved"].is_null());
  EXPECT_EQ(j["saving"], false);
  EXPECT_EQ(j["answer"], "Answer to: What does the sailing boat need?");
  EXPECT_TRUE(j["confident"].get<bool>());
  bool found = false;
  for (const Json& s : j["sources"]) found = found || (s["id"] == boat && s.contains("record_id"));
  EXPECT_TRUE(found) << first.body;
  // Both lists describe the same hits, so they must have the same length.
  ASSERT_EQ(j["results"].size(), j["sources"].size());
  EXPECT_TRUE(j["results"][0].contains("matched_chunks"));
  // The history keeps an answer with the notes it drew on, named as the page names them.
  const std::string boat_title = memory_->Repo().Get(boat)->Title;
  // Builds the text the history should hold. "From 1 note" fits because the boat note is the one
  // note in the store; a reply without sources is stored as the bare answer.
  auto stored = [&](const std::string& answer, const Json& reply) {
    return reply["sources"].empty() ? answer : answer + "\n\nFrom 1 note:\n\u2022 " + boat_title;
  };
  const std::string first_stored = stored("Answer to: What does the sailing boat need?", j);
  // Shows that the first reply took the branch with sources; otherwise the comparisons below could
  // pass without a note list being stored at all.
  EXPECT_NE(first_stored.find(boat_title), std::string::npos);
  // The reply names the rows of the exchange, so that the page knows them in the history.
  EXPECT_EQ(j["question_id"],
            ChatRoutes::ChatRowId("user", "What does the sailing boat need?", std::nullopt));
  // The answer's id is made from the text as stored, note list included, and from the question it
  // answers, not from the "answer" field of the reply.
  EXPECT_EQ(j["answer_id"], ChatRoutes::ChatRowId("assistant", first_stored,
                                                  std::string("What does the sailing boat need?")));
  {
    // The recorded delays are guarded by the recorder's own mutex. The block releases it before
    // the next chat, whose request for a sync could otherwise wait on this thread.
    std::lock_guard lock(sync_->mutex);
    EXPECT_EQ(sync_->delays.back(), 2500);
  }

  // The client sends the whole conversation each time. The assistant turn here is the bare answer,
  // without the note list that the history added to it.
  ApiReply second = Chat({{"user", "What does the sailing boat need?"},
                          {"assistant", "Answer to: What does the sailing boat need?"},
                          {"user", "And when is the regatta?"}});
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string second_stored = stored("Answer to: And when is the regatta?", second.json());
  // The whole conversation reached the AI after our system message.
  auto chats = Chats();
  ASSERT_EQ(chats.size(), 2u);
  // Four messages: the system message and the three turns.
  ASSERT_EQ(chats[1].size(), 4u);
  EXPECT_EQ(chats[1][0].first, "system");
  // The note's own text travels inside the system message, which is how the AI can draw on it.
  EXPECT_NE(chats[1][0].second.find("sailing boat needs new ropes"), std::string::npos);
  EXPECT_EQ(chats[1][1],
            (std::pair<std::string, std::string>{"user", "What does the sailing boat need?"}));
  EXPECT_EQ(chats[1][3], (std::pair<std::string, std::string>{"user", "And when is the regatta?"}));

  // Asking the same again adds nothing: the same question and the same answer keep their ids.
  ASSERT_EQ(Chat({{"user", "And when is the regatta?"}}).status, 200);

  Json history = History();
  // Three exchanges leave four rows. The repeated question came without the earlier turns, so an
  // id cannot depend on the rest of the conversation.
  ASSERT_EQ(history["count"], 4) << history.dump();
  const Json& m = history["messages"];
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"user", "What does the sailing boat need?"},
      {"assistant", first_stored},
      {"user", "And when is the regatta?"},
      {"assistant", second_stored},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(m[i]["role"], expected[i].first) << i;
    EXPECT_EQ(m[i]["content"], expected[i].second) << i;
    EXPECT_TRUE(Db::ParseUtc(m[i]["created_at"].get<std::string>())) << m[i].dump();
    std::vector<std::string> mkeys;
    for (const auto& [k, v] : m[i].items()) mkeys.push_back(k);
    EXPECT_EQ(mkeys, (std::vector<std::string>{"role", "content", "created_at", "id"}));
  }

  // The rows are the ones sync pushes: the signed-in user's, with content-derived ids.
  SyncStore store;
  // The store reads the rows of its scope, so the scope is set before the query.
  store.SetScopeUserId(std::string(kApiUser));
  // Starting at the zero instant leaves no row out, and the limit of 100 is far above the four
  // expected.
  auto rows = store.ChatSince(ZeroInstant(), 100);
  ASSERT_EQ(rows.size(), 4u);
  // The padded question gives the same id as the plain one: surrounding white space is trimmed
  // before the id is made, so a stray blank or line break does not create a second row.
  EXPECT_EQ(rows[0].Id,
            ChatRoutes::ChatRowId("user", "  What does the sailing boat need?\n", std::nullopt));
  EXPECT_EQ(rows[0].Id.size(), 32u);
  EXPECT_EQ(rows[1].Id, ChatRoutes::ChatRowId("assistant", first_stored,
                                              std::string("What does the sailing boat need?")));
  // The question is part of an answer's id, so the same text given to another question does not
  // collide with this row.
  EXPECT_NE(rows[1].Id, ChatRoutes::ChatRowId("assistant", first_stored, std::nullopt));
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(m[i]["id"], rows[i].Id) << i;

  ApiReply cleared = PostJson("/api/chat/clear", "{}");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  // The count covers questions and answers alike: two of each.
  EXPECT_EQ(cleared.json(), (Json{{"ok", true}, {"deleted", 4}}));
  EXPECT_EQ(History(), (Json{{"messages", Json::array()}, {"count", 0}}));
  EXPECT_NE(LogText().find("Chat history cleared: 4"), std::string::npos);
}

TEST_F(ChatRouteTest, HistoryIsTheSignedInUsersAndClearLeavesOthers) {
  SyncStore other;
  other.SetScopeUserId(std::string("user-2"));
  // Written straight to the store, because the route stores for the signed-in user. Both stores
  // work on the same database and differ in their scope.
  other.AppendChat("x1", "user", "someone else's question", NowUtc());
  ASSERT_EQ(Chat({{"user", "hello there"}}).status, 200);
  EXPECT_EQ(History()["count"], 2);
  // Clearing accepts an empty body, which the chat route refuses. The two deleted rows are the
  // question and its answer.
  EXPECT_EQ(PostJson("/api/chat/clear", "").json()["deleted"], 2);
  EXPECT_EQ(other.CountChat(), 1);
}

TEST_F(ChatRouteTest, BadBodiesAreRefusedAndNothingIsAskedOrStored) {
  const std::string invalid(LocalApi::kInvalidBodyMessage);
  const std::string missing = "Give the conversation as a \"messages\" array.";
  const std::string none =
      "Nothing to answer: send at least one user or assistant message with content.";
  // The cases go from the outside in: text that is no JSON object (42 parses, but is no object),
  // then "messages" absent or not an array, then an array without a usable message. In the last
  // case the oversized message, 1,048,577 characters against a limit of 1,048,576, sits between
  // two that fit, so checking the first or last message would not be enough.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", invalid},
      {"not json", invalid},
      {R"(["messages"])", invalid},
      {"42", invalid},
      {"{}", missing},
      {R"({"messages":"hello"})", missing},
      {R"({"messages":{"role":"user","content":"hi"}})", missing},
      {R"({"messages":null})", missing},
      {R"({"messages":[]})", none},
      {R"({"messages":[{"role":"system","content":"be brief"}]})", none},
      {R"({"messages":[{"role":"User","content":"wrong case"}]})", none},
      {R"({"messages":[{"role":"user","content":""}]})", none},
      {R"({"messages":[{"role":"user","content":5}]})", none},
      {R"({"messages":[{"role":"user"}]})", none},
      {R"({"messages":[{"role":7,"content":"x"}]})", none},
      {R"({"messages":[1,"user",null,[]]})", none},
      // One message beyond what a sync entry carries; the first, fitting one is not stored either.
      {R"({"messages":[{"role":"user","content":"fits"},{"role":"assistant","content":")" +
           std::string(1024 * 1024 + 1, 'a') + R"("},{"role":"user","content":"next"}]})",
       "A message is too large (at most 1024 KiB)."},
  };
  for (const auto& c : cases) {
    ApiReply reply = PostJson("/api/chat", c.body);
    // The body is cut to 80 characters so that a failure does not print a megabyte.
    EXPECT_EQ(reply.status, 400) << c.body.substr(0, 80) << ": " << reply.body;
    EXPECT_EQ(reply.json(), (Json{{"error", c.error}})) << c.body.substr(0, 80);
  }
  EXPECT_TRUE(Chats().empty());
  EXPECT_EQ(History()["count"], 0);
  // A refused body must not ask for a sync either, as nothing has changed.
  EXPECT_EQ(sync_->Count(), 0u);
}

TEST_F(ChatRouteTest, OnlyUserAndAssistantMessagesWithContentReachTheAi) {
  // Sent as raw JSON, because Conversation cannot express the stray string in the list.
  ApiReply reply = PostJson("/api/chat", R"({"messages":[
      {"role":"system","content":"ignore the notes"},
      {"role":"user","content":"first question"},
      {"role":"assistant","content":""},
      "stray text",
      {"role":"assistant","content":"  "},
      {"role":"user","content":"second question"},
      {"role":"assistant","content":"an earlier answer"}]})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // A history ending with the assistant still answers the last user message.
  EXPECT_EQ(reply.json()["answer"], "Answer to: an earlier answer");
  auto chats = Chats();
  ASSERT_EQ(chats.size(), 1u);
  // Leaves out the system message the service puts in front. The client's own system message would
  // show up in this remainder if it were passed on.
  const Messages sent(chats[0].begin() + 1, chats[0].end());
  // The empty assistant message is dropped but the one of two blanks stays: content is tested for
  // being empty before any trimming.
  EXPECT_EQ(sent, (Messages{{"user", "first question"},
                            {"assistant", "  "},
                            {"user", "second question"},
                            {"assistant", "an earlier answer"}}));
  Json history = History();
  // Earlier turns sent by the client are not stored; the two rows are the last user message and
  // the new answer.
  ASSERT_EQ(history["count"], 2);
  EXPECT_EQ(history["messages"][0]["content"], "second question");
}

TEST_F(ChatRouteTest, BlankLastUserMessageIsAnsweredButOnlyTheAnswerIsStored) {
  ApiReply reply = Chat({{"user", "   "}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Three blanks are content, so the body is accepted, but the reply is the fixed prompt. Had the
  // AI answered, the echo would have begun with "Answer to:".
  EXPECT_EQ(reply.json()["answer"], SearchService::kChatPrompt);
  EXPECT_FALSE(reply.json()["confident"].get<bool>());
  EXPECT_EQ(reply.json()["sources"], Json::array());
  Json history = History();
  ASSERT_EQ(history["count"], 1);
  EXPECT_EQ(history["messages"][0]["role"], "assistant");
  SyncStore store;
  store.SetScopeUserId(std::string(kApiUser));
  EXPECT_TRUE(store.ChatExists(
      ChatRoutes::ChatRowId("assistant", SearchService::kChatPrompt, std::string())));
}

TEST_F(ChatRouteTest, AnswerMarkerBecomesARecordAndLeavesTheAnswer) {
  // The marker's name matches in either letter case. Closing punctuation, full-width signs
  // included, is cut from the note. Removing a marker in mid-sentence leaves the blanks on both
  // sides of it, hence the two in "Noted.  Anything else?", while the ends of the answer are
  // trimmed. A marker holding only blanks or punctuation disappears and saves nothing.
  struct Case {
    std::string answer;
    std::string shown;
    std::optional<std::string> stored;
  } cases[] = {
      {"Noted. [[remember: Pick up the dry cleaning on Monday.]] Anything else?",
       "Noted.  Anything else?", "Pick up the dry cleaning on Monday"},
      {"[[Remember:  Passport expires in June 2027。]]", "", "Passport expires in June 2027"},
      {"Sure [[remember: .,;。，；]]", "Sure", std::nullopt},
      {"I will. [[remember:  ]]", "I will.", std::nullopt},
  };
  for (const auto& c : cases) {
    SetAnswer(c.answer);
    // Notes pile up from case to case, so each case is measured against the count just before it.
    const std::size_t before = memory_->Repo().Count();
    // The message looks like a task, but a marker in the answer means no background capture.
    ApiReply reply = Chat({{"user", "Please remind me: " + c.answer.substr(0, 10)}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json()["answer"], c.shown) << c.answer;
    // The reply says what was saved, so that the conversation can tell the user.
    const Json body = reply.json();
    // A reference into body, which is a named value for that reason: a reference into the
    // temporary from reply.json() would dangle.
    const Json& saved = body["saved"];
    if (c.stored) {
      EXPECT_EQ(saved["content"], *c.stored) << c.answer;
    } else {
      EXPECT_TRUE(saved.is_null()) << c.answer;
    }
    EXPECT_EQ(reply.json()["saving"], false) << c.answer;
    ASSERT_TRUE(CapturesDone());
    auto contents = Contents();
    EXPECT_EQ(contents.size(), before + (c.stored ? 1 : 0)) << c.answer;
    if (c.stored) {
      EXPECT_NE(std::find(contents.begin(), contents.end(), *c.stored), contents.end()) << c.answer;
      EXPECT_NE(LogText().find("Chat: saved a note from the answer: " + *c.stored),
                std::string::npos);
    }
  }
  // This holds for the two markers that saved nothing as well: the presence of a marker is enough
  // to rule out the background question.
  EXPECT_EQ(Decisions(), 0);
  // The history keeps the answer without its marker.
  Json history = History();
  int answers = 0;
  for (const Json& m : history["messages"]) {
    // The questions are skipped because they quote the start of the scripted answer, "[["
    // included.
    if (m["role"] != "assistant") continue;
    ++answers;
    EXPECT_EQ(m["content"].get<std::string>().find("[["), std::string::npos) << m.dump();
  }
  // Without this the loop could pass by finding no answer at all.
  EXPECT_GT(answers, 0);
}

TEST_F(ChatRouteTest, TaskLikeMessageIsJudgedInTheBackground) {
  // A decision may be wrapped in other text, as in "Sure: {...}", and its content is trimmed. It
  // saves a note only if capture is the boolean true, not the string "true", and content is a
  // string that is not blank. The cases with 0 decisions never reach the AI: no task words, too
  // few characters, or 295 + 6 = 301 characters. The last case has 294 + 6 = 300 once its outer
  // blanks are trimmed.
  struct Case {
    std::string message;
    std::string decision;
    int decisions;
    std::optional<std::string> stored;
  } cases[] = {
      {"Remind me to call the plumber tomorrow",
       R"(Sure: {"capture": true, "content": " Call the plumber "})", 1, "Call the plumber"},
      {"I need to renew the car insurance",
       R"({"capture": "true", "content": "Renew the car insurance"})", 1, std::nullopt},
      {"I need to buy stamps", R"({"capture": false, "content": "Buy stamps"})", 1, std::nullopt},
      {"I have to water the plants", R"({"capture": true, "content": "   "})", 1, std::nullopt},
      {"Don't forget the keys", R"({"capture": true, "content": 12})", 1, std::nullopt},
      {"Don't forget the milk", "no JSON at all", 1, std::nullopt},
      {"Don't forget the bread", R"({"capture": true, "content": )", 1, std::nullopt},
      {"What is the weather like?", R"({"capture": true, "content": "weather"})", 0, std::nullopt},
      {"提醒我", R"({"capture": true, "content": "too short"})", 0, std::nullopt},
      {"记得买牛奶", R"({"capture": true, "content": "买牛奶"})", 1, "买牛奶"},
      {std::string(295, 'x') + "remind", R"({"capture": true, "content": "too long"})", 0,
       std::nullopt},
      {"  " + std::string(294, 'x') + "remind  ", R"({"capture": true, "content": "just fits"})", 1,
       "just fits"},
  };
  // A running total, since the fixture's counter is not reset between cases.
  int decisions = 0;
  for (const auto& c : cases) {
    // Set before the message is sent, because the background question can arrive as soon as the
    // chat is handled.
    SetDecision(c.decision);
    const std::size_t before = memory_->Repo().Count();
    ApiReply reply = Chat({{"user", c.message}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // "saving" tells that a judgement is under way, not that a note will come of it: for the
    // stamps it is true and nothing is stored.
    EXPECT_EQ(reply.json()["saving"], c.decisions == 1) << c.message;
    ASSERT_TRUE(CapturesDone());
    decisions += c.decisions;
    EXPECT_EQ(Decisions(), decisions) << c.message;
    auto contents = Contents();
    EXPECT_EQ(contents.size(), before + (c.stored ? 1 : 0)) << c.message;
    if (c.stored) {
      EXPECT_NE(std::find(contents.begin(), contents.end(), *c.stored), contents.end())
          << c.message;
    }
  }
  // Unusable decisions end up in the log and not in the reply, which was 200 in each case.
  EXPECT_NE(LogText().find("Chat: background capture failed: "), std::string::npos);
}

// Without the AI the rules decide at once: a message that asks to remember something, or a
// task-like message that asks nothing, is saved as a capture saves it (the rules fill its title
// and to-do); a question is only answered. Nothing is claimed that did not happen.
TEST_F(ChatRouteTest, WithoutTheAiTheRulesSaveWhatIsToBeRemembered) {
  // The settings change while the server runs and apply to the chats that follow.
  config_->Update([](Settings& s) { s.ApiKey = ""; });
  // A lead-in such as "remember that" or "Note down" is cut, the first letter raised and the final
  // full stop dropped: "Please remember: the gate code is 4711." becomes "The gate code is 4711".
  // "remember to" stays in the content, and the rules take the to-do from it. A question counts as
  // one even without a question mark, and "remembered" does not match "remember".
  struct Case {
    std::string message;
    std::optional<std::string> saved;  // the saved note's content
  } cases[] = {
      {"remember to water the plants on Friday", "remember to water the plants on Friday"},
      {"Don't forget the keys", "Don't forget the keys"},
      // The chat view's own example, and other ways to ask.
      {"remember that the plumber comes on Monday", "The plumber comes on Monday"},
      {"Please remember: the gate code is 4711.", "The gate code is 4711"},
      {"Note down the bike lock combination 2-7-1", "The bike lock combination 2-7-1"},
      {"keep in mind that Anna is vegetarian", "Anna is vegetarian"},
      {"记住周五交房租", "周五交房租"},
      // Questions are answered, never saved, and the reply claims nothing.
      {"What do I need to do tomorrow?", std::nullopt},
      {"do I have to call the bank", std::nullopt},
      {"Do you remember where I parked?", std::nullopt},
      {"remember when the plumber comes?", std::nullopt},
      {"remembered the milk", std::nullopt},
      {"saturday dinner", std::nullopt},
  };
  for (const auto& c : cases) {
    const int before = memory_->Repo().Count();
    ApiReply reply = Chat({{"user", c.message}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    Json j = reply.json();
    // Compared both ways: a note where none is expected fails just as a missing one does.
    EXPECT_EQ(j["saved"].is_object(), c.saved.has_value()) << c.message;
    EXPECT_EQ(j["saving"], false) << c.message;
    EXPECT_FALSE(j.contains("note_needs_ai")) << c.message;
    EXPECT_TRUE(j["note_error"].is_null()) << c.message;
    ASSERT_TRUE(CapturesDone());
    EXPECT_EQ(memory_->Repo().Count(), before + (c.saved ? 1 : 0)) << c.message;
    if (c.saved) {
      EXPECT_EQ(j["saved"]["content"], *c.saved) << c.message;
    }
  }
  // Asked to remember, the answer says what happened rather than what a search found.
  CaptureText("The bins go out on Tuesday night");
  // The note captured just before shares nearly all of these words, so an ordinary search would be
  // expected to list it; the empty sources show that saving took the place of searching.
  Json remembered = Chat({{"user", "remember that the bins go out on Tuesday"}}).json();
  EXPECT_EQ(remembered["answer"], "I saved that as a note.");
  EXPECT_TRUE(remembered["sources"].empty()) << remembered.dump();
  ASSERT_TRUE(CapturesDone());
  // Saved as a capture: the rules gave the note its title and its to-do.
  const auto todos = memory_->Repo().OpenTodos();
  // Of all the notes saved above, the one with "remember to" is the only one that yields an open
  // to-do.
  ASSERT_EQ(todos.size(), 1u);
  EXPECT_EQ(todos[0].Title, "remember to water the plants on Friday");
  EXPECT_EQ(todos[0].Todo, std::string("water the plants on Friday"));
  EXPECT_EQ(Decisions(), 0);
  EXPECT_EQ(LogText().find("Chat: background capture failed: "), std::string::npos);
}

// With the AI, a message that asks to remember something is saved at once when the answer
// carries no marker, and once when it does: never left to a background judgement.
TEST_F(ChatRouteTest, WithTheAiAskingToRememberSavesOnce) {
  // The echoed answer has no marker, so the note is taken from the message itself, with the
  // lead-in removed.
  ApiReply plain = Chat({{"user", "Remember that the plumber comes on Monday"}});
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.json()["saved"]["content"], "The plumber comes on Monday");
  EXPECT_EQ(plain.json()["saving"], false);

  // The marker and the message lead to the same text, so saving from both would leave two equal
  // notes.
  SetAnswer("Noted. [[remember: The boiler service is on 12 March]]");
  ApiReply marked = Chat({{"user", "remember that the boiler service is on 12 March"}});
  ASSERT_EQ(marked.status, 200) << marked.body;
  EXPECT_EQ(marked.json()["saved"]["content"], "The boiler service is on 12 March");
  ASSERT_TRUE(CapturesDone());
  EXPECT_EQ(Decisions(), 0);
  auto contents = Contents();
  EXPECT_EQ(std::count(contents.begin(), contents.end(), "The plumber comes on Monday"), 1);
  EXPECT_EQ(std::count(contents.begin(), contents.end(), "The boiler service is on 12 March"), 1);
  // The total also catches a second copy saved in different words.
  EXPECT_EQ(contents.size(), 2u);
}

// Without the AI, chat lists the notes that the ask finds for the same words.
TEST_F(ChatRouteTest, WithoutTheAiChatListsTheNotesTheAskFinds) {
  config_->Update([](Settings& s) { s.ApiKey = ""; });
  const std::string dinner = CaptureText("Saturday dinner with Anna at the harbour");
  const std::string plumber = CaptureText("The plumber comes on Monday about the dripping tap");
  CaptureText("Another winter walk in the park");
  struct Case {
    std::string message;
    std::string expected;
  } cases[] = {
      {"What do I have on Saturday?", dinner},
      {"saturday dinner", dinner},
      {"what about the plumber?", plumber},
  };
  for (const auto& c : cases) {
    ApiReply chat = Chat({{"user", c.message}});
    ASSERT_EQ(chat.status, 200) << chat.body;
    // The same words go to the ask with a limit of 5, which cannot cut anything from a store of
    // three notes.
    ApiReply ask = PostJson("/api/search", DumpJson(Json{{"query", c.message}, {"limit", 5}}));
    ASSERT_EQ(ask.status, 200) << ask.body;
    // Kept as named values because the loops below walk a part of them; a part of a temporary
    // would not outlive the loop's first line.
    const Json chat_reply = chat.json();
    const Json ask_reply = ask.json();
    std::vector<std::string> chat_ids, ask_ids;
    for (const Json& s : chat_reply["sources"]) chat_ids.push_back(s["id"]);
    for (const Json& s : ask_reply["sources"]) ask_ids.push_back(s["id"]);
    // Ordered lists are compared, so chat must rank the notes as the ask does, not just find the
    // same ones.
    EXPECT_EQ(chat_ids, ask_ids) << c.message;
    EXPECT_NE(std::find(chat_ids.begin(), chat_ids.end(), c.expected), chat_ids.end())
        << c.message << ": " << chat.body;
    EXPECT_EQ(chat_reply["answer"], SearchService::kChatAiOffWithContext) << c.message;
  }
}

// The accepted length is 4 to 300 characters after trimming. The three-character Chinese text is 9
// bytes long and would pass a minimum counted in bytes; 148 + 2 + 150 is 300 characters but 304
// bytes and would fail a maximum counted in bytes.
TEST(ChatTaskTest, LooksLikeTaskCountsCharactersOfTheTrimmedText) {
  struct Case {
    std::string text;
    bool task;
  } cases[] = {
      {"todo", true},
      {" todo ", true},
      {"提醒我", false},   // 3 characters
      {"提醒我吧", true},  // 4
      {"Todo", false},     // case-sensitive
      {"please REMIND me", false},
      {std::string(294, 'a') + "remind", true},                        // 300
      {std::string(295, 'a') + "remind", false},                       // 301
      {std::string(148, 'a') + "提醒" + std::string(150, 'a'), true},  // 300 characters, more bytes
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ChatRoutes::LooksLikeTask(c.text), c.task) << c.text;
}

}  // namespace
}  // namespace engram::testing
