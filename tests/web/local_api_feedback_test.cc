// Search feedback over HTTP: verdicts stored per user with the results as sent, the summary,
// refused bodies that store nothing, and the summary's statements running on indexes.

#include <gtest/gtest.h>

#include <set>

#include "storage/db.h"
#include "support/nested_json.h"
#include "util/instant.h"
#include "web/api_fixture.h"
#include "web/local_api.h"

namespace engram::testing {
namespace {

// The note stands last here although the table query returns it fourth; StoredRows fills the
// fields by position and depends on this order.
struct FeedbackRow {
  std::string user_id, query, results, verdict, created_at;
  std::optional<std::string> note;
};

// Reads the table directly, without the API's limit to one user, so a row stored under the wrong
// user would show too. Ordering by id puts the verdicts in the order they were inserted.
std::vector<FeedbackRow> StoredRows() {
  auto c = Db::Open();
  auto st = c.Prepare(
      "SELECT user_id, query, results_json, note, verdict, created_at FROM search_feedback ORDER "
      "BY id");
  std::vector<FeedbackRow> rows;
  while (st.Step())
    rows.push_back({st.Text(0), st.Text(1), st.Text(2), st.Text(4), st.Text(5), st.OptText(3)});
  return rows;
}

class FeedbackRouteTest : public ApiTest {
 protected:
  ApiReply Feedback(const std::string& body) { return PostJson("/api/search/feedback", body); }
  Json Summary() {
    ApiReply reply = Get("/api/search/feedback/summary");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }
};

TEST_F(FeedbackRouteTest, VerdictsAreStoredAsSentAndSummed) {
  // Before the first verdict the lists are empty arrays and the counts zero, never null or absent.
  EXPECT_EQ(Summary(), (Json{{"good", 0},
                             {"wrong", 0},
                             {"total", 0},
                             {"wrong_queries", Json::array()},
                             {"recent", Json::array()}}));

  // Kept as raw JSON text and spliced into the body, so that a fraction, escaped quotes, a
  // non-ASCII letter and a null all make the trip.
  const std::string results =
      R"([{"record_id":"r1","score":0.8123,"matched_chunks":[{"text":"ü \"q\""}]},2,null])";
  ApiReply first = Feedback(R"({"query":"  oat milk  ","verdict":" good ","results":)" + results +
                            R"(,"note":"  spot on "})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json(), (Json{{"ok", true}}));
  // Results that are not an array do not refuse the verdict: an object, a string (even one that
  // reads like an array) and a missing value are each stored as "[]".
  ASSERT_EQ(Feedback(R"({"query":"dentist","verdict":"wrong","results":{"a":1}})").status, 200);
  ASSERT_EQ(Feedback(R"({"query":"dentist","verdict":"wrong","results":"[1]","note":null})").status,
            200);
  ASSERT_EQ(Feedback(R"({"query":"report","verdict":"wrong"})").status, 200);

  auto rows = StoredRows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].user_id, kApiUser);
  EXPECT_EQ(rows[0].query, "oat milk");
  // Query and verdict are trimmed before they are stored, while the note keeps its blanks.
  EXPECT_EQ(rows[0].verdict, "good");
  // Compared as parsed JSON, since the text may be spaced differently once it is written back.
  EXPECT_EQ(TryParseJson(rows[0].results), TryParseJson(results));
  EXPECT_EQ(rows[0].note, "  spot on ");
  // Parsing and formatting again gives the same text, so the time is stored in the form that
  // Db::Iso writes.
  EXPECT_EQ(Db::Iso(*Db::ParseUtc(rows[0].created_at)), rows[0].created_at);
  EXPECT_EQ(rows[1].results, "[]");
  EXPECT_EQ(rows[1].note, std::nullopt);
  EXPECT_EQ(rows[2].results, "[]");
  EXPECT_EQ(rows[3].results, "[]");

  // Another user's verdicts stay out of this user's summary.
  {
    // Inserted by hand because the route stores for the signed-in user. It repeats the query
    // "dentist", so a leak would raise that count from 2 to 3.
    auto c = Db::Open();
    auto st = c.Prepare(
        "INSERT INTO search_feedback (user_id, query, results_json, note, verdict, created_at) "
        "VALUES ('user-2', 'dentist', '[]', NULL, 'wrong', ?1)");
    st.Bind(1, Db::IsoNow());
    st.Run();
  }

  Json s = Summary();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"good", "wrong", "total", "wrong_queries", "recent"}));
  EXPECT_EQ(s["good"], 1);
  EXPECT_EQ(s["wrong"], 3);
  EXPECT_EQ(s["total"], 4);
  // Equal queries are merged and the highest count comes first.
  EXPECT_EQ(s["wrong_queries"],
            (Json::parse(R"([{"query":"dentist","count":2},{"query":"report","count":1}])")));
  ASSERT_EQ(s["recent"].size(), 4u);
  EXPECT_EQ(s["recent"][0]["query"], "report");
  EXPECT_EQ(s["recent"][3]["query"], "oat milk");
  EXPECT_EQ(s["recent"][3]["verdict"], "good");
  EXPECT_EQ(s["recent"][3]["created_at"], rows[0].created_at);
}

TEST_F(FeedbackRouteTest, BadBodiesAreRefusedAndStoreNothing) {
  const std::string invalid(LocalApi::kInvalidBodyMessage);
  const std::string fixed = "Give the query and a verdict of \"good\" or \"wrong\".";
  // A missing, null or blank field gets the general message, a value of the wrong type the message
  // that names its field. The query and the note are each one character over their limit. The
  // results string alone is exactly 1,048,576 characters, and its quotes and brackets add the 4
  // that exceed the limit.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", invalid},
      {"{\"query\":", invalid},
      {R"(["query","good"])", invalid},
      {"\"good\"", invalid},
      {"{}", fixed},
      {R"({"verdict":"good"})", fixed},
      {R"({"query":"   ","verdict":"good"})", fixed},
      {R"({"query":null,"verdict":"good"})", fixed},
      {R"({"query":"milk"})", fixed},
      {R"({"query":"milk","verdict":"Good"})", fixed},
      {R"({"query":"milk","verdict":"GOOD"})", fixed},
      {R"({"query":"milk","verdict":"bad"})", fixed},
      {R"({"query":5,"verdict":"good"})", "\"query\" must be a string."},
      {R"({"query":["milk"],"verdict":"good"})", "\"query\" must be a string."},
      {R"({"query":"milk","verdict":true})", "\"verdict\" must be a string."},
      {R"({"query":"milk","verdict":"good","note":123456789012345678901234567890})",
       "\"note\" must be a string."},
      // A number beyond what a double holds is no JSON the reader accepts.
      {R"({"query":"milk","verdict":"good","results":[1e400]})", invalid},
      {R"({"query":"milk","verdict":"good","note":{"text":"x"}})", "\"note\" must be a string."},
      {R"({"query":")" + std::string(16 * 1024 + 1, 'q') + R"(","verdict":"good"})",
       "\"query\" is too large (at most 16 KiB)."},
      {R"({"query":"milk","verdict":"wrong","note":")" + std::string(64 * 1024 + 1, 'n') + "\"}",
       "\"note\" is too large (at most 64 KiB)."},
      {R"({"query":"milk","verdict":"wrong","results":[")" + std::string(1024 * 1024, 'r') + "\"]}",
       "\"results\" is too large (at most 1024 KiB)."},
      // Writing the results back out would recurse once per level.
      {R"({"query":"milk","verdict":"wrong","results":)" + NestedArrays(100000) + "}", invalid},
  };
  for (const auto& c : cases) {
    ApiReply reply = Feedback(c.body);
    EXPECT_EQ(reply.status, 400) << c.body.substr(0, 80) << ": " << reply.body;
    EXPECT_EQ(reply.json(), (Json{{"error", c.error}})) << c.body.substr(0, 80);
  }
  EXPECT_TRUE(StoredRows().empty());
  EXPECT_EQ(Summary()["total"], 0);
}

TEST_F(FeedbackRouteTest, TheSummaryListsAreBoundedAndNewestFirst) {
  // 24 questions marked once and one marked three times make 27 rows and 25 different queries, so
  // both lists have more to show than they may hold.
  for (int i = 0; i < 25; ++i) {
    const std::string query = "question " + std::to_string(i);
    // question 24 is marked wrong three times, the rest once.
    for (int n = 0; n < (i == 24 ? 3 : 1); ++n) {
      ASSERT_EQ(Feedback(R"({"query":")" + query + R"(","verdict":"wrong"})").status, 200);
    }
  }
  Json s = Summary();
  // The count covers all rows, although the lists stop at 20.
  EXPECT_EQ(s["wrong"], 27);
  ASSERT_EQ(s["wrong_queries"].size(), 20u);
  EXPECT_EQ(s["wrong_queries"][0], (Json{{"query", "question 24"}, {"count", 3}}));
  ASSERT_EQ(s["recent"].size(), 20u);
  EXPECT_EQ(s["recent"][0]["query"], "question 24");
  // Entries 0 to 2 are the three verdicts on question 24, so the next older one is question 23.
  EXPECT_EQ(s["recent"][3]["query"], "question 23");
}

TEST_F(FeedbackRouteTest, StatementsFindTheirRowsThroughIndexes) {
  // The observer can be called from the server's threads while it handles the requests.
  std::mutex mutex;
  // A set, so that a statement run more than once is examined once.
  std::set<std::string> statements;
  Db::SetStatementObserverForTesting([&](const std::string& sql) {
    std::lock_guard lock(mutex);
    if (sql.find("search_feedback") != std::string::npos) statements.insert(sql);
  });
  ASSERT_EQ(Feedback(R"({"query":"milk","verdict":"good"})").status, 200);
  Summary();
  // Removed before the checks: the observer refers to local variables, and the EXPLAIN statements
  // below name the same table, so they would be added to the set while it is being walked.
  Db::SetStatementObserverForTesting(nullptr);

  auto c = Db::Open();
  int checked = 0;
  for (const auto& sql : statements) {
    if (sql.starts_with("INSERT")) continue;
    ++checked;
    // SQLite plans the statement without running it, so its parameters can stay unbound.
    auto st = c.Prepare("EXPLAIN QUERY PLAN " + sql);
    while (st.Step()) {
      // The fourth column of the plan holds its description. One that starts with SCAN walks all
      // rows, where SEARCH would go to the matching ones.
      const std::string detail = st.Text(3);
      EXPECT_FALSE(detail.starts_with("SCAN search_feedback")) << detail << "\n  in: " << sql;
    }
  }
  // Makes sure that the loop had statements to check. Adding or merging a query on this table
  // changes the number.
  EXPECT_EQ(checked, 3);
}

}  // namespace
}  // namespace engram::testing
