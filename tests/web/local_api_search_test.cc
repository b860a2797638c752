// The search route (answer, sources, references), the export of every record and the merge
// of 2 to 5 records, over HTTP against the real search and memory services.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <set>

#include "memory/memory_service.h"
#include "search/search_service.h"
#include "storage/item_repository.h"
#include "util/text.h"
#include "web/api_fixture.h"
#include "web/local_api.h"
#include "web/local_api_readers.h"

namespace engram::testing {
namespace {

// Adds nothing to the API fixture and only gives these tests a suite name. Most of them store
// notes first, through a capture or the repository, and then ask over HTTP, so they cover the
// route and the services behind it together.
class SearchRouteTest : public ApiTest {};

TEST_F(SearchRouteTest, AnswerSourcesAndReferences) {
  // The question below shares its words with this note and not with the other two, so it has to
  // lead the results.
  std::string milk = CaptureText("Buy oat milk at the corner shop on Friday");
  CaptureText("The quarterly report is due next week");
  CaptureText("Dentist appointment moved to Tuesday morning");

  ApiReply reply = PostJson("/api/search", R"({"query":"oat milk corner shop","limit":2})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json j = reply.json();
  std::vector<std::string> keys;
  // Json keeps its keys in the order they were added, and the comparison below fixes that order
  // for the reply.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"answer", "sources", "results", "confident", "query_type"}));
  // No chat reply is queued in this test, so this is what the fake AI server answers by default.
  EXPECT_EQ(j["answer"], "The answer from your notes.");
  ASSERT_FALSE(j["sources"].empty());
  EXPECT_LE(j["sources"].size(), 2u);
  // The place of the note among the sources is left open; its rank is checked on "results", where
  // it must come first.
  bool found = false;
  for (const Json& s : j["sources"]) found = found || s["id"] == milk;
  EXPECT_TRUE(found) << reply.body;
  EXPECT_TRUE(j["sources"][0].contains("record_id"));  // sources are public records

  ASSERT_FALSE(j["results"].empty());
  const Json& first = j["results"][0];
  EXPECT_EQ(first["record_id"], milk);
  EXPECT_EQ(first["content_type"], "text");
  EXPECT_EQ(first["source_type"], "manual");
  double score = first["score"].get<double>();
  EXPECT_GT(score, 0.0);
  // Scores are sent with four decimals: times 10000 they must be whole, as 0.1235 gives 1235. The
  // small tolerance covers what floating point adds.
  EXPECT_NEAR(score * 10000.0, std::round(score * 10000.0), 1e-6);
  // A note this short is a single chunk, so its index is 0.
  ASSERT_EQ(first["matched_chunks"].size(), 1u);
  EXPECT_EQ(first["matched_chunks"][0]["chunk_index"], 0);
  EXPECT_NE(first["matched_chunks"][0].value("text", "").find("oat milk"), std::string::npos);
  EXPECT_FALSE(first["matched_chunks"][0].value("chunk_id", "").empty());

  // Too many results asked for: the service clamps to 10; a body with only a question works.
  EXPECT_EQ(PostJson("/api/search", R"({"query":"report","limit":50})").status, 200);
  EXPECT_EQ(PostJson("/api/search", R"({"query":"dentist"})").status, 200);
}

// Without the AI's vectors the ask ranks by whole words, best first by the full-text rank: short
// and common words of the question ("in", "the") never match inside other words, and a
// reference says it matched by words instead of showing a similarity of 0.
TEST_F(SearchRouteTest, WithoutTheAiTheAskRanksWholeWordsBestFirst) {
  config_->Update([](Settings& s) { s.ApiKey = ""; });
  // This note and the ones about the coat and the drawer share just "the" with the question as a
  // whole word, and have "in" at most inside "winter", "Things" or "inside". None of them may turn
  // up.
  CaptureText("Another note about the garden");
  CaptureText("A winter coat for the trip");
  const std::string plants = CaptureText("Water the plants on the balcony");
  // Holds "water", "leak" and "kitchen", while the note on plants has only "water" of these; that
  // puts this one first.
  const std::string leak = CaptureText("Kitchen: the water leak under the sink is back");
  CaptureText("Things inside the drawer");

  ApiReply reply = PostJson("/api/search", R"({"query":"water leak in the kitchen","limit":5})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json j = reply.json();
  std::vector<std::string> ranked;
  for (const Json& r : j["results"]) {
    ranked.push_back(r["record_id"]);
    EXPECT_EQ(r["matched_by"], "words") << r.dump();
  }
  EXPECT_EQ(ranked, (std::vector<std::string>{leak, plants})) << reply.body;
  EXPECT_EQ(j["sources"].size(), 2u);
  // Finding notes by their words is enough for a confident answer; it does not depend on vectors.
  EXPECT_TRUE(j["confident"].get<bool>());
}

// Right after an edit the search answers with the record as edited: the answer cached before
// is gone, and the chunks of the old text, still stored because embedding the new text
// failed, are neither shown nor sent to the AI.
TEST_F(SearchRouteTest, SearchRightAfterAnEditKnowsOnlyTheEditedText) {
  // The code has a letter that no id or time holds, so that finding it means finding the text.
  const std::string id = CaptureText("The shed door code is Q4711, keep it to yourself");
  // Asks once before the edit, which puts an answer into the cache, and proves that the code can
  // be found at all. Without that, not finding it later would mean nothing.
  ApiReply before = PostJson("/api/search", R"({"query":"shed door code"})");
  ASSERT_EQ(before.status, 200) << before.body;
  ASSERT_NE(before.body.find("Q4711"), std::string::npos) << before.body;

  // Only embeddings fail; chat goes on working, so the second question can still be answered.
  ai_.SetEmbeddingsFailure(FakeAiServer::Status(500));
  // Replaces title, summary and content together, so that the old code cannot live on in a field
  // that was left alone.
  ApiReply edited =
      PatchJson("/api/records/" + id,
                R"({"title":"Shed door","summary":"","content":"The shed door code is with Ana"})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  ASSERT_TRUE(WaitForBackground());  // embedding the new text has failed
  // The question of the second search gets its vector again and could reach the old chunks, which
  // is the case under test.
  ai_.SetEmbeddingsFailure(std::nullopt);
  // Forgets the requests made so far, so that the chat count below covers the second search alone.
  ai_.ClearRequests();

  ApiReply after = PostJson("/api/search", R"({"query":"shed door code"})");
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.body.find("Q4711"), std::string::npos) << after.body;
  Json j = after.json();
  ASSERT_EQ(j["sources"].size(), 1u) << after.body;
  EXPECT_EQ(j["sources"][0]["title"], "Shed door");
  // The question is the same as before the edit. One chat request shows that it was asked anew and
  // not answered from the cache.
  ASSERT_EQ(ai_.ChatCount(), 1u);
  // The prompt is checked as well as the reply: old text could reach the AI without being quoted
  // in the answer.
  const std::string prompt = ai_.ChatRequests()[0].body;
  EXPECT_EQ(prompt.find("Q4711"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("with Ana"), std::string::npos) << prompt;
}

// Filters select exactly the records they name, in the record list and in search alike.
TEST_F(SearchRouteTest, FiltersSelectWhatTheyName) {
  // Filter dates without a time mean local days, so the test needs a zone away from UTC; this one
  // is 8 hours ahead. The setting outlives the test and is put back at its end.
  SetLocalTimeZone("Asia/Shanghai");
  auto add = [&](const std::string& id, const std::string& title, std::vector<std::string> tags,
                 const char* local) {
    Item item;
    item.Id = id;
    item.Title = title;
    item.Content = title + " note";
    item.Tags = std::move(tags);
    item.Status = kStatusReady;
    // A time without an offset is read as local. "evening" is stored as 13:00 UTC and "night" as
    // 16:30 UTC, both on 17 December, so only the local day tells them apart.
    item.CreatedAt = item.UpdatedAt = *ParseIsoToUtc(local);
    memory_->Repo().Insert(item);
  };
  // The one record with both the word and the tag is older than 85 others with the tag.
  add("quokka", "Quokka on the island", {"bulk"}, "2026-01-01T09:00:00");
  // With the tag alone these newer records would crowd "quokka" out of any list cut off at 80, so
  // the filter and the word have to work together over all of them.
  for (int i = 0; i < 85; ++i)
    add("bulk" + std::to_string(i), "Pile " + std::to_string(i), {"bulk"}, "2026-02-01T09:00:00");
  add("homework", "Maths sheet", {"homework"}, "2026-03-01T09:00:00");
  // The padding and the capital must not keep the filter "work" from matching, while "homework",
  // which contains the word, must stay out.
  add("work", "Office plan", {" Work "}, "2026-03-01T09:00:00");
  add("cafe", "Coffee place", {"Café"}, "2026-03-01T09:00:00");
  add("greek", "Harbour walk", {"ΘΆΛΑΣΣΑ"}, "2026-03-01T09:00:00");
  // The quotes are part of the tag itself. The stored JSON of other tags has quotes and brackets
  // too, but those are not text and must not be found.
  add("quoted", "Sign text", {"say \"hi\""}, "2026-03-01T09:00:00");
  add("evening", "Evening run", {}, "2026-12-17T21:00:00");  // local time
  add("night", "Night run", {}, "2026-12-18T00:30:00");

  // A page of 200 holds all 93 records, so one request shows the complete selection.
  auto listed = [&](const std::string& query) {
    ApiReply reply = Get("/api/records?limit=200&" + query);
    EXPECT_EQ(reply.status, 200) << reply.body;
    const Json page = reply.json();
    std::set<std::string> ids;
    for (const Json& item : page["items"]) ids.insert(item["id"].get<std::string>());
    return ids;
  };
  // The query is written through DumpJson so that a quote in it is escaped; the filters are JSON
  // already and are pasted in. What counts as found is read from "sources".
  auto found = [&](const std::string& query, const std::string& filters) {
    ApiReply reply = PostJson("/api/search", R"({"query":)" + DumpJson(Json(query)) +
                                                 R"(,"limit":10,"filters":)" + filters + "}");
    EXPECT_EQ(reply.status, 200) << reply.body;
    const Json result = reply.json();
    std::set<std::string> ids;
    for (const Json& item : result["sources"]) ids.insert(item["id"].get<std::string>());
    return ids;
  };
  using Ids = std::set<std::string>;
  // For "run", a "to" of 17 December reaches to the end of that local day and takes in 21:00 but
  // not 00:30 of the next. A "from" of 18 December starts at local midnight, 16:00 UTC on the
  // 17th, and takes in just the later run.
  struct Case {
    const char* what;
    // Filled while the table is built, so all requests have been sent before the first comparison.
    Ids got;
    Ids expected;
  } cases[] = {
      {"a tag among more than 80", found("quokka", R"({"tag":"bulk"})"), Ids{"quokka"}},
      {"a whole tag, never a part of one", listed("tag=work"), Ids{"work"}},
      // The word "plan" finds the record tagged Work; "sheet" would find only the homework one.
      {"a whole tag in search", found("plan sheet", R"({"tag":"work"})"), Ids{"work"}},
      {"letter case in Latin", listed("tag=CAF%C3%89"), Ids{"cafe"}},
      {"letter case in Greek", found("harbour", R"({"tag":"θάλασσα"})"), Ids{"greek"}},
      {"a quote as tag", listed("tag=%22"), Ids{}},
      {"a bracket as tag", listed("tag=%5B"), Ids{}},
      {"a quote as query: the tags' JSON is not text", listed("q=%22"), Ids{"quoted"}},
      {"a quote as search", found("\"", R"({"from":"2026-01-01"})"), Ids{"quoted"}},
      {"a date-only to takes in that whole local day", found("run", R"({"to":"2026-12-17"})"),
       Ids{"evening"}},
      {"a date-only from starts that local day", found("run", R"({"from":"2026-12-18"})"),
       Ids{"night"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  SetLocalTimeZone("UTC");
}

// An empty body counts as a request without a question and gets the prompt to ask one, unlike an
// edit or a merge, where it is invalid JSON. Text that does not parse, or is not UTF-8, is refused
// as an invalid body. Valid JSON with a member of the wrong type, or with no object at the top,
// ends in 500.
TEST_F(SearchRouteTest, Refusals) {
  const std::string ask = SearchService::kAskPrompt;
  const std::string invalid(LocalApi::kInvalidBodyMessage);
  struct Case {
    std::string body;
    int status;
    std::string error;  // for 400
  } cases[] = {
      {"", 400, ask},
      {"{}", 400, ask},
      {R"({"query":"   "})", 400, ask},
      {R"({"query":null})", 400, ask},
      {"not json", 400, invalid},
      {"{\"query\":\"caf\xE9\"}", 400, invalid},  // JSON, but not UTF-8
      {R"({"query":5})", 500, ""},
      {R"({"query":"x","limit":"5"})", 500, ""},
      {R"(["query"])", 500, ""},
  };
  for (const auto& c : cases) {
    ApiReply reply = PostJson("/api/search", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << ": " << reply.body;
    // The text of a 500 is left open here; only refusals have a message to compare.
    if (c.status == 400) {
      EXPECT_EQ(reply.json().value("error", ""), c.error) << c.body;
    }
  }
}

// Texts a person could type are searched for; longer ones are refused with a clear 400 before
// any query runs (a 16 MiB question once took gigabytes in the full-text query, and a long
// list filter made the substring pattern fail with 500).
TEST_F(SearchRouteTest, SearchTextsAreCappedAtWhatAPersonTypes) {
  CaptureText("Buy oat milk at the corner shop on Friday");
  const std::size_t cap = SearchService::kMaxQueryBytes;
  // One letter in two bytes. Added to cap - 1 letters it makes cap characters but cap + 1 bytes,
  // so the refusal shows that bytes are counted.
  const std::string e_acute = "\xC3\xA9";
  auto text = [](std::size_t bytes) { return std::string(bytes, 'a'); };
  auto search = [&](const std::string& member) {
    return PostJson("/api/search", "{" + member + "}");
  };
  // Adds quotes without escaping, which is enough because the texts consist of plain letters.
  auto quoted = [](const std::string& t) { return "\"" + t + "\""; };
  struct Case {
    std::string name;
    // Kept as a function so that the request is sent inside the loop, under the trace with the
    // name of its case, and not while the table is built. The lambdas refer to the locals above,
    // so they must not outlive this test.
    std::function<ApiReply()> send;
    int status;
    // The name as the client sent it: the list route says "q" where the search route says "query".
    std::string key;  // named in the refusal
  } cases[] = {
      {"question at the cap", [&] { return search(R"("query":)" + quoted(text(cap))); }, 200, ""},
      {"question one byte over", [&] { return search(R"("query":)" + quoted(text(cap + 1))); }, 400,
       "query"},
      {"question over by a two-byte letter",
       [&] { return search(R"("query":)" + quoted(text(cap - 1) + e_acute)); }, 400, "query"},
      {"question of 1 MiB", [&] { return search(R"("query":)" + quoted(text(1 << 20))); }, 400,
       "query"},
      {"tag filter at the cap",
       [&] { return search(R"("query":"milk","filters":{"tag":)" + quoted(text(cap)) + "}"); }, 200,
       ""},
      {"tag filter over",
       [&] { return search(R"("query":"milk","filters":{"tag":)" + quoted(text(cap + 1)) + "}"); },
       400, "tag"},
      {"event filter over",
       [&] {
         return search(R"("query":"milk","filters":{"event_id":)" + quoted(text(cap + 1)) + "}");
       },
       400, "event_id"},
      {"list text at the cap", [&] { return Get("/api/records?q=" + text(cap)); }, 200, ""},
      {"list text over", [&] { return Get("/api/records?q=" + text(cap + 1)); }, 400, "q"},
      {"list text of 60,000 bytes", [&] { return Get("/api/records?q=" + text(60000)); }, 400, "q"},
      {"list tag at the cap", [&] { return Get("/api/records?tag=" + text(cap)); }, 200, ""},
      {"list tag over", [&] { return Get("/api/records?tag=" + text(cap + 1)); }, 400, "tag"},
      {"list project over", [&] { return Get("/api/records?project_id=" + text(cap + 1)); }, 400,
       "project_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiReply reply = c.send();
    // Cuts the reply, so that a failure does not print a very long body.
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
    if (c.status == 400) {
      EXPECT_EQ(reply.json().value("error", ""), "\"" + c.key + "\" is too long (at most 4 KiB).");
    }
  }
}

// A filter time the store cannot hold is refused, not dropped: dropping it would search every
// record as if no bound had been given.
TEST_F(SearchRouteTest, FilterTimesBeyondTheStoredYearsAreRefused) {
  CaptureText("Buy oat milk at the corner shop on Friday");
  // In UTC the first time falls at 23:30 on the last day of the year before 1, and the second at
  // 00:59:59 on the first day of the year 10000. What counts is the instant, not the year as
  // written. The third has a usable tag beside the bad date and is refused all the same.
  const char* refused[] = {
      R"({"from":"0001-01-01T00:30:00+01:00"})",
      R"({"to":"9999-12-31T23:59:59-01:00"})",
      R"({"from":"0000-06-01","tag":"work"})",
  };
  for (const char* filters : refused) {
    ApiReply reply =
        PostJson("/api/search", std::string(R"({"query":"oat milk","filters":)") + filters + "}");
    EXPECT_EQ(reply.status, 400) << filters << ": " << reply.body;
    EXPECT_NE(reply.json().value("error", "").find("between the years 1 and 9999"),
              std::string::npos)
        << reply.body;
  }
  // The first pair are the outermost seconds that still fit. Text that is no date at all is a
  // different matter: it is ignored, and the search runs without that bound.
  const char* accepted[] = {
      R"({"from":"0001-01-01T00:00:00Z","to":"9999-12-31T23:59:59Z"})",
      R"({"from":"not a date"})",
  };
  for (const char* filters : accepted) {
    ApiReply reply =
        PostJson("/api/search", std::string(R"({"query":"oat milk","filters":)") + filters + "}");
    EXPECT_EQ(reply.status, 200) << filters << ": " << reply.body;
  }
  // The reader itself throws for such a time, also for one given as a date only, instead of
  // returning filters without it.
  EXPECT_THROW(api::ParseSearchFilters(TryParseJson(R"({"filters":{"to":"0000-12-31"}})")),
               RequestValueError);
}

// What cannot be used is left out, and if nothing remains there are no filters at all, rather than
// an empty set of them.
TEST(SearchFilters, ParsedLeniently) {
  SetLocalTimeZone("Asia/Shanghai");
  auto parse = [](const char* text) { return api::ParseSearchFilters(TryParseJson(text)); };
  EXPECT_FALSE(parse(R"({"query":"x"})"));
  EXPECT_FALSE(parse(R"({"filters":"today"})"));
  // Not one member survives: blank texts, a date that cannot be read, the number 1 where true is
  // expected, and an unknown name.
  EXPECT_FALSE(parse(
      R"({"filters":{"tag":"  ","content_type":"","from":"not a date","todo_only":1,"x":1}})"));
  EXPECT_FALSE(parse(R"([1])"));

  // Text is trimmed, and "TRUE" as text in any case counts as true. The number given for
  // source_type is dropped without spoiling the members beside it.
  auto f = parse(
      R"({"filters":{"tag":" work ","todo_only":" TRUE ","from":"2024-05-01","source_type":7}})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Tag, "work");
  EXPECT_TRUE(f->TodoOnly);
  EXPECT_FALSE(f->SourceType);
  ASSERT_TRUE(f->From);
  EXPECT_EQ(FormatIsoUtc(*f->From),
            "2024-04-30T16:00:00.000000Z");  // local midnight, 8 hours ahead

  auto g =
      parse(R"({"filters":{"to":"2024-05-01T09:00:00Z","project_id":"garden","todo_only":true}})");
  ASSERT_TRUE(g);
  // The "Z" fixes the zone, so the local one is not applied and the time comes through unchanged.
  EXPECT_EQ(FormatIsoUtc(*g->To), "2024-05-01T09:00:00.000000Z");
  EXPECT_EQ(g->ProjectId, "garden");
  EXPECT_TRUE(g->TodoOnly);
  SetLocalTimeZone("UTC");
}

TEST(SearchReferences, ScoresAndFallbackToSources) {
  auto item = [](const char* id) {
    Item i;
    i.Id = id;
    i.Title = id;
    return i;
  };
  // References is not set at first, so the references are made from the sources: one for each,
  // with score 0 and no matched chunks.
  SearchService::Result result;
  result.Sources = {item("a"), item("b"), item("c")};
  Json plain = api::ReferencesOf(result);
  ASSERT_EQ(plain.size(), 3u);
  for (const Json& r : plain) {
    EXPECT_EQ(r["score"], 0.0);
    EXPECT_TRUE(r["matched_chunks"].empty());
  }

  // Has a chunk id but no matched text, and the item has no content to quote, so its chunk is
  // listed with an empty text. 0.123456 rounds to 0.1235.
  SearchService::Reference chunked{
      item("a"), std::string("a#0"), 2, std::nullopt, 0.123456, SearchService::kMatchedByMeaning};
  // Times 10000 this is 1234.5 and the next one is 1235.5. Rounding halves up would give 1235 and
  // 1236, so this one shows that halves go to the even digit. Without a chunk id neither lists a
  // matched chunk.
  SearchService::Reference half_down{item("b"),    std::nullopt, 0,
                                     std::nullopt, 0.12345,      SearchService::kMatchedByWords};
  SearchService::Reference half_up{item("b"),    std::nullopt, 0,
                                   std::nullopt, 0.12355,      SearchService::kMatchedByWords};
  // Once References is set it is used in place of the sources.
  result.References = std::vector<SearchService::Reference>{chunked, half_down, half_up};
  Json refs = api::ReferencesOf(result);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0]["score"], 0.1235);
  EXPECT_EQ(DumpJson(refs[0]["matched_chunks"]),
            R"([{"chunk_id":"a#0","chunk_index":2,"text":""}])");
  EXPECT_EQ(refs[1]["score"], 0.1234);  // halves go to the even neighbour
  EXPECT_EQ(refs[2]["score"], 0.1236);
  EXPECT_TRUE(refs[1]["matched_chunks"].empty());
}

// A reference quotes what the user wrote: the matched passage when it is a piece of the note,
// else the note from its start, never the search's own text (title twice, summary, tags, to-do).
TEST(SearchReferences, QuoteTheNotesOwnText) {
  // All the text fields are filled, so that the text made for the search differs from the content,
  // and a quote taken from the wrong one is noticed.
  Item note;
  note.Id = "n";
  note.Title = "Compost";
  note.Summary = "Compost for the tomato beds.";
  note.Content = "Buy compost for the tomato beds. Ask about https://example.org/very/long/path.";
  note.Tags = {"garden"};
  note.Todo = "buy compost";
  // A note without content falls back to its summary.
  Item picture = note;
  picture.Content = "";
  // 441 characters, well over the 300 a quote may have, so the quote has to be cut.
  Item long_note = note;
  long_note.Content = std::string(40, 'x') + " " + std::string(400, 'y');
  struct Case {
    // Refers to the items above instead of copying them; they live as long as the table does.
    const Item& item;
    std::optional<std::string> matched;
    std::string quote;
  } cases[] = {
      {note, note.SearchText(), note.Content},
      {note, std::string(" Ask about https://example.org/very/long/path. "),
       "Ask about https://example.org/very/long/path."},
      {note, std::nullopt, note.Content},
      {picture, picture.SearchText(), "Compost for the tomato beds."},
      {long_note, long_note.SearchText(), CutAtWord(long_note.Content, 300)},
  };
  for (const auto& c : cases) {
    SearchService::Result result;
    // The chunk id is needed for a matched chunk to be listed at all, and the quote is read from
    // there.
    result.References = std::vector<SearchService::Reference>{
        {c.item, std::string("n:0"), 0, c.matched, 0.5, SearchService::kMatchedByMeaning}};
    Json refs = api::ReferencesOf(result);
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0]["matched_chunks"][0]["text"], c.quote) << c.matched.value_or("(none)");
  }
}

// Keeps export and merge in a suite apart from the search; the helpers are those of the API
// fixture.
class ExportMergeTest : public ApiTest {};

TEST_F(ExportMergeTest, ExportEverything) {
  Json empty = Get("/api/export").json();
  EXPECT_EQ(empty["count"], 0);
  EXPECT_TRUE(empty["items"].empty());
  std::string exported_at = empty.value("exported_at", "");
  // The length of a UTC time with milliseconds, such as 2024-05-01T08:01:00.000Z.
  EXPECT_EQ(exported_at.size(), 24u);
  EXPECT_EQ(exported_at.back(), 'Z');

  std::string a = CaptureText("first note");
  std::string b = CaptureText("second note");
  Json all = Get("/api/export").json();
  EXPECT_EQ(all["count"], 2);
  ASSERT_EQ(all["items"].size(), 2u);
  // A set, because the order of the export is not part of this test.
  std::set<std::string> ids{all["items"][0].value("id", ""), all["items"][1].value("id", "")};
  EXPECT_EQ(ids, (std::set<std::string>{a, b}));
  EXPECT_TRUE(all["items"][0].contains("file_url"));
}

TEST_F(ExportMergeTest, MergeTwoToFive) {
  std::vector<std::string> ids;
  // Six notes are one more than a merge takes, which makes the refusal of too many possible with
  // real ids.
  for (int i = 0; i < 6; ++i)
    ids.push_back(CaptureText("note number " + std::to_string(i) + " about the garden"));
  std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(24, '\x01');
  ApiReply photo = Capture(CaptureBody("garden photo", std::make_pair(std::string("p.png"), png)));
  ASSERT_EQ(photo.status, 202);
  const std::string photo_id = photo.json().value("id", "");
  // The photo has to be fully processed before the merges, so that no background write mixes with
  // the counts below.
  ASSERT_TRUE(WaitForBackground());
  // Builds the request body and keeps blank ids in it, as the route has to deal with them.
  auto list = [&](std::initializer_list<std::string> v) {
    Json a = Json::array();
    for (const auto& s : v) a.push_back(s);
    return DumpJson(Json{{"ids", a}});
  };

  // Blank ids are dropped before counting, so one id with two blanks is one record. The same id
  // twice passes the count of 2 and is refused by the merge itself, as is an unknown id. A record
  // with a file gets a message of its own, and a number among the ids ends in 500.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "Invalid JSON body."},
      {"{}", 400, "Give the ids of the records to merge."},
      {R"({"ids":"a,b"})", 400, "Give the ids of the records to merge."},
      {list({ids[0]}), 400, "Select 2 to 5 records to merge."},
      {list({ids[0], "", "  "}), 400, "Select 2 to 5 records to merge."},
      {list({ids[0], ids[1], ids[2], ids[3], ids[4], ids[5]}), 400,
       "Select 2 to 5 records to merge."},
      {list({ids[0], ids[0]}), 400, "The records could not be merged."},
      {list({ids[0], "missing"}), 400, "The records could not be merged."},
      {list({ids[0], photo_id}), 400, MemoryService::kMergeFileRefusal},
      {R"({"ids":["a",7]})", 500, "Internal server error."},
  };
  for (const auto& c : cases) {
    ApiReply reply = PostJson("/api/merge", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << ": " << reply.body;
    EXPECT_EQ(reply.json().value("error", ""), c.error) << c.body;
  }
  // Six notes and the photo.
  EXPECT_EQ(Get("/api/records").json()["total"], 7);  // refusals changed nothing
  Json kept_photo = Get("/api/records/" + photo_id).json();
  const std::string stored_name = kept_photo.value("stored_name", "");
  // The refused merge left the photo's file in place, not just its record.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(memory_->UploadsDir()) / stored_name));

  // The blank third id is ignored, so this merges two records.
  ApiReply merged = PostJson("/api/merge", list({ids[0], ids[1], ""}));
  ASSERT_EQ(merged.status, 200) << merged.body;
  Json record = merged.json();
  EXPECT_FALSE(record.value("id", "").empty());
  // The result is a new record and not the first one extended; both originals are gone afterwards.
  EXPECT_NE(record["id"], ids[0]);
  EXPECT_NE(record.value("content", "").find("note number 0"), std::string::npos);
  EXPECT_EQ(Get("/api/records/" + ids[0]).status, 404);
  EXPECT_EQ(Get("/api/records/" + ids[1]).status, 404);
  EXPECT_EQ(Get("/api/records/" + record.value("id", "")).status, 200);

  // A merged record can be merged again, here as the fifth of the largest number allowed.
  ApiReply five =
      PostJson("/api/merge", list({ids[2], ids[3], ids[4], ids[5], record.value("id", "")}));
  ASSERT_EQ(five.status, 200) << five.body;
  ASSERT_TRUE(WaitForBackground());
  // From 7 records the first merge made 6 by turning two into one, and the second made 2 by
  // turning five into one.
  EXPECT_EQ(Get("/api/records").json()["total"], 2);  // the merged record and the photo
}

}  // namespace
}  // namespace engram::testing
