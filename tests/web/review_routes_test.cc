// The review over HTTP: the digest of a hand-made week, the mood and its word counting, the
// review's to-do actions without a reminder service, bad bodies, and the written report saved
// as one record per period.

#include <gtest/gtest.h>

#include <thread>

#include "settings/app_config.h"
#include "web/local_api_readers.h"
#include "web/review_fixture.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;

// Lists the keys in the order of iteration. The expected lists are not alphabetical, so these
// comparisons also hold Json to the order in which the fields were added.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(ReviewMood, CountsAndLabels) {
  EXPECT_EQ(ReviewRoutes::CountOccurrences("^^^", "^^"), 1);  // non-overlapping
  EXPECT_EQ(ReviewRoutes::CountOccurrences("^^^^", "^^"), 2);
  EXPECT_EQ(ReviewRoutes::CountOccurrences("calm calm", "calm"), 2);
  EXPECT_EQ(ReviewRoutes::CountOccurrences("Calm", "calm"), 0);  // case-sensitive
  EXPECT_EQ(ReviewRoutes::CountOccurrences("", "calm"), 0);
  EXPECT_EQ(ReviewRoutes::CountOccurrences("calm", ""), 0);

  // The note's wording follows the number of matches of the winning mood: one gives "a little",
  // two "mostly" and four "strongly". Text of nothing but white space counts as empty and gets the
  // quiet week, while text without a keyword is neutral.
  struct Case {
    std::string text;
    std::string label;
    std::string note;
  };
  const Case cases[] = {
      {"", "quiet week", "Nothing written down yet this week."},
      {" \n ", "quiet week", "Nothing written down yet this week."},
      {"bought bread", "neutral", "Your notes show no clear mood."},
      // Two of the calm words against one joyful word.
      {"relaxed and calm; a happy hour", "calm", "Your notes sound mostly calm."},
      // joyful and stressed both at 2: joyful's first keyword comes earlier in the table.
      {"deadline, worried, glad, great", "joyful", "Your notes sound mostly joyful."},
      {"^^^", "joyful", "Your notes sound a little joyful."},
      {"tired tired exhausted sleepy", "tired", "Your notes sound strongly tired."},
      {"done and done", "productive", "Your notes sound mostly productive."},
  };
  for (const auto& c : cases) {
    auto mood = ReviewRoutes::ComputeMood(c.text);
    EXPECT_EQ(mood.Label, c.label) << c.text;
    EXPECT_EQ(mood.Note, c.note) << c.text;
  }
}

// The dots come on top of the limit, so 45 characters cut at 40 give 43. Three emoji are six
// units, and a limit of 3 falls inside the second one, so only the first is kept. A CR LF pair
// becomes a single LF.
TEST(ReviewTrim0, ShortensAndFlattens) {
  EXPECT_EQ(api::Trim0(std::nullopt, 40), "");
  EXPECT_EQ(api::Trim0("  a\r\nb  ", 40), "a\nb");
  const std::string text45(45, 'x');
  EXPECT_EQ(api::Trim0(text45, 40), std::string(40, 'x') + "...");
  EXPECT_EQ(api::Trim0(std::string(40, 'y'), 40), std::string(40, 'y'));
  // Cut by UTF-16 units, never inside a character: each of these is two units.
  EXPECT_EQ(api::Trim0("\U0001F600\U0001F600\U0001F600", 3), "\U0001F600...");
}

TEST_F(ReviewTest, EmptyWeekDigest) {
  // Ten days old and so outside the seven-day period. If it were read, its two joyful words would
  // replace the quiet week.
  Add("old", "too old", "happy happy", std::chrono::hours(24 * 10));
  auto reply = Get("/api/review/digest");
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json j = reply.json();
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"period_days", "count", "chars", "items", "todos",
                                               "todos_open", "todos_done", "mood", "summary",
                                               "reports", "tidy"}));
  EXPECT_EQ(j["period_days"], 7);
  EXPECT_EQ(j["count"], 0);
  EXPECT_EQ(j["chars"], 0);
  EXPECT_TRUE(j["items"].empty());
  EXPECT_EQ(j["summary"], "No records in the last 7 days.");
  EXPECT_EQ(j["mood"]["label"], "quiet week");
  EXPECT_EQ(j["mood"]["note"], "Nothing written down yet this week.");
  // No reminder service: the to-do lists are empty arrays.
  for (const char* key : {"todos", "todos_open", "todos_done", "reports"}) {
    // The type is checked too, since an empty object would pass the second test alone.
    EXPECT_TRUE(j[key].is_array() && j[key].empty()) << key;
  }
}

TEST_F(ReviewTest, HandMadeWeek) {
  // Inside the week: 3 records with 5 + 12 + 2 = 19 characters of content (the emoji counts as
  // its two UTF-16 units).
  Add("mon", "Monday", "tired", std::chrono::hours(24 * 6));
  // The "calm" in the title counts for the mood, but titles add nothing to the characters: "tired,
  // sleep" gives the 12 in the sum above.
  Add("wed", "Wednesday calm", "tired, sleep", std::chrono::hours(24 * 3));
  Add("fri", "Friday", "\U0001F600", std::chrono::hours(5));
  // Outside it: 10 days ago, and its words would change the mood.
  Add("old", "Old", "happy happy happy happy happy", std::chrono::hours(24 * 10));
  auto reply = Get("/api/review/digest");
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json j = reply.json();
  EXPECT_EQ(j["count"], 3);
  EXPECT_EQ(j["chars"], 19);
  ASSERT_EQ(j["items"].size(), 3u);
  // Oldest first, as public records.
  EXPECT_EQ(j["items"][0]["id"], "mon");
  EXPECT_EQ(j["items"][0]["record_id"], "mon");
  EXPECT_EQ(j["items"][2]["id"], "fri");
  // "tired" twice, "calm" once: tired, medium.
  EXPECT_EQ(j["mood"]["label"], "tired");
  EXPECT_EQ(j["mood"]["note"], "Your notes sound mostly tired.");
  EXPECT_EQ(j["summary"], "3 records, 19 chars, 0 done, 0 open");
}

TEST_F(ReviewTest, ReviewTodoWithoutRemindersAndBadBodies) {
  Add("a", "A", "text", 1h, std::string("call mum"));
  // Without a reminder service these actions are still accepted and answered with a fresh digest,
  // and the to-do stays as it was. A rating that is absent or can't be read as a number makes no
  // difference here.
  for (const char* body :
       {R"({"id":"a","action":"done"})", R"({"id":"a","action":"snooze"})",
        R"({"id":"a","action":"rate"})", R"({"id":"a","action":"rate","rating":"soon"})"}) {
    auto reply = PostJson("/api/review/todo", body);
    ASSERT_EQ(reply.status, 200) << body << " " << reply.body;
    Json j = reply.json();
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["digest"]["count"], 1);
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"ok", "digest"}));
  }
  // The log names both the action and the record's id.
  EXPECT_NE(LogText().find("Review: to-do done a"), std::string::npos);

  struct Case {
    std::string body;
    std::string error;
  };
  // An empty body is treated as an object without fields, so it reports the missing id and not bad
  // JSON. A blank id counts as missing, and actions are compared with their letter case. A missing
  // action shows up as nothing after the colon. The rating 99999999999 doesn't fit 32 bits and
  // gets the message for a wrong type.
  const Case cases[] = {
      {"", "Missing id."},
      {R"({"action":"done"})", "Missing id."},
      {R"({"id":"  ","action":"done"})", "Missing id."},
      {R"({"id":"a","action":"Done"})", "Unknown action: Done"},
      {R"({"id":"a"})", "Unknown action: "},
      {R"({"id":7,"action":"done"})", "\"id\" must be a string."},
      {R"({"id":"a","action":["done"]})", "\"action\" must be a string."},
      {R"({"id":"a","action":"rate","rating":99999999999})", "\"rating\" must be a string."},
      {R"(["a"])", "Invalid JSON body."},
      {R"({"id":"a",)", "Invalid JSON body."},
  };
  for (const auto& c : cases) {
    auto reply = PostJson("/api/review/todo", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.json().value("error", ""), c.error) << c.body;
  }
  // Nothing was changed by any of them.
  auto item = memory_->Repo().Get("a");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Todo, "call mum");
}

TEST_F(ReviewTest, ReportWithoutAiIsTheTemplate) {
  // Clears the API key, so the report must come from the template; the count of chat requests
  // below proves that the AI wasn't asked.
  SetAi(false);
  Add("a", "A", "calm", 1h);
  auto reply = PostJson("/api/review/report", "");
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json j = reply.json();
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"ok", "report", "id", "stats"}));
  EXPECT_EQ(j["report"],
            "In the last 7 days you captured 1 records (4 characters).\nDone: none\nStill open: "
            "none\nMood: calm. "
            "Your notes sound a little calm.");
  // The capitals in "Count" and "Chars" are part of the reply's format, since the keys are
  // compared exactly.
  EXPECT_EQ(Keys(j["stats"]), (std::vector<std::string>{"Count", "Chars", "done", "open", "mood"}));
  EXPECT_EQ(j["stats"]["Count"], 1);
  EXPECT_EQ(j["stats"]["Chars"], 4);
  EXPECT_EQ(j["stats"]["done"], 0);
  EXPECT_EQ(j["stats"]["open"], 0);
  EXPECT_EQ(j["stats"]["mood"], "calm");
  EXPECT_EQ(ai_.ChatCount(), 0u);
  // Saved as a report record that the digest lists.
  ASSERT_TRUE(j["id"].is_string());
  auto saved = memory_->Repo().Get(j["id"].get<std::string>());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Origin, std::string(LocalApi::kReportOrigin));
  EXPECT_EQ(saved->Tags, std::vector<std::string>{"review"});
  EXPECT_EQ(saved->Content, j["report"].get<std::string>());
  // The template is longer than 60 characters, so the summary is its first 60 and three dots.
  // Cutting by bytes works here because the text is plain ASCII.
  EXPECT_EQ(saved->Summary, saved->Content.substr(0, 60) + "...");
  auto digest = Get("/api/review/digest").json();
  ASSERT_EQ(digest["reports"].size(), 1u);
  EXPECT_EQ(Keys(digest["reports"][0]),
            (std::vector<std::string>{"id", "title", "created_at", "content"}));
  EXPECT_EQ(digest["reports"][0]["id"], j["id"]);
  EXPECT_EQ(sync_->Count(), 1u);
}

TEST_F(ReviewTest, ReportTakesTheAiAnswerOnlyWhenLongerThanTwentyCharacters) {
  // One character below the shortest answer that is accepted, so the template is used. The next
  // answer has spaces around 21 characters: it is trimmed before it is measured and stored.
  const std::string twenty(20, 'x');
  const std::string twenty_one = "  " + std::string(21, 'y') + "  ";
  // The three answers are meant for the three posts below in this order, so those posts must run
  // one after another.
  ai_.EnqueueChat(FakeAiServer::Chat(twenty));
  ai_.EnqueueChat(FakeAiServer::Chat(twenty_one));
  ai_.EnqueueChat(FakeAiServer::Status(500));
  auto first = PostJson("/api/review/report", "").json();
  EXPECT_EQ(first["report"].get<std::string>().rfind("In the last 7 days", 0), 0u)
      << first["report"];
  auto second = PostJson("/api/review/report", "").json();
  EXPECT_EQ(second["report"], std::string(21, 'y'));
  auto third = PostJson("/api/review/report", "").json();
  EXPECT_EQ(third["report"].get<std::string>().rfind("In the last 7 days", 0), 0u);
  EXPECT_NE(LogText().find("Review report: the AI failed: "), std::string::npos);
  // The prompt carries the facts.
  auto requests = ai_.ChatRequests();
  // One chat request for each report: the answer 500 leads straight to the template, without a
  // second try.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].body.find("Records: 0"), std::string::npos);
  // The same day: one record, holding the text written last.
  EXPECT_EQ(first["id"], second["id"]);
  EXPECT_EQ(second["id"], third["id"]);
  auto saved = memory_->Repo().Get(third["id"].get<std::string>());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Content, third["report"].get<std::string>());
  // 21 characters: the summary is the whole text.
  EXPECT_EQ(memory_->Repo().ListByOrigin(LocalApi::kReportOrigin, 10).size(), 1u);
}

TEST_F(ReviewTest, ReportPeriodsAndSummary) {
  SetLocalTimeZone("Europe/Berlin");
  // Noon UTC is 14:00 in Berlin, still 10 May. The period covers seven days including today, so it
  // starts on 4 May, and that date makes up the SourceId.
  clock_->Set(FromCivilUtc(CivilTime{2024, 5, 10, 12, 0, 0}));
  const std::string text61(61, 'r');
  auto first = api_->Review().SaveReport(text61);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Summary, std::string(60, 'r') + "...");
  EXPECT_EQ(first->Title, "2024-05-04 to 2024-05-10 review");
  EXPECT_EQ(first->SourceId, "weekly-review:20240504");
  // The same period again, so this replaces the text of the first record. Exactly 60 characters
  // fit the summary without dots.
  EXPECT_EQ(api_->Review().SaveReport(std::string(60, 's'))->Summary, std::string(60, 's'));
  // Blank text saves nothing and returns no record.
  EXPECT_FALSE(api_->Review().SaveReport("   "));
  // Local midnight has passed in Berlin (22:30 UTC): the next period.
  clock_->Set(FromCivilUtc(CivilTime{2024, 5, 10, 22, 30, 0}));
  // In Berlin it is now 00:30 on 11 May, so the period starts on 5 May and gets a record of its
  // own.
  auto next = api_->Review().SaveReport("next day");
  ASSERT_TRUE(next);
  EXPECT_NE(next->Id, first->Id);
  EXPECT_EQ(next->SourceId, "weekly-review:20240505");
  auto reports = memory_->Repo().ListByOrigin(LocalApi::kReportOrigin, 10);
  ASSERT_EQ(reports.size(), 2u);
  // The first record still holds the second text: neither the blank report nor the one for the
  // next period touched it.
  EXPECT_EQ(memory_->Repo().Get(first->Id)->Content, std::string(60, 's'));
}

// Looking for the day's record and inserting it must act as one step: two requests that both found
// none would store two records.
TEST_F(ReviewTest, ConcurrentReportsKeepOneRecordPerDay) {
  SetAi(false);
  constexpr int kRequests = 8;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and the vector never moves;
  // no lock is needed.
  std::vector<std::string> ids(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back(
        [&, i] { ids[i] = PostJson("/api/review/report", "").json().value("id", ""); });
  }
  // All threads must have finished before the ids are read.
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(memory_->Repo().ListByOrigin(LocalApi::kReportOrigin, 10).size(), 1u);
}

}  // namespace
}  // namespace engram::testing
