/*
 * Runs the search service against a real database, vector store and AI client, with only the AI
 * server and the clock replaced by doubles. A question passes through several retrieval legs (full
 * text or substring, vectors, structured filters, relations), whose lists are fused into one
 * ranking; that ranking supplies the sources and the context of an answer or a chat. Tests usually
 * call LoadFixture, then Make, and read either the raw retrieval, the finished result or the
 * requests the fake server received. The cache tests compare result pointers, so equality there
 * means the same stored object.
 */
#include "search/search_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "ai/ai_service.h"
#include "doubles/fake_ai_server.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "storage/db.h"
#include "storage/item_repository.h"
#include "storage/relation_repository.h"
#include "support/temp_dir.h"
#include "support/time_zones.h"
#include "util/json.h"
#include "vectors/vector_store.h"

namespace engram {
namespace {

using namespace std::chrono_literals;
using testing::FakeAiServer;
using testing::UtcAt;

// The vectors are saved under this name and the services from Make look them up under it; if the
// two differed, the vector leg would read another workspace.
constexpr const char* kWorkspace = "search-test";
// The item and relation repositories have to be scoped to the same user, as a search in another
// user's scope sees none of these records.
constexpr const char* kUser = "user-1";

// Wednesday 15 May 2024, 12:00 in Berlin (10:00 UTC, summer time).
Instant FixedNow() { return UtcAt(2024, 5, 15, 10, 0); }

// The records every test starts from. Records that are not embedded can only be reached by
// full text, substring, filters or relations.
struct FixtureRecord {
  const char* id;
  const char* title;
  const char* content;
  Instant created;
  // False means that LoadFixture stores the record but writes no chunks for it, which is the case
  // for fts and timber.
  bool embedded;
};

// Built once and shared by reference. Its size matters: the chat tests rely on ten records, enough
// to overfill the ordinary context of eight while still fitting the widened one.
const std::vector<FixtureRecord>& Fixture() {
  static const std::vector<FixtureRecord> records = {
      {"fts", "Boiler service",
       "The plumber checked the boiler pressure valve and replaced a seal.",
       UtcAt(2024, 2, 3, 9, 0), false},
      {"cjk", "周末计划", "周六去爬山，周日看电影。", UtcAt(2024, 3, 5, 9, 0), true},
      // 00:30 on 15 May in Berlin, still 14 May in UTC.
      {"today", "Morning run", "Ran five kilometres along the river.", UtcAt(2024, 5, 14, 22, 30),
       true},
      // 23:30 on 14 May in Berlin: this week, but not today.
      {"late", "Late movie", "Watched a film until midnight.", UtcAt(2024, 5, 14, 21, 30), true},
      {"week", "Team lunch", "Lunch with the design team at the noodle bar.",
       UtcAt(2024, 5, 13, 9, 0), true},
      {"lastmonth", "Tax return", "Filed the tax return and paid the balance.",
       UtcAt(2024, 4, 10, 9, 0), true},
      {"shed", "Garden shed project", "Plans for the garden shed: foundation first, then walls.",
       UtcAt(2024, 3, 20, 9, 0), true},
      {"timber", "Timber order", "Ordered twenty planks from the lumber yard.",
       UtcAt(2024, 3, 21, 9, 0), false},
      {"party", "Garden party", "Invite the neighbours to a garden party in June.",
       UtcAt(2024, 3, 25, 9, 0), true},
      {"dentist", "Dentist appointment", "Appointment with Dr. Weber moved to Friday morning.",
       UtcAt(2024, 1, 15, 9, 0), true},
  };
  return records;
}

// Keeps the order of the items, so a comparison with a vector checks the ranking as well as the
// membership; IdSet is for the cases where order does not count.
std::vector<std::string> Ids(const std::vector<Item>& items) {
  std::vector<std::string> ids;
  for (const auto& i : items) ids.push_back(i.Id);
  return ids;
}

std::set<std::string> IdSet(const std::vector<std::string>& ids) {
  return {ids.begin(), ids.end()};
}

bool Contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

class SearchServiceTest : public ::testing::Test {
 protected:
  // The order matters: process-wide state left by an earlier test is cleared first, the database
  // is opened in this test's own directory, and the settings point at the fake server before the
  // AI client is built from them.
  void SetUp() override {
    App::ResetForTesting();
    Db::ResetForTesting();
    SetLocalTimeZone("Europe/Berlin");
    // The provider is static and would outlive the test that set it, so it is cleared here.
    AiService::SetProxyTokenProvider(nullptr);
    Db::Initialize(dir_.str());
    config_->Update([&](Settings& s) {
      s.AiUseProxy = false;
      s.ApiKey = "sk-test";
      s.BaseUrl = server_.Origin();
      s.Model = "chat-model";
      s.EmbeddingModel = "embed-model";
    });
    AiServiceTimings timings;
    timings.chat_timeout = 5s;
    timings.embed_attempt_timeout = 5s;
    // A tiny pause between embedding attempts keeps the tests with a failing server quick.
    timings.embed_retry_pause = 1ms;
    ai_ = std::make_shared<AiService>(config_, timings);
    vectors_ = std::make_shared<VectorStore>(dir_.str());
    repo_->SetScopeUserId(kUser);
  }

  // Runs before the members are destroyed, so the registry and the database are reset while the
  // temporary directory still exists.
  void TearDown() override {
    App::ResetForTesting();
    Db::ResetForTesting();
  }

  // Stores the records and writes the vectors the fake server would give their chunks in one
  // save, as vectorizing them one by one would leave them.
  void LoadFixture() {
    VectorStore::StoreFile store;
    for (const auto& r : Fixture()) {
      Item item;
      item.Id = r.id;
      item.Title = r.title;
      item.Content = r.content;
      item.CreatedAt = r.created;
      item.UpdatedAt = r.created;
      repo_->Insert(item);
      // The record is already inserted at this point, so skipping here leaves it searchable by
      // everything except vectors.
      if (!r.embedded) continue;
      auto& chunks = store.Items[item.Id];
      for (const auto& text : VectorStore::SplitIntoChunks(item.SearchText())) {
        VectorStore::ChunkEntry e;
        // The number of chunks stored so far is the next index: the first chunk gets 0, the second
        // 1. The same number ends the chunk id, which a later test checks for the dentist record.
        e.ChunkIndex = static_cast<std::int32_t>(chunks.size());
        e.ChunkId = item.Id + VectorStore::kIdSeparator + std::to_string(e.ChunkIndex);
        e.Text = text;
        e.Vector = FakeAiServer::EmbedText(text, server_.Dimension());
        e.EmbeddingModel = ai_->EmbeddingModelName();
        e.EmbeddingVersion = 1;
        chunks.push_back(std::move(e));
      }
    }
    vectors_->SaveAsync(kWorkspace, store, std::nullopt);
    RelationRepository relations;
    relations.SetScopeUserId(kUser);
    // This link is the only way from the shed to the unembedded timber record. A failing ASSERT
    // leaves only this helper, not the test that called it.
    ASSERT_TRUE(relations.Add("shed", "timber", RelationTypes::kRelated).has_value());
    // Tests count requests from here on, so nothing recorded during the set-up may remain.
    server_.ClearRequests();
  }

  // Each call gives a service with an empty cache of its own, while records, vectors, settings and
  // clock are shared with the test. A change made through repo_ or config_ therefore reaches a
  // service that already exists.
  std::shared_ptr<SearchService> Make(std::chrono::milliseconds lifetime = 15s) {
    SearchServiceOptions options;
    options.clock = clock_;
    options.cache_lifetime = lifetime;
    options.workspace_id = [] { return std::string(kWorkspace); };
    options.config = config_;
    return std::make_shared<SearchService>(repo_, vectors_, ai_, options);
  }

  // The settings object is shared with ai_ and with the services from Make, so the switch also
  // works between two asks of the same service.
  void TurnAiOff() {
    config_->Update([](Settings& s) { s.ApiKey = ""; });
  }
  void TurnAiOn() {
    config_->Update([](Settings& s) { s.ApiKey = "sk-test"; });
  }

  // The (role, content) pairs of the n-th chat request.
  std::vector<ChatMessage> SentMessages(std::size_t n = 0) {
    auto reqs = server_.ChatRequests();
    EXPECT_GT(reqs.size(), n);
    std::vector<ChatMessage> out;
    // EXPECT_GT above reports a missing request but lets the function go on, so this return is
    // what keeps the index in range.
    if (reqs.size() <= n) return out;
    auto body = TryParseJson(reqs[n].body);
    EXPECT_TRUE(body.has_value());
    for (const auto& m : (*body)["messages"]) {
      out.push_back({m["role"].get<std::string>(), m["content"].get<std::string>()});
    }
    return out;
  }

  // Declared first and hence destroyed last: the directory outlives the store and the repository,
  // just as the server below outlives the client that talks to it.
  testing::TempDir dir_;
  FakeAiServer server_{"/v1", 256};
  std::shared_ptr<AppConfig> config_ = std::make_shared<AppConfig>();
  std::shared_ptr<AiService> ai_;
  std::shared_ptr<VectorStore> vectors_;
  std::shared_ptr<ItemRepository> repo_ = std::make_shared<ItemRepository>();
  // Time moves only when a test advances it, which makes both the meaning of "today" and the
  // expiry of cached answers exact.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(FixedNow());
};

// ---- Each retrieval leg, and the fusion ----------------------------------------------------

TEST_F(SearchServiceTest, FullTextAloneFindsAnUnembeddedRecord) {
  LoadFixture();
  auto service = Make();
  auto r =
      service->RetrieveAsync("boiler pressure valve", 5, CancellationToken::None(), std::nullopt);
  EXPECT_EQ(r.TextIds, std::vector<std::string>{"fts"});
  // The flag tells which kind of text search supplied TextIds. Here full text had a match, so the
  // substring search did not stand in for it.
  EXPECT_FALSE(r.Substring);
  EXPECT_FALSE(Contains(r.VectorIds, "fts"));
  EXPECT_TRUE(r.StructuredIds.empty());
  EXPECT_TRUE(r.RelatedIds.empty());
  ASSERT_FALSE(r.Ranked.empty());
  EXPECT_EQ(r.Ranked.front().Id, "fts");
  EXPECT_TRUE(r.Confident);  // top record is the first full-text match

  auto result = service->AskAsync("boiler pressure valve", 5);
  ASSERT_TRUE(result->References.has_value());
  auto ref = std::find_if(result->References->begin(), result->References->end(),
                          [](const auto& ref) { return ref.Item.Id == "fts"; });
  ASSERT_NE(ref, result->References->end());
  EXPECT_FALSE(ref->ChunkId.has_value());  // no vector hit behind it
  // With no chunk behind the reference there is no similarity to report, so the score stays at
  // zero even for the best-ranked record.
  EXPECT_EQ(ref->Score, 0.0);
}

TEST_F(SearchServiceTest, SubstringFindsTwoCharacterCjkTermsThatFullTextCannot) {
  LoadFixture();
  auto service = Make();
  auto r = service->RetrieveAsync("爬山", 5, CancellationToken::None(), std::nullopt);
  EXPECT_TRUE(r.Substring);
  EXPECT_EQ(r.TextIds, std::vector<std::string>{"cjk"});
  ASSERT_FALSE(r.Ranked.empty());
  EXPECT_EQ(r.Ranked.front().Id, "cjk");
  // The vector leg is not what finds it.
  if (r.BestChunks.count("cjk")) {
    // A hit below 0.15 is too weak to keep a record by itself, so first place must come from the
    // substring match.
    EXPECT_LT(r.BestChunks.at("cjk").Score, 0.15);
  }
}

TEST_F(SearchServiceTest, TimeWordsBecomeStructuredFiltersInTheLocalZone) {
  LoadFixture();
  auto service = Make();
  struct Case {
    const char* question;
    std::set<std::string> expected;
  };
  // In Berlin, today starts at 22:00 UTC on 14 May. The run at 22:30 UTC is inside and the film at
  // 21:30 UTC is not, though both fall in the week that began on Monday 13 May.
  const Case cases[] = {
      {"What did I write today?", {"today"}},
      {"notes from this week", {"today", "late", "week"}},
      {"what happened last month", {"lastmonth"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    auto r = service->RetrieveAsync(c.question, 10, CancellationToken::None(), std::nullopt);
    EXPECT_EQ(r.Kind, QueryKind::kTime);
    EXPECT_FALSE(r.Filters.IsEmpty());
    EXPECT_EQ(IdSet(r.StructuredIds), c.expected);
    EXPECT_TRUE(r.TextIds.empty());
    // With filters only records of the structured list can be kept, whatever the vectors say.
    EXPECT_EQ(IdSet(Ids(r.Ranked)), c.expected);
  }
}

TEST_F(SearchServiceTest, GivenFiltersReplaceTheOnesTheQuestionImplies) {
  LoadFixture();
  auto service = Make();
  SearchFilters given;
  given.From = UtcAt(2024, 3, 19, 0, 0);
  given.To = UtcAt(2024, 3, 22, 0, 0);
  // Given filters narrow what the question finds: the garden party lies outside them, and
  // the timber order inside them does not match the question.
  auto r = service->RetrieveAsync("garden today", 10, CancellationToken::None(), given);
  // The word "today" still decides the kind, but its date range gives way to the given one.
  EXPECT_EQ(r.Kind, QueryKind::kTime);
  EXPECT_EQ(r.Filters, given);
  // Given filters only restrict the other legs and do not list records themselves. If they did,
  // the timber order of 21 March would get into the ranking by its date alone.
  EXPECT_TRUE(r.StructuredIds.empty());
  EXPECT_EQ(IdSet(Ids(r.Ranked)), std::set<std::string>{"shed"});

  // Empty given filters count as none: the question's own range applies.
  r = service->RetrieveAsync("What did I write today?", 10, CancellationToken::None(),
                             SearchFilters{});
  EXPECT_EQ(IdSet(Ids(r.Ranked)), std::set<std::string>{"today"});
}

// A filter applies inside each leg, before the leg takes its best few: records that match
// the question better, but not the filter, never push the one that passes it out.
TEST_F(SearchServiceTest, FiltersApplyInsideEachLegBeforeItsCap) {
  VectorStore::StoreFile store;
  // Inserts the record and prepares its chunks in the shared store, as LoadFixture does, but with
  // tags. The vectors become searchable only with the single SaveAsync after all the calls.
  auto add = [&](const std::string& id, const std::string& title, const std::string& content,
                 std::vector<std::string> tags) {
    Item item;
    item.Id = id;
    item.Title = title;
    item.Content = content;
    item.Tags = std::move(tags);
    item.CreatedAt = item.UpdatedAt = FixedNow();
    repo_->Insert(item);
    auto& chunks = store.Items[id];
    for (const auto& text : VectorStore::SplitIntoChunks(item.SearchText())) {
      VectorStore::ChunkEntry e;
      e.ChunkIndex = static_cast<std::int32_t>(chunks.size());
      e.ChunkId = id + VectorStore::kIdSeparator + std::to_string(e.ChunkIndex);
      e.Text = text;
      e.Vector = FakeAiServer::EmbedText(text, server_.Dimension());
      e.EmbeddingModel = ai_->EmbeddingModelName();
      e.EmbeddingVersion = 1;
      chunks.push_back(std::move(e));
    }
  };
  // Title and content both equal the question, so any of these hundred outranks the target, and
  // together they far exceed the five results asked for.
  for (int i = 0; i < 100; ++i)
    add("near" + std::to_string(i), "garden shed", "garden shed", {"other"});
  add("target", "Shed walls", "Walls first, then the roof of the shed.", {"build"});
  vectors_->SaveAsync(kWorkspace, store, std::nullopt);

  auto service = Make();
  SearchFilters build;
  // The record carries the tag in lower case, so this also shows that tags are matched without
  // regard to case.
  build.Tag = "BUILD";
  auto r = service->RetrieveAsync("garden shed", 5, CancellationToken::None(), build);
  // The words leg finds it by "shed", the one record that passes.
  EXPECT_EQ(r.TextIds, std::vector<std::string>{"target"});
  EXPECT_EQ(r.VectorIds, std::vector<std::string>{"target"});
  EXPECT_EQ(Ids(r.Ranked), std::vector<std::string>{"target"});
  // Unfiltered, the hundred closer records fill the vector leg.
  r = service->RetrieveAsync("garden shed", 5, CancellationToken::None(), std::nullopt);
  EXPECT_FALSE(Contains(r.VectorIds, "target"));
}

TEST_F(SearchServiceTest, RelationQuestionsReachLinkedRecords) {
  LoadFixture();
  auto service = Make();
  auto r = service->RetrieveAsync("What is related to the garden shed?", 10,
                                  CancellationToken::None(), std::nullopt);
  EXPECT_EQ(r.Kind, QueryKind::kRelation);
  // The retrieval first finds the shed and then follows its stored link. The checks below rule out
  // that the timber order came in through the vector or the text leg.
  EXPECT_EQ(r.RelatedIds, std::vector<std::string>{"timber"});
  EXPECT_FALSE(Contains(r.VectorIds, "timber"));
  EXPECT_FALSE(Contains(r.TextIds, "timber"));
  EXPECT_TRUE(Contains(Ids(r.Ranked), "timber"));

  // Other kinds read no relations.
  r = service->RetrieveAsync("garden shed", 10, CancellationToken::None(), std::nullopt);
  EXPECT_TRUE(r.RelatedIds.empty());
  EXPECT_FALSE(Contains(Ids(r.Ranked), "timber"));
}

TEST_F(SearchServiceTest, VectorLegFindsWordsThatAreNotAPhraseInTheText) {
  LoadFixture();
  auto service = Make();
  auto r = service->RetrieveAsync("Friday dentist", 5, CancellationToken::None(), std::nullopt);
  // Not a phrase of the text; its words are.
  EXPECT_EQ(r.TextIds, std::vector<std::string>{"dentist"});
  ASSERT_FALSE(r.VectorIds.empty());
  EXPECT_EQ(r.VectorIds.front(), "dentist");
  ASSERT_FALSE(r.Ranked.empty());
  EXPECT_EQ(r.Ranked.front().Id, "dentist");

  auto result = service->AskAsync("Friday dentist", 1);
  // With a limit of one, the single source and the first reference must be the same record, so the
  // chunk details below surely belong to the dentist.
  ASSERT_EQ(result->Sources.size(), 1u);
  ASSERT_TRUE(result->References.has_value());
  const auto& ref = result->References->front();
  EXPECT_EQ(ref.Item.Id, "dentist");
  // Record id, separator, then the chunk's index, exactly as LoadFixture composed it for the first
  // and only chunk.
  EXPECT_EQ(ref.ChunkId, "dentist" + std::string(1, VectorStore::kIdSeparator) + "0");
  EXPECT_EQ(ref.ChunkIndex, 0);
  ASSERT_TRUE(ref.MatchedText.has_value());
  EXPECT_NE(ref.MatchedText->find("Friday"), std::string::npos);
  EXPECT_GE(ref.Score, 0.15);
}

TEST_F(SearchServiceTest, FusionPutsRecordsFoundByTwoLegsFirst) {
  LoadFixture();
  auto service = Make();
  auto r = service->RetrieveAsync("garden shed", 5, CancellationToken::None(), std::nullopt);
  // The shed is found by text and by vector and collects a share from both lists; the party has
  // its vector rank only and so comes second.
  EXPECT_EQ(r.TextIds.front(), "shed");
  EXPECT_TRUE(Contains(r.VectorIds, "party"));
  EXPECT_FALSE(Contains(r.TextIds, "party"));
  ASSERT_GE(r.Ranked.size(), 2u);
  EXPECT_EQ(r.Ranked[0].Id, "shed");
  EXPECT_EQ(r.Ranked[1].Id, "party");
  EXPECT_TRUE(r.Confident);
  // Records whose only tie to the question is a weak vector hit are dropped.
  for (const auto& item : r.Ranked) {
    // The shed may stay because of its text match, so the bar does not apply to it. Every other
    // record must have a best chunk, or at() would throw and fail the test.
    if (item.Id == "shed") continue;
    EXPECT_GE(r.BestChunks.at(item.Id).Score, 0.15) << item.Id;
  }
}

TEST_F(SearchServiceTest, WeakVectorHitsAreDroppedAndStrongOnesMakeTheAnswerConfident) {
  // Vectors made to lie at a chosen cosine from the question's own vector.
  const std::string question = "zebra crossing";
  const auto q = FakeAiServer::EmbedText(question, server_.Dimension());
  // A position where the question's vector is exactly zero. A value placed there lengthens a
  // chunk's vector without changing its dot product with the question.
  const auto zero = std::find(q.begin(), q.end(), 0.0f) - q.begin();
  ASSERT_LT(zero, static_cast<long>(q.size()));
  struct Case {
    const char* id;
    double cosine;
  };
  const Case cases[] = {{"s36", 0.36}, {"s34", 0.34}, {"s16", 0.16}, {"s14", 0.14}};
  VectorStore::StoreFile store;
  for (const auto& c : cases) {
    Item item;
    item.Id = c.id;
    item.Title = c.id;
    item.Content = "unrelated words";
    item.CreatedAt = item.UpdatedAt = FixedNow();
    repo_->Insert(item);
    VectorStore::ChunkEntry e;
    e.ChunkId = std::string(c.id) + VectorStore::kIdSeparator + "0";
    e.Text =
        VectorStore::SplitIntoChunks(item.SearchText()).front();  // the record as it was embedded
    for (float x : q) e.Vector.push_back(static_cast<float>(c.cosine) * x);
    // With a question vector of length 1, this brings the chunk back to length 1 as well, so the
    // cosine is the chosen one: for 0.36 the value is the root of 1 - 0.1296, about 0.933.
    e.Vector[static_cast<std::size_t>(zero)] =
        static_cast<float>(std::sqrt(1 - c.cosine * c.cosine));
    e.EmbeddingModel = ai_->EmbeddingModelName();
    e.EmbeddingVersion = 1;
    // The text stored in the chunk has to be what the record yields now, since chunks that no
    // longer fit their record are ignored and the test would then find nothing.
    store.Items[c.id].push_back(e);
  }
  vectors_->SaveAsync(kWorkspace, store, std::nullopt);

  auto service = Make();
  auto r = service->RetrieveAsync(question, 5, CancellationToken::None(), std::nullopt);
  EXPECT_EQ(r.VectorIds, (std::vector<std::string>{"s36", "s34", "s16", "s14"}));
  // The vector leg itself returns all four; the cut comes after it, at 0.15, and so keeps 0.16 and
  // drops 0.14.
  EXPECT_EQ(Ids(r.Ranked), (std::vector<std::string>{"s36", "s34", "s16"}));
  EXPECT_TRUE(r.Confident);

  // This leaves 0.34 as the best score, just under the 0.35 that makes an answer confident without
  // a text match.
  vectors_->DeleteAsync(kWorkspace, "s36");
  r = service->RetrieveAsync(question, 5, CancellationToken::None(), std::nullopt);
  EXPECT_EQ(Ids(r.Ranked), (std::vector<std::string>{"s34", "s16"}));
  EXPECT_FALSE(r.Confident);  // below 0.35 and no text match
}

// A record edited after it was embedded keeps its old chunks until new ones are stored (late,
// or never when the embedding fails): its old text is neither matched nor shown nor sent.
TEST_F(SearchServiceTest, ChunksOfTheTextBeforeAnEditAreNotUsed) {
  LoadFixture();
  server_.SetDefaultChat(FakeAiServer::Chat("answer"));
  auto service = Make();
  auto before = service->AskAsync("Weber Friday", 5);
  ASSERT_TRUE(Contains(Ids(before->Sources), "dentist"));  // found by its vector alone

  // Only the repository changes. The vector store still holds the chunk made from the old text,
  // which is the state this test is about.
  repo_->UpdateField("dentist", "content",
                     std::string("Appointment cancelled; call the practice."));
  // The loop at the end searches every recorded chat request for the old wording. The ask made
  // before the edit rightly contained it, so its request must go.
  server_.ClearRequests();
  auto stale = service->AskAsync("Weber Friday", 5);
  EXPECT_FALSE(Contains(Ids(stale->Sources), "dentist"));
  auto chat = service->ChatAsync({{"user", "Weber Friday"}});
  EXPECT_FALSE(Contains(Ids(chat.Sources), "dentist"));

  // Found by its current text, it is described by its current text.
  auto current = service->AskAsync("call the practice", 5);
  ASSERT_TRUE(Contains(Ids(current->Sources), "dentist"));
  for (const auto& ref : *current->References) {
    if (ref.Item.Id == "dentist") {
      // The record is found through its text, and its outdated chunk must not be attached to the
      // reference, where its old passage would be shown as the match.
      EXPECT_FALSE(ref.ChunkId.has_value());
    }
  }
  for (const auto& request : server_.ChatRequests()) {
    EXPECT_EQ(request.body.find("moved to Friday"), std::string::npos) << request.body;
  }
  EXPECT_NE(server_.ChatRequests().back().body.find("call the practice"), std::string::npos);
}

TEST_F(SearchServiceTest, CancellationEndsTheAskAndCachesNothing) {
  LoadFixture();
  auto service = Make();
  CancellationSource source;
  // Cancelled before the call, so the exception shows that the ask looks at its token instead of
  // running to an answer; the empty cache shows that no partial result was stored.
  source.Cancel();
  EXPECT_THROW(service->AskAsync("garden shed", 5, source.Token()), OperationCancelled);
  EXPECT_EQ(service->CacheSizeForTesting(), 0u);
  EXPECT_THROW(service->ChatAsync({{"user", "garden shed"}}, std::nullopt, source.Token()),
               OperationCancelled);
}

TEST_F(SearchServiceTest, NothingFoundFallsBackToKeywordsOverReadyRecords) {
  LoadFixture();
  TurnAiOff();  // no vector leg at all
  auto service = Make();
  // No leg finds "plumber seal" as written; its words are in the boiler record.
  auto result = service->AskAsync("seal plumber", 5);
  EXPECT_EQ(Ids(result->Sources), std::vector<std::string>{"fts"});
  EXPECT_EQ(result->Answer, SearchService::kAiOffAnswer);

  result = service->AskAsync("xylophone quartet", 5);
  // The AI is still off here, yet the nothing-found text is expected: the lack of sources decides
  // before the state of the AI does.
  EXPECT_TRUE(result->Sources.empty());
  EXPECT_EQ(result->Answer, SearchService::kNothingFoundAnswer);
}

// ---- Answers ---------------------------------------------------------------------------------

TEST_F(SearchServiceTest, AnswerContextIsNumberedOldestFirstInLocalTime) {
  LoadFixture();
  server_.SetDefaultChat(FakeAiServer::Chat("You ran along the river [1]."));
  auto service = Make();
  auto result = service->AskAsync("notes from this week", 5);
  EXPECT_EQ(result->Answer, "You ran along the river [1].");
  // The ranking chooses the records, but they are handed out by creation time. The context uses
  // the same order, so the number [n] in an answer points to the n-th source.
  EXPECT_EQ(Ids(result->Sources), (std::vector<std::string>{"week", "late", "today"}));
  EXPECT_EQ(result->QueryType, "time");

  auto messages = SentMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Role, "system");
  EXPECT_EQ(messages[1].Role, "user");
  const std::string& user = messages[1].Content;
  EXPECT_NE(user.find("notes from this week"), std::string::npos);
  // Creation times are shown in Berlin time: 09:00 UTC becomes 11:00, and the run at 22:30 UTC on
  // the 14th is dated 00:30 on the 15th.
  const auto first = user.find("[1] 2024-05-13 11:00 | Team lunch\n");
  const auto second = user.find("[2] 2024-05-14 23:30 | Late movie\n");
  const auto third = user.find("[3] 2024-05-15 00:30 | Morning run\n");
  EXPECT_NE(first, std::string::npos) << user;
  EXPECT_NE(second, std::string::npos) << user;
  EXPECT_NE(third, std::string::npos) << user;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST_F(SearchServiceTest, FixedAnswersWhenTheAiIsOffOrFails) {
  LoadFixture();
  auto service = Make();
  // The queued failure serves one chat request. Had the second ask below sent its own request, it
  // would not have returned the identical object.
  server_.EnqueueChat(FakeAiServer::Status(500));
  auto failed = service->AskAsync("garden shed", 5);
  EXPECT_EQ(failed->Answer, SearchService::kAnswerFailedAnswer);
  EXPECT_FALSE(failed->Sources.empty());
  EXPECT_EQ(service->AskAsync("garden shed", 5), failed);  // the failure text is cached too

  TurnAiOff();
  // Clears the stored failure text so that the next ask is worked out with the AI switched off.
  service->InvalidateCache();
  auto off = service->AskAsync("garden shed", 5);
  EXPECT_EQ(off->Answer, SearchService::kAiOffAnswer);
  EXPECT_EQ(off->Sources.front().Id, "shed");
  ASSERT_TRUE(off->References.has_value());
  EXPECT_EQ(off->References->size(), off->Sources.size());
}

TEST_F(SearchServiceTest, BlankQuestionGivesThePromptWithoutSearching) {
  LoadFixture();
  auto service = Make();
  auto result = service->AskAsync("   ", 5);
  EXPECT_EQ(result->Answer, SearchService::kAskPrompt);
  EXPECT_TRUE(result->Sources.empty());
  EXPECT_FALSE(result->References.has_value());
  EXPECT_EQ(result->QueryType, SearchService::kFixedQueryType);
  EXPECT_EQ(service->AskAsync(std::nullopt, 5)->Answer, SearchService::kAskPrompt);
  // A blank or absent question ends before the embedding request, and its fixed reply takes no
  // place in the cache.
  EXPECT_EQ(server_.Requests().size(), 0u);
  EXPECT_EQ(service->CacheSizeForTesting(), 0u);
}

// ---- The result cache ------------------------------------------------------------------------

TEST_F(SearchServiceTest, CacheReturnsTheSameResultWhileFresh) {
  LoadFixture();
  auto service = Make(15s);
  auto first = service->AskAsync("garden shed", 1);
  const auto requests = server_.Requests().size();
  // Compares the shared pointers: equal means the stored object was returned, not merely an equal
  // one.
  EXPECT_EQ(service->AskAsync("garden shed", 1), first);
  EXPECT_EQ(service->AskAsync("  garden shed ", 0), first);  // trimmed; size 0 counts as 1
  EXPECT_EQ(server_.Requests().size(), requests);            // no search, no answer request
  // The size is part of the key, because a result cut to one source cannot answer a request for
  // two.
  EXPECT_NE(service->AskAsync("garden shed", 2), first);

  // The entry is still valid at 14,999 ms and expired at exactly 15,000. The hit in between does
  // not extend its life, which counts from when it was stored.
  clock_->Advance(std::chrono::duration_cast<Ticks>(14999ms));
  EXPECT_EQ(service->AskAsync("garden shed", 1), first);
  clock_->Advance(std::chrono::duration_cast<Ticks>(1ms));
  auto expired = service->AskAsync("garden shed", 1);
  EXPECT_NE(expired, first);
  EXPECT_EQ(*expired, *first);  // same content, computed again

  service->InvalidateCache();
  EXPECT_EQ(service->CacheSizeForTesting(), 0u);
  // Besides showing that the cleared entry is not reused, this ask fills the cache again, so the
  // last check has something to clear.
  EXPECT_NE(service->AskAsync("garden shed", 1), expired);

  // Writes reach the cache through the registry's seam once start-up has registered it.
  App::SetSearch(service, service);
  ASSERT_NE(App::SearchCache(), nullptr);
  App::SearchCache()->InvalidateCache();
  EXPECT_EQ(service->CacheSizeForTesting(), 0u);
}

TEST_F(SearchServiceTest, CacheKeyCoversUserAndFilters) {
  LoadFixture();
  auto service = Make();
  auto plain = service->AskAsync("garden shed", 5);
  SearchFilters tag;
  tag.Tag = "x";
  // A filtered ask must never be served the unfiltered result of the same question, so the filters
  // belong to the key.
  EXPECT_NE(service->AskAsync("garden shed", 5, CancellationToken::None(), tag), plain);
  // The service shares this repository, so the new scope applies to its next ask. Without the user
  // in the key, that ask would return the first user's records.
  repo_->SetScopeUserId("someone-else");
  auto other = service->AskAsync("garden shed", 5);
  EXPECT_NE(other, plain);
  EXPECT_TRUE(other->Sources.empty());  // another user's scope sees none of the records
}

// A user who just changed a record is never shown the answer from before, whichever writer
// made the change.
TEST_F(SearchServiceTest, EveryWriteToRecordsRetiresTheCachedAnswers) {
  LoadFixture();
  auto service = Make();
  RelationRepository relations;
  relations.SetScopeUserId(kUser);
  // Builds what sync would deliver: the stored record with another title and a later update time,
  // so that UpsertSynced takes it over the local version.
  auto newer = [&](const char* id, const char* title) {
    Item item = *repo_->Get(id);
    item.Title = title;
    item.UpdatedAt = Db::UtcNowFloored() + std::chrono::hours(1);  // newer than the edit before it
    return item;
  };
  struct Case {
    const char* what;
    std::function<void()> write;
    // Looks at the answer given after the write. It is empty where the change need not show in the
    // sources and only the retired cache entry counts.
    std::function<void(const SearchService::Result&)> check;
  };
  // The cases run in sequence on the same records, so each starts from what the ones before it
  // left behind.
  const Case cases[] = {
      {"an edit from the page",
       [&] { repo_->UpdateField("shed", "title", std::string("Garden shed roof")); },
       [](const auto& r) {
         auto shed = std::find_if(r.Sources.begin(), r.Sources.end(),
                                  [](const Item& i) { return i.Id == "shed"; });
         // Guards the dereference that follows: a failing ASSERT returns from this lambda, while
         // the loop around it goes on.
         ASSERT_NE(shed, r.Sources.end());
         EXPECT_EQ(shed->Title, "Garden shed roof");
       }},
      {"an edit applied by sync",
       [&] {
         Item synced = newer("shed", "Garden shed walls");
         ASSERT_TRUE(repo_->UpsertSynced(synced));
       },
       [](const auto& r) {
         auto shed = std::find_if(r.Sources.begin(), r.Sources.end(),
                                  [](const Item& i) { return i.Id == "shed"; });
         ASSERT_NE(shed, r.Sources.end());
         EXPECT_EQ(shed->Title, "Garden shed walls");
       }},
      {"a deletion", [&] { ASSERT_TRUE(repo_->Delete("party")); },
       [](const auto& r) { EXPECT_FALSE(Contains(Ids(r.Sources), "party")); }},
      {"a relation added",
       [&] { ASSERT_TRUE(relations.Add("shed", "dentist", RelationTypes::kRelated)); },
       [](const auto&) {}},
      {"a to-do done", [&] { repo_->UpdateField("party", "todo", std::nullopt); },
       [](const auto&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = service->AskAsync("garden shed", 5);
    // Proves that the answer was being served from the cache right before the write; only then
    // does a different object afterwards show that the write retired it.
    ASSERT_EQ(service->AskAsync("garden shed", 5), before);
    c.write();
    auto after = service->AskAsync("garden shed", 5);
    EXPECT_NE(after, before);
    c.check(*after);
    EXPECT_EQ(service->AskAsync("garden shed", 5), after);  // nothing changed since: cached
  }
}

// An ask that overlaps a change answers from what it read, but its result is not kept: the
// next ask reads again.
TEST_F(SearchServiceTest, AnAskOverlappingAChangeIsNotCached) {
  LoadFixture();
  auto service = Make();
  std::promise<void> arrived;
  std::atomic<bool> first{true};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server_.SetChatHandler([&](const auto&, const auto&) -> std::optional<FakeAiServer::Reply> {
    // Only the first request signals and waits. Later ones must pass straight through, since
    // setting the same promise twice throws.
    if (first.exchange(false)) {
      arrived.set_value();
      // Holding the reply stops the ask after it has read its records and before it can store a
      // result, which is the window in which the deletion has to happen.
      released.wait();
    }
    return FakeAiServer::Chat("answer");
  });
  auto during = std::async(std::launch::async, [&] { return service->AskAsync("garden shed", 5); });
  // Waiting for the request to arrive makes the overlap certain without sleeping; the time limit
  // turns a request that never comes into a failure instead of a hang.
  ASSERT_EQ(arrived.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(repo_->Delete("shed"));
  release.set_value();
  auto overlapped = during.get();
  EXPECT_TRUE(Contains(Ids(overlapped->Sources), "shed"));  // read before the deletion

  auto next = service->AskAsync("garden shed", 5);
  // Had the overlapped result been stored, this ask would have returned that same object with the
  // deleted record still in it.
  EXPECT_NE(next, overlapped);
  EXPECT_FALSE(Contains(Ids(next->Sources), "shed"));

  // The same for a clearing of the cache while an ask runs.
  std::promise<void> arrived_again;
  std::promise<void> release_again;
  std::shared_future<void> released_again = release_again.get_future().share();
  server_.SetChatHandler([&](const auto&, const auto&) -> std::optional<FakeAiServer::Reply> {
    arrived_again.set_value();
    released_again.wait();
    return FakeAiServer::Chat("answer");
  });
  auto cleared_during =
      std::async(std::launch::async, [&] { return service->AskAsync("boiler pressure valve", 5); });
  ASSERT_EQ(arrived_again.get_future().wait_for(30s), std::future_status::ready);
  service->InvalidateCache();
  release_again.set_value();
  cleared_during.get();
  // Zero means both that the clearing removed the earlier entries and that the ask finishing after
  // it did not put its own result back.
  EXPECT_EQ(service->CacheSizeForTesting(), 0u);
}

TEST_F(SearchServiceTest, WritingDropsExpiredEntries) {
  // No records are loaded and no AI is used: the fixed answers are cached like others, which is
  // enough to count entries.
  TurnAiOff();
  auto service = Make(1s);
  service->AskAsync("one", 5);
  service->AskAsync("two", 5);
  service->AskAsync("three", 5);
  EXPECT_EQ(service->CacheSizeForTesting(), 3u);
  clock_->Advance(std::chrono::duration_cast<Ticks>(1s));
  // The three old questions are not asked again, so they can only disappear because storing the
  // fourth sweeps out whatever has expired.
  service->AskAsync("four", 5);
  EXPECT_EQ(service->CacheSizeForTesting(), 1u);
}

TEST_F(SearchServiceTest, AsksAndInvalidationsMayInterleave) {
  LoadFixture();
  TurnAiOff();
  auto service = Make();
  // The threads only set this flag, and the check follows the joins, when no thread is still
  // running.
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Two questions and three sizes give six cache keys shared by four threads, so lookups,
        // writes and the sixteen invalidations meet on the same entries.
        auto r = service->AskAsync(t % 2 ? "garden shed" : "boiler pressure valve", 1 + i % 3);
        if (r->Sources.empty()) failed = true;
        if (i % 5 == 0) service->InvalidateCache();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed);
}

// ---- Chat over records -----------------------------------------------------------------------

TEST_F(SearchServiceTest, ChatSendsTheHistoryWithTheRecordsAsContext) {
  LoadFixture();
  server_.SetDefaultChat(FakeAiServer::Chat("On Friday morning."));
  auto service = Make();
  const std::vector<ChatMessage> history = {
      {"user", "Hello"},
      {"assistant", "Hi! How can I help?"},
      {"user", "When is the dentist appointment?"},
  };
  // The second argument is an extra instruction, which is expected to reach the model inside the
  // system message next to the numbered records.
  auto result = service->ChatAsync(history, std::string("Answer in one line."));
  EXPECT_EQ(result.Answer, "On Friday morning.");
  EXPECT_TRUE(result.Confident);
  EXPECT_FALSE(result.References.has_value());
  EXPECT_EQ(result.QueryType, SearchService::kFixedQueryType);
  EXPECT_TRUE(Contains(Ids(result.Sources), "dentist"));
  EXPECT_LE(result.Sources.size(), 8u);
  EXPECT_TRUE(
      std::is_sorted(result.Sources.begin(), result.Sources.end(),
                     [](const Item& a, const Item& b) { return a.CreatedAt < b.CreatedAt; }));

  auto sent = SentMessages();
  // One system message and the three of the history. The records travel in the system message, so
  // the conversation itself is passed on unchanged.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].Role, "system");
  EXPECT_NE(sent[0].Content.find(
                "Dentist appointment\nAppointment with Dr. Weber moved to Friday morning."),
            std::string::npos)
      << sent[0].Content;
  EXPECT_NE(sent[0].Content.find("[1] "), std::string::npos);
  EXPECT_NE(sent[0].Content.find("Answer in one line."), std::string::npos);
  EXPECT_EQ(std::vector<ChatMessage>(sent.begin() + 1, sent.end()), history);
}

// The numbered records in a chat request's system message.
std::size_t ContextLines(const std::string& system) {
  // Counts up from [1] until a number is missing, so the result is the length of the unbroken
  // numbering, and zero when there is no context.
  std::size_t n = 0;
  while (system.find("[" + std::to_string(n + 1) + "] ") != std::string::npos) ++n;
  return n;
}

TEST_F(SearchServiceTest, ChatContextLimitsAndProactiveSwitch) {
  LoadFixture();
  auto service = Make();
  config_->Update([](Settings& s) { s.ProactiveChat = true; });
  // The last message is the assistant's: the user message before it is the question.
  auto result =
      service->ChatAsync({{"user", "What have I noted recently?"}, {"assistant", "Let me look."}});
  // The recent flag widens the context: all ten records fit.
  EXPECT_EQ(ContextLines(SentMessages()[0].Content), Fixture().size());
  auto sent = SentMessages();
  ASSERT_EQ(sent.size(), 3u);
  const auto proactive = sent[0].Content.find("follow up");
  const auto context = sent[0].Content.find("[1] ");
  EXPECT_NE(proactive, std::string::npos);
  // The proactive instruction has to stand before the records in the system message, not after or
  // among them.
  EXPECT_LT(proactive, context);

  // SentMessages reads the first recorded request by default, so the earlier one must be cleared
  // for the second chat to be examined.
  server_.ClearRequests();
  config_->Update([](Settings& s) { s.ProactiveChat = false; });
  result = service->ChatAsync({{"user", "garden shed"}});
  // Without a word such as "recently" the context stops at eight of the ten records, more than
  // match the question.
  EXPECT_EQ(ContextLines(SentMessages()[0].Content), 8u);
  EXPECT_EQ(SentMessages()[0].Content.find("follow up"), std::string::npos);
  // The sources are what matched the message, not the newest records that filled the context.
  EXPECT_TRUE(Contains(Ids(result.Sources), "shed"));
  EXPECT_FALSE(Contains(Ids(result.Sources), "dentist"));
  EXPECT_LT(result.Sources.size(), 8u);
  EXPECT_TRUE(result.Confident);
}

TEST_F(SearchServiceTest, ChatWithoutAiOrQuestionGivesFixedTexts) {
  // Made while the repository is still empty, so the first AI-off chat has no context at all.
  auto service = Make();
  EXPECT_EQ(service->ChatAsync({{"assistant", "Hi"}}).Answer, SearchService::kChatPrompt);
  EXPECT_EQ(service->ChatAsync({{"user", "  "}}).Answer, SearchService::kChatPrompt);

  TurnAiOff();
  auto empty = service->ChatAsync({{"user", "anything new?"}});
  EXPECT_EQ(empty.Answer, SearchService::kChatAiOffNoContext);
  EXPECT_FALSE(empty.Confident);

  TurnAiOn();
  // The same service sees these records, as it shares the repository; only the context has changed
  // between the two AI-off replies.
  LoadFixture();
  TurnAiOff();
  auto with_context = service->ChatAsync({{"user", "dentist appointment"}});
  EXPECT_EQ(with_context.Answer, SearchService::kChatAiOffWithContext);
  EXPECT_TRUE(Contains(Ids(with_context.Sources), "dentist"));
  EXPECT_EQ(server_.ChatCount(), 0u);
}

TEST_F(SearchServiceTest, ChatFailureKeepsTheSources) {
  LoadFixture();
  server_.EnqueueChat(FakeAiServer::Status(503));
  auto service = Make();
  auto result = service->ChatAsync({{"user", "When is the dentist appointment?"}});
  EXPECT_EQ(result.Answer, SearchService::kChatFailedWithContext);
  // The failed request must not cost the user the records that were already found for it.
  EXPECT_FALSE(result.Sources.empty());
}

// A hanging AI: the first ask pays the question's embedding attempts, which put the client in
// its back-off; from then on asks and chats give their fallback answers with the records found
// by text, without one more request.
TEST_F(SearchServiceTest, WhileTheAiBacksOffAsksAndChatsAnswerAtOnceFromTheText) {
  AiServiceTimings timings;
  timings.embed_attempt_timeout = 50ms;
  timings.embed_retry_pause = 1ms;
  // One failure is enough to start the back-off, and its delay of an hour cannot run out during
  // the test.
  timings.backoff.failures_to_back_off = 1;
  timings.backoff.first_delay = 1h;
  // Replaces the client from SetUp. This has to come before Make, which hands the current ai_ to
  // the service.
  ai_ = std::make_shared<AiService>(config_, timings);
  LoadFixture();
  server_.SetDefaultChat(FakeAiServer::Hang());
  server_.SetEmbeddingsFailure(FakeAiServer::Hang());
  auto service = Make();

  auto asked = service->AskAsync("boiler pressure valve", 5);
  EXPECT_EQ(asked->Answer, SearchService::kAnswerFailedAnswer);
  ASSERT_FALSE(asked->Sources.empty());
  EXPECT_EQ(asked->Sources.front().Id, "fts");
  ASSERT_TRUE(ai_->Backoff().BackingOff());
  const std::size_t sent = server_.Requests().size();
  // The embedding comes first, and its failure already starts the back-off, so the answer request
  // is never sent.
  EXPECT_EQ(server_.ChatCount(), 0u);

  // Chat's sources are the records that match the message: without vectors, a text match.
  auto chat = service->ChatAsync({{"user", "boiler pressure valve"}});
  EXPECT_EQ(chat.Answer, SearchService::kChatFailedWithContext);
  EXPECT_FALSE(chat.Sources.empty());
  auto again = service->AskAsync("garden shed", 5);
  EXPECT_EQ(again->Answer, SearchService::kAnswerFailedAnswer);
  // Covers the chat and the second ask together: neither has sent an embedding or a chat request
  // since the count was taken.
  EXPECT_EQ(server_.Requests().size(), sent);
}

// ---- Keyword helpers -------------------------------------------------------------------------

TEST(SearchServiceTerms, LocalTermsAndRelevance) {
  // A run of ideographs has no spaces to split at, so it yields itself and each window of two
  // characters; a single ideograph yields nothing.
  EXPECT_EQ(SearchService::LocalTerms("去爬山"),
            (std::vector<std::string>{"去爬山", "去爬", "爬山"}));
  EXPECT_TRUE(SearchService::LocalTerms("山").empty());
  EXPECT_EQ(SearchService::LocalTerms("garden, shed! a garden"),
            (std::vector<std::string>{"garden", "shed"}));
  // A window needs one ideograph only, so it may end in a blank.
  EXPECT_EQ(SearchService::LocalTerms("周末 plan"),
            (std::vector<std::string>{"周末", "plan", "末 "}));

  Item item;
  item.Title = "Garden Shed";
  item.Content = "Foundation first";
  item.Tags = {"diy"};
  item.Todo = "buy nails";
  // A match in the title counts 4, one in the content, tags or to-do 1. The terms add up, so "diy"
  // and "nails" give 2, and blank or absent terms give nothing.
  EXPECT_EQ(SearchService::Relevance(item, {"garden"}), 4);
  EXPECT_EQ(SearchService::Relevance(item, {"FOUNDATION"}), 1);
  EXPECT_EQ(SearchService::Relevance(item, {"diy", "nails", "", "absent"}), 2);
  // The separator between fields never joins two of them into a match.
  EXPECT_EQ(SearchService::Relevance(item, {"shed foundation"}), 0);
  // Words match where a word begins; short and common words are dropped beside longer ones.
  EXPECT_EQ(SearchService::LocalTerms("water leak in the kitchen"),
            (std::vector<std::string>{"water", "leak", "kitchen"}));
  // With no longer word beside them, the short ones are kept, so the question does not end up
  // without terms.
  EXPECT_EQ(SearchService::LocalTerms("in the"), (std::vector<std::string>{"in", "the"}));
  Item winter;
  winter.Title = "Another winter";
  // "in" occurs inside "winter" and "the" inside "Another", but neither starts a word, so both
  // count nothing; "win" does start one and earns the title's 4.
  EXPECT_EQ(SearchService::Relevance(winter, {"in", "the"}), 0);
  EXPECT_EQ(SearchService::Relevance(winter, {"win"}), 4);
}

}  // namespace
}  // namespace engram
