#include "vectors/vector_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "ai/ai_service.h"
#include "doubles/fake_ai_server.h"
#include "settings/app_config.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/error.h"
#include "util/files.h"
#include "util/text.h"
#include "vectors/block_file.h"
#include "vectors/block_scorer.h"
#include "vectors/snapshot.h"

namespace engram {
namespace {

using namespace std::chrono_literals;
using testing::FakeAiServer;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr const char* kModel = "embed-v";
constexpr const char* kWs = "user-1";

std::string Sentence(std::size_t length, char fill = 'a') {
  return std::string(length - 1, fill) + ".";
}

struct FileStamp {
  ino_t ino;
  std::string content;
  bool operator==(const FileStamp&) const = default;
};
FileStamp Stamp(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_ino, ReadFileBytes(p).value_or("")};
}

TEST(VectorStoreChunks, PackingAndGluing) {
  std::string s100 = Sentence(100), s99 = Sentence(99, 'b'), s150 = Sentence(150);
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> chunks;
  } cases[] = {
      {"empty", "", {}},
      {"white space", " \n\t\u3000", {}},
      {"one long sentence stays whole", Sentence(500), {Sentence(500)}},
      {"three of 150", s150 + " " + s150 + " " + s150, {s150, s150, s150}},
      {"100 and 99 fill exactly 200", s100 + " " + s99, {s100 + " " + s99}},
      {"100 and 100 do not fit", s100 + " " + s100, {s100, s100}},
      {"a short text stays", "abc.", {"abc."}},
      {"a short closing sentence is glued on",
       s100 + " " + s99 + " Hey.",
       {s100 + " " + s99 + " Hey."}},
      {"sentences joined by one space", "One.  Two!\tThree?", {"One. Two! Three?"}},
      {"no end mark", "  just some words  ", {"just some words"}},
      {"decimal point is no end", "Pi is 3.14 today. Yes", {"Pi is 3.14 today. Yes"}},
      {"CJK end marks need no space", "今天下雨。明天晴天！", {"今天下雨。 明天晴天！"}},
      {"a blank line ends a sentence", "line one\nline two\n\nnext", {"line one\nline two next"}},
  };
  for (const auto& c : cases) EXPECT_EQ(VectorStore::SplitIntoChunks(c.text), c.chunks) << c.name;
  EXPECT_EQ(Utf16Length(VectorStore::SplitIntoChunks(s100 + " " + s99 + " Hey.")[0]), 205u);
}

TEST(VectorStoreChunks, LengthsCountUtf16AndNeverSplitACodePoint) {
  // 50 emoji and a full stop: 51 code points but 101 UTF-16 units.
  std::string emoji;
  for (int i = 0; i < 50; ++i) emoji += "😀";
  std::string sentence = emoji + ".";
  auto chunks = VectorStore::SplitIntoChunks(sentence + " " + sentence);
  ASSERT_EQ(chunks.size(), 2u);  // 203 units do not fit in 200
  for (const auto& c : chunks) {
    EXPECT_TRUE(IsValidUtf8(c));
    EXPECT_EQ(c, sentence);
  }
  // The same in code points that count once: one chunk.
  std::string bmp;
  for (int i = 0; i < 50; ++i) bmp += "é";
  EXPECT_EQ(VectorStore::SplitIntoChunks(bmp + ". " + bmp + ".").size(), 1u);
}

TEST(VectorStoreMath, Cosine) {
  EXPECT_DOUBLE_EQ(VectorStore::Cosine({1, 0}, {1, 0}), 1.0 / (1.0 + 1e-9));
  EXPECT_EQ(VectorStore::Cosine({0, 0}, {1, 0}), 0.0);
  EXPECT_EQ(VectorStore::Cosine({1, 0}, {1, 0, 0}), 0.0);
  EXPECT_EQ(VectorStore::Cosine({}, {}), 0.0);
  EXPECT_NEAR(VectorStore::Cosine({1, 1}, {-1, -1}), -1.0, 1e-8);
}

TEST(VectorStoreFormat, SerializeParseRoundTrip) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1, 1);
  VectorStore::StoreFile store;
  VectorStore::ChunkEntry e;
  e.ChunkId = "r\"1:0";
  e.ChunkIndex = 0;
  e.Text = "quote \" backslash \\ newline \n tab \t ünï 😀 \x01";
  for (int i = 0; i < 300; ++i) e.Vector.push_back(dist(rng));
  e.Vector.push_back(1e-30f);
  e.Vector.push_back(-3.4e38f);
  e.EmbeddingModel = kModel;
  e.EmbeddingVersion = 1;
  VectorStore::ChunkEntry bare;  // no id, no model
  store.Items["r\"1"] = {e, std::nullopt, bare};
  store.Items["empty"] = {};
  auto text = VectorStore::Serialize(store);
  auto back = VectorStore::Parse(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Items, store.Items);  // every float reads back bit for bit
  EXPECT_EQ(text.substr(0, 22), R"({"Items":{"empty":[],")");
}

TEST(VectorStoreFormat, ReadingIsTolerantOfExtrasAndStrictOnShape) {
  struct Case {
    const char* name;
    std::string json;
    std::optional<std::size_t> records;  // nothing: not a store
  } cases[] = {
      {"null root", "null", 0},
      {"empty object", "{}", 0},
      {"unknown members",
       R"({"Version":3,"Extra":{"a":[1,{"b":null}]},"Items":{"r":[{"Text":"t","Odd":[1,2],"Vector":[1,2]}]}})",
       1},
      {"missing members get defaults", R"({"Items":{"r":[{}]}})", 1},
      {"null vector is empty", R"({"Items":{"r":[{"Vector":null,"ChunkId":null}]}})", 1},
      {"not json", "{\"Items\":", std::nullopt},
      {"chunk index not an integer", R"({"Items":{"r":[{"ChunkIndex":1.5}]}})", std::nullopt},
      {"text not a string", R"({"Items":{"r":[{"Text":5}]}})", std::nullopt},
      {"vector of strings", R"({"Items":{"r":[{"Vector":["1"]}]}})", std::nullopt},
      {"record not a list", R"({"Items":{"r":{"Text":"x"}}})", std::nullopt},
      {"root an array", "[]", std::nullopt},
      {"member names are case-sensitive", R"({"items":{"r":[]}})", 0},
      {"escaped member names match", R"({"\u0049tems":{"r":[{"\u0054ext":"t"}]}})", 1},
      {"items not an object is ignored", R"({"Items":[1,2]})", 0},
      {"repeated record id: the last wins", R"({"Items":{"r":[{},{}],"r":[{}]}})", 1},
      {"null fields keep their defaults",
       R"({"Items":{"r":[{"ChunkIndex":null,"Text":null,"EmbeddingVersion":null}]}})", 1},
      {"numbers in any JSON form", R"({"Items":{"r":[{"Vector":[1,-0,2.5e-3,1E2,-7]}]}})", 1},
      {"trailing content", R"({"Items":{}} {})", std::nullopt},
      {"trailing content after null", "null x", std::nullopt},
      {"chunk index beyond int32", R"({"Items":{"r":[{"ChunkIndex":2147483648}]}})", std::nullopt},
      {"a number in a chunk list", R"({"Items":{"r":[1]}})", std::nullopt},
      {"null in a vector", R"({"Items":{"r":[{"Vector":[1,null]}]}})", std::nullopt},
      {"null record list", R"({"Items":{"r":null}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = VectorStore::Parse(c.json);
    ASSERT_EQ(parsed.has_value(), c.records.has_value()) << c.name;
    if (parsed) {
      EXPECT_EQ(parsed->Items.size(), *c.records) << c.name;
    }
  }
  EXPECT_EQ(VectorStore::Parse(R"({"Items":{"r":[{},{}],"r":[{}]}})")->Items.at("r").size(), 1u);
  EXPECT_EQ(VectorStore::Parse(R"({"Items":{"r":[{"Vector":[1,-0,2.5e-3,1E2,-7]}]}})")
                ->Items.at("r")[0]
                ->Vector,
            (std::vector<float>{1, -0.0f, 2.5e-3f, 100, -7}));
  EXPECT_EQ(VectorStore::Parse(R"({"\u0049tems":{"r\"1":[{"Text":"a\u00e9\ud83d\ude00\n"}]}})")
                ->Items.at("r\"1")[0]
                ->Text,
            "a\u00e9\U0001F600\n");
}

class VectorStoreTest : public ::testing::Test {
 protected:
  VectorStoreTest() {
    config_->Update([&](Settings& s) {
      s.AiUseProxy = false;
      s.ApiKey = "sk-test";
      s.BaseUrl = server_.Origin();
      s.EmbeddingModel = kModel;
    });
  }
  std::string Vectors(const std::string& ws = kWs) {
    return ReadFileBytes(store_.VectorsPath(ws)).value_or("");
  }
  // What a reader that starts now finds in the workspace's files.
  std::optional<VectorStore::StoreFile> OnDisk(const std::string& ws = kWs) {
    if (!fs::exists(store_.VectorsPath(ws))) return std::nullopt;
    return *VectorStore(dir_.str()).LoadAsync(ws);
  }
  void Upsert(const std::string& rid, const std::string& text, const std::string& ws = kWs,
              std::optional<std::string> model = std::string(kModel), int version = 1) {
    store_.UpsertAsync(ai_, ws, rid, text, CancellationToken::None(), model, version);
  }
  std::vector<std::string> Ids(const std::vector<VectorStore::SearchHit>& hits) {
    std::vector<std::string> ids;
    for (const auto& h : hits) ids.push_back(h.RecordId);
    return ids;
  }

  TempDir dir_;
  FakeAiServer server_{"/v1", 32};
  std::shared_ptr<AppConfig> config_ = std::make_shared<AppConfig>();
  AiServiceTimings timings_ = [] {
    AiServiceTimings t;
    t.embed_retry_pause = 1ms;
    return t;
  }();
  AiService ai_{config_, timings_};
  VectorStore store_{dir_.str()};
};

TEST_F(VectorStoreTest, UpsertSearchDeleteRoundTrip) {
  EXPECT_TRUE(fs::is_directory(dir_.path() / "vectors"));
  EXPECT_TRUE(store_.IsEmptyAsync(kWs));
  Upsert("apple", "Red apples grow on the apple tree. They taste sweet.");
  Upsert("car", "The blue car needs new tyres before winter.");
  Upsert("long", Sentence(150) + " " + Sentence(150, 'c'));
  EXPECT_FALSE(store_.IsEmptyAsync(kWs));
  EXPECT_EQ(server_.EmbeddedInputs()[0],
            (std::vector<std::string>{"Red apples grow on the apple tree. They taste sweet."}));
  EXPECT_EQ(server_.EmbeddedInputs()[2].size(), 2u);

  auto hits = store_.SearchAsync(ai_, kWs, "  the apple tree  ", 24);
  ASSERT_EQ(hits.size(), 4u);  // every chunk of every record
  EXPECT_EQ(hits[0].RecordId, "apple");
  EXPECT_EQ(hits[0].ChunkId, std::string("apple") + VectorStore::kIdSeparator + "0");
  EXPECT_EQ(hits[0].Text, "Red apples grow on the apple tree. They taste sweet.");
  EXPECT_EQ(hits[0].EmbeddingModel, kModel);
  EXPECT_EQ(hits[0].EmbeddingVersion, 1);
  EXPECT_DOUBLE_EQ(hits[0].Score, VectorStore::Cosine(FakeAiServer::EmbedText("the apple tree", 32),
                                                      FakeAiServer::EmbedText(hits[0].Text, 32)));
  for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].Score, hits[i].Score);
  EXPECT_EQ(server_.EmbeddedInputs().back(), std::vector<std::string>{"the apple tree"});

  EXPECT_EQ(store_.SearchAsync(ai_, kWs, "apple", 2).size(), 2u);
  EXPECT_EQ(store_.SearchAsync(ai_, kWs, "apple", 0).size(), 0u);
  auto requests = server_.EmbeddingCount();
  EXPECT_TRUE(store_.SearchAsync(ai_, kWs, "   ", 24).empty());
  EXPECT_TRUE(store_.SearchAsync(ai_, "nobody", "apple", 24).empty());
  EXPECT_EQ(server_.EmbeddingCount(), requests);  // neither asked the AI

  store_.DeleteAsync(kWs, "apple");
  auto after = Ids(store_.SearchAsync(ai_, kWs, "apple tree", 24));
  EXPECT_EQ(std::count(after.begin(), after.end(), "apple"), 0);
  EXPECT_EQ(after.size(), 3u);

  // A fresh instance reads what was written.
  VectorStore again(dir_.str());
  EXPECT_EQ(again.LoadAsync(kWs)->Items, store_.LoadAsync(kWs)->Items);
  EXPECT_EQ(ReadFileBytes(store_.MetaPath(kWs)), R"({"active_source":"local"})");
}

TEST_F(VectorStoreTest, UnchangedTextIsNotEmbeddedOrWrittenAgain) {
  Upsert("r", "Some text about gardens. And more.");
  auto stamp = Stamp(store_.VectorsPath(kWs));
  auto meta = Stamp(store_.MetaPath(kWs));
  Upsert("r", "  Some text about gardens. And more.\n");
  EXPECT_EQ(server_.EmbeddingCount(), 1u);
  EXPECT_EQ(Stamp(store_.VectorsPath(kWs)), stamp);
  EXPECT_EQ(Stamp(store_.MetaPath(kWs)), meta);

  Upsert("r", "Some text about gardens. And more.", kWs, std::string("other-model"));
  EXPECT_EQ(server_.EmbeddingCount(), 2u);
  EXPECT_EQ(*store_.LoadAsync(kWs)->Items.at("r")[0]->EmbeddingModel, "other-model");
  Upsert("r", "Some text about gardens. And more.", kWs, std::nullopt);  // null equals only null
  EXPECT_EQ(server_.EmbeddingCount(), 3u);
  Upsert("r", "Some text about gardens. And more.", kWs, std::nullopt);
  EXPECT_EQ(server_.EmbeddingCount(), 3u);
  Upsert("r", "Some changed text about gardens.");
  EXPECT_EQ(server_.EmbeddingCount(), 4u);
  EXPECT_EQ(store_.LoadAsync(kWs)->Items.at("r").size(), 1u);
}

TEST_F(VectorStoreTest, BlankTextRemovesAndWritesOnlyWhenSomethingWentAway) {
  Upsert("gone", "   ");
  EXPECT_FALSE(fs::exists(store_.VectorsPath(kWs)));
  EXPECT_FALSE(fs::exists(store_.MetaPath(kWs)));
  Upsert("keep", "Keep this one.");
  Upsert("drop", "Drop this one.");
  auto stamp = Stamp(store_.VectorsPath(kWs));
  Upsert("never-stored", "");
  store_.DeleteAsync(kWs, "never-stored");
  EXPECT_EQ(Stamp(store_.VectorsPath(kWs)), stamp);
  Upsert("drop", " \n ");
  EXPECT_EQ(store_.LoadAsync(kWs)->Items.count("drop"), 0u);
  EXPECT_EQ(store_.LoadAsync(kWs)->Items.count("keep"), 1u);
  EXPECT_EQ(server_.EmbeddingCount(), 2u);
}

TEST_F(VectorStoreTest, PruneRemovesOnlyOrphans) {
  for (auto id : {"a", "b", "c"}) Upsert(id, std::string("Text of record ") + id + ".");
  auto stamp = Stamp(store_.VectorsPath(kWs));
  EXPECT_EQ(store_.PruneOrphansAsync(kWs, [](const std::string&) { return true; }), 0);
  EXPECT_EQ(Stamp(store_.VectorsPath(kWs)), stamp);
  EXPECT_EQ(store_.PruneOrphansAsync(kWs, [](const std::string& id) { return id == "b"; }), 2);
  auto items = store_.LoadAsync(kWs)->Items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items.contains("b"));
}

TEST_F(VectorStoreTest, ARecordTheWriterNoLongerWantsIsNotStored) {
  // The check is asked when the embedding is back: a record deleted meanwhile stores nothing.
  std::vector<std::string> asked;
  auto gone = [&](const std::string& id) {
    asked.push_back(id);
    return id != "gone";
  };
  store_.UpsertAsync(ai_, kWs, "gone", "Text of a deleted record.", CancellationToken::None(),
                     kModel, 1, gone);
  EXPECT_EQ(asked, std::vector<std::string>{"gone"});
  EXPECT_EQ(server_.EmbeddingCount(), 1u);
  EXPECT_TRUE(store_.IsEmptyAsync(kWs));

  std::vector<std::pair<std::string, bool>> outcomes;
  store_.UpsertManyAsync(
      ai_, kWs, {{"kept", "Text of a live record."}, {"gone", "Text of a deleted record."}},
      CancellationToken::None(), kModel, 1,
      [&](const std::string& id, std::exception_ptr error) { outcomes.emplace_back(id, !error); },
      {}, gone);
  EXPECT_EQ(outcomes, (std::vector<std::pair<std::string, bool>>{{"kept", true}, {"gone", true}}));
  auto items = store_.LoadAsync(kWs)->Items;
  EXPECT_TRUE(items.contains("kept"));
  EXPECT_FALSE(items.contains("gone"));
  EXPECT_EQ(Vectors().find("deleted record"), std::string::npos);
}

TEST_F(VectorStoreTest, WorkspacesAreIsolatedAndNamedSafely) {
  Upsert("a", "Alpha record text.", "alice");
  Upsert("b", "Beta record text.", "bob");
  EXPECT_EQ(Ids(store_.SearchAsync(ai_, "alice", "record text", 24)),
            std::vector<std::string>{"a"});
  EXPECT_EQ(Ids(store_.SearchAsync(ai_, "bob", "record text", 24)), std::vector<std::string>{"b"});
  EXPECT_EQ(store_.VectorsPath("alice").parent_path(), dir_.path() / "vectors");
  EXPECT_EQ(store_.VectorsPath("alice").filename().string(),
            std::string("alice") + VectorStore::kVectorsSuffix);

  for (std::string bad :
       std::vector<std::string>{"", ".", "..", "../escape", "a/b", "a\\b", "a\nb"}) {
    EXPECT_THROW(Upsert("x", "Text.", bad), std::invalid_argument) << bad;
    EXPECT_THROW(store_.DeleteAsync(bad, "x"), std::invalid_argument) << bad;
    EXPECT_THROW(VectorStore::VectorsFileName(bad), std::invalid_argument) << bad;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / ("escape" + std::string(VectorStore::kVectorsSuffix))));
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_.path() / "vectors")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 4u);  // two workspaces, two files each
}

TEST_F(VectorStoreTest, CorruptFileCountsAsEmptyButUnreadableFileFailsTheWrite) {
  // A damaged block file, and a damaged legacy file that is newer than the block file.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy file" : "block file");
    Upsert("old", "An old record.");
    ASSERT_TRUE(TryWriteFileAtomic(legacy ? store_.LegacyVectorsPath(kWs) : store_.VectorsPath(kWs),
                                   "{\"Items\": {\"old\": [ broken"));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(store_.SearchAsync(ai_, kWs, "old record", 24).empty());
    EXPECT_TRUE(store_.IsEmptyAsync(kWs));
    Upsert("new", "A new record.");
    ::testing::internal::GetCapturedStderr();
    auto items = store_.LoadAsync(kWs)->Items;
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items.contains("new"));
    EXPECT_FALSE(fs::exists(store_.LegacyVectorsPath(kWs)));
    store_.DeleteAsync(kWs, "new");
  }

  // A vectors "file" that cannot be read: every write fails and nothing is replaced.
  const std::string ws = "locked";
  fs::create_directories(store_.VectorsPath(ws));
  fs::path inside = store_.VectorsPath(ws) / "keep";
  ASSERT_TRUE(TryWriteFileAtomic(inside, "precious"));
  auto before = server_.EmbeddingCount();
  EXPECT_THROW(Upsert("r", "Some text.", ws), std::runtime_error);
  EXPECT_EQ(server_.EmbeddingCount(), before);  // refused before embedding
  EXPECT_THROW(store_.DeleteAsync(ws, "r"), std::runtime_error);
  EXPECT_THROW(store_.PruneOrphansAsync(ws, [](const std::string&) { return false; }),
               std::runtime_error);
  EXPECT_THROW(Upsert("r", "", ws), std::runtime_error);
  EXPECT_EQ(ReadFileBytes(inside), "precious");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(store_.SearchAsync(ai_, ws, "text", 24).empty());
  EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(VectorStoreTest, ActiveSourceIsCarriedForwardAndAMalformedMetaFailsTheWrite) {
  ASSERT_TRUE(TryWriteFileAtomic(store_.MetaPath(kWs), R"({"active_source":"cloud","other":1})"));
  Upsert("a", "First text.");
  EXPECT_EQ(store_.ActiveSource(kWs), "cloud");
  EXPECT_EQ(ReadFileBytes(store_.MetaPath(kWs)), R"({"active_source":"cloud"})");

  ASSERT_TRUE(TryWriteFileAtomic(store_.MetaPath(kWs), R"({"active_source":null})"));
  EXPECT_EQ(store_.ActiveSource(kWs), std::nullopt);
  Upsert("b", "Second text.");
  EXPECT_EQ(store_.ActiveSource(kWs), VectorStore::kDefaultActiveSource);

  for (const char* bad : {"[1]", R"({"active_source":5})", "not json"}) {
    ASSERT_TRUE(TryWriteFileAtomic(store_.MetaPath(kWs), bad));
    auto stamp = Stamp(store_.VectorsPath(kWs));
    EXPECT_ANY_THROW(store_.DeleteAsync(kWs, "a")) << bad;
    EXPECT_EQ(Stamp(store_.VectorsPath(kWs)), stamp) << bad;
  }
  // The gate was released on the failing path.
  ASSERT_TRUE(TryWriteFileAtomic(store_.MetaPath(kWs), "{}"));
  store_.DeleteAsync(kWs, "a");
  EXPECT_FALSE(store_.LoadAsync(kWs)->Items.contains("a"));
}

TEST_F(VectorStoreTest, EntriesWithoutIdAreNormalizedAndReembedded) {
  ASSERT_TRUE(TryWriteFileAtomic(
      store_.LegacyVectorsPath(kWs),
      R"({"Items":{"r":[{"ChunkId":" ","ChunkIndex":7,"Text":"Old text.","Vector":[1,0,0],)"
      R"("EmbeddingModel":"embed-v","EmbeddingVersion":1},null]}})"));
  auto store = store_.LoadAsync(kWs);
  const auto& list = store->Items.at("r");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->ChunkId, std::string("r") + VectorStore::kIdSeparator + "0");
  EXPECT_EQ(list[0]->ChunkIndex, 0);
  EXPECT_EQ(list[0]->EmbeddingVersion, 0);
  EXPECT_FALSE(list[1].has_value());
  Upsert("r", "Old text.");
  EXPECT_EQ(server_.EmbeddingCount(), 1u);  // version 0 never matches
  EXPECT_EQ(store_.LoadAsync(kWs)->Items.at("r")[0]->EmbeddingVersion, 1);
}

// Vectors of two models mean nothing to each other, even at one length: a search compares the
// query only with chunks of its own model and length.
TEST_F(VectorStoreTest, SearchScoresOnlyVectorsOfTheQueryModelAndLength) {
  ASSERT_TRUE(TryWriteFileAtomic(store_.LegacyVectorsPath(kWs), R"({"Items":{
      "three":[{"ChunkId":"three:0","Text":"t","Vector":[1,0,0],"EmbeddingModel":"embed-v","EmbeddingVersion":1},null,
               {"ChunkId":"three:2","ChunkIndex":2,"Text":"u","Vector":[0,1,0],"EmbeddingModel":"embed-v","EmbeddingVersion":1}],
      "old":[{"ChunkId":"old:0","Text":"o","Vector":[1,0,0],"EmbeddingModel":"old-model","EmbeddingVersion":1}],
      "unnamed":[{"ChunkId":"unnamed:0","Text":"x","Vector":[1,0,0],"EmbeddingVersion":1}],
      "four":[{"ChunkId":"four:0","Text":"f","Vector":[1,0,0,0],"EmbeddingModel":"embed-v","EmbeddingVersion":1}],
      "none":[{"ChunkId":"none:0","Text":"n","Vector":null,"EmbeddingModel":"embed-v","EmbeddingVersion":1}]}})"));
  auto hits = store_.SearchVector(kWs, kModel, {1, 0, 0}, 24);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0],
            (VectorStore::SearchHit{"three", "three:0", 0, "t", 1.0 / (1 + 1e-9), kModel, 1}));
  EXPECT_EQ(hits[1].ChunkId, "three:2");
  EXPECT_DOUBLE_EQ(hits[1].Score, 0.0);
  EXPECT_EQ(Ids(store_.SearchVector(kWs, "old-model", {1, 0, 0}, 24)),
            std::vector<std::string>{"old"});
  EXPECT_EQ(Ids(store_.SearchVector(kWs, std::nullopt, {1, 0, 0}, 24)),
            std::vector<std::string>{"unnamed"});

  server_.SetDimension(3);
  EXPECT_EQ(store_.SearchAsync(ai_, kWs, "anything", 24).size(), 2u);
  // Everything not of this model at this length waits to be embedded again.
  auto stale = store_.StaleRecords(kWs, kModel);
  std::sort(stale.begin(), stale.end());
  EXPECT_EQ(stale, (std::vector<std::string>{"four", "none", "old", "three", "unnamed"}));
}

TEST_F(VectorStoreTest, EmbeddingFailures) {
  Upsert("r", "Stored text.");
  auto stamp = Stamp(store_.VectorsPath(kWs));
  // Upsert: the error reaches the caller and nothing changes.
  server_.EnqueueEmbeddings(FakeAiServer::Raw(200, R"({"data":[]})"));
  EXPECT_THROW(Upsert("r", "New text."), InvalidOperation);
  server_.EnqueueEmbeddings(FakeAiServer::Status(404));
  EXPECT_THROW(Upsert("r2", "Other text."), InvalidOperation);
  EXPECT_EQ(Stamp(store_.VectorsPath(kWs)), stamp);

  // Search: a warning and no hits.
  server_.EnqueueEmbeddings(FakeAiServer::Status(401));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(store_.SearchAsync(ai_, kWs, "stored", 24).empty());
  EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
  CancellationSource cancelled;
  cancelled.Cancel();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(store_.SearchAsync(ai_, kWs, "stored", 24, cancelled.Token()).empty());
  ::testing::internal::GetCapturedStderr();
  EXPECT_THROW(store_.UpsertAsync(ai_, kWs, "r", "Changed.", cancelled.Token(), kModel, 1),
               OperationCancelled);
  EXPECT_EQ(Stamp(store_.VectorsPath(kWs)), stamp);
}

TEST_F(VectorStoreTest, OverlappingUpsertsOfOneWorkspaceKeepBothRecords) {
  server_.SetEmbeddingsDelay(100ms);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back(
        [&, i] { Upsert("r" + std::to_string(i), "Text number " + std::to_string(i) + "."); });
  ASSERT_TRUE(server_.WaitForRequests(4));
  for (auto& t : threads) t.join();
  server_.SetEmbeddingsDelay(0ms);
  EXPECT_EQ(store_.LoadAsync(kWs)->Items.size(), 4u);
  VectorStore fresh(dir_.str());
  EXPECT_EQ(fresh.LoadAsync(kWs)->Items.size(), 4u);
}

TEST_F(VectorStoreTest, AnotherWritersFileIsNoticed) {
  Upsert("mine", "My record text.");
  EXPECT_EQ(store_.SearchAsync(ai_, kWs, "record", 24).size(), 1u);  // now cached
  VectorStore other(dir_.str());
  other.UpsertAsync(ai_, kWs, "theirs", "Their record text.", CancellationToken::None(), kModel, 1);
  auto ids = Ids(store_.SearchAsync(ai_, kWs, "record", 24));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"mine", "theirs"}));
  fs::remove(store_.VectorsPath(kWs));
  EXPECT_TRUE(store_.IsEmptyAsync(kWs));
}

// The blocked scan must give every row the score Cosine gives it, bit for bit: several rows
// side by side in vector lanes, never one row's sum reordered. Rows of many magnitudes make
// any reordering show in the last bits; row counts that are not a multiple of the block width,
// and rows removed later, leave partly filled and holed blocks.
TEST(VectorStoreMath, SearchScoresEqualThePerRowDoubleSumBitForBit) {
  TempDir dir;
  VectorStore store(dir.str());
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0, 1);
  std::uniform_int_distribution<int> exponent(-20, 20);
  auto random_vector = [&](std::size_t dim) {
    std::vector<float> v(dim);
    for (auto& x : v) x = std::ldexp(normal(rng), exponent(rng));
    return v;
  };
  const std::size_t dims[] = {1, 3, 8, 13, 256, 1536};
  VectorStore::StoreFile file;
  for (std::size_t dim : dims) {
    for (int r = 0; r < 37; ++r) {
      VectorStore::ChunkEntry e;
      std::string rid = "d" + std::to_string(dim) + "-" + std::to_string(r);
      e.ChunkId = rid + VectorStore::kIdSeparator + "0";
      e.Text = rid;
      e.Vector = r == 5 ? std::vector<float>(dim, 0.0f) : random_vector(dim);
      e.EmbeddingVersion = 1;
      file.Items[rid].push_back(std::move(e));
    }
  }
  store.SaveAsync(kWs, file, std::nullopt);

  auto check = [&](std::size_t expected_hits) {
    for (std::size_t dim : dims) {
      auto query = random_vector(dim);
      auto hits = store.SearchVector(kWs, std::nullopt, query, 1000);
      ASSERT_EQ(hits.size(), expected_hits) << dim;
      for (const auto& h : hits) {
        const auto& v = file.Items.at(h.RecordId)[0]->Vector;
        double expected = VectorStore::Cosine(query, v);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(h.Score), std::bit_cast<std::uint64_t>(expected))
            << h.RecordId << ": " << h.Score << " vs " << expected;
      }
    }
  };
  check(37);
  for (std::size_t dim : dims)
    for (int r : {0, 9, 30, 36})
      store.DeleteAsync(kWs, "d" + std::to_string(dim) + "-" + std::to_string(r));
  check(33);
  VectorStore fresh(dir.str());  // and as read back from the file
  for (std::size_t dim : dims)
    EXPECT_EQ(fresh.SearchVector(kWs, std::nullopt, std::vector<float>(dim, 1.0f), 1000).size(),
              33u);
}

TEST_F(VectorStoreTest, AFailedSaveFailsItsWritersAndKeepsNothingOfThem) {
  Upsert("kept", "A record that stays.");
  ASSERT_TRUE(TryWriteFileAtomic(store_.MetaPath(kWs), "[1]"));
  EXPECT_ANY_THROW(Upsert("lost", "A record whose save fails."));
  EXPECT_FALSE(store_.LoadAsync(kWs)->Items.contains("lost"));
  EXPECT_TRUE(store_.PruneOrphansAsync(kWs, [](const std::string&) { return true; }) == 0);

  // The next save carries the writers after it, not the failed one.
  ASSERT_TRUE(TryWriteFileAtomic(store_.MetaPath(kWs), "{}"));
  Upsert("next", "A record after the failure.");
  auto on_disk = OnDisk();
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_TRUE(on_disk->Items.contains("kept"));
  EXPECT_TRUE(on_disk->Items.contains("next"));
  EXPECT_FALSE(on_disk->Items.contains("lost"));
}

// While one save runs, the writers that arrive wait for the next one, which carries all of
// them; each returns only once its record is in the file. When the held save fails, only its
// own writer fails, and the next save carries the later writers without the failed record.
// A save is held by making the meta file, which every save reads first, a FIFO that this
// test writes to.
TEST_F(VectorStoreTest, WritersArrivingDuringASaveShareTheNextSave) {
  auto wait_for = [](auto condition) { return testing::WaitUntil(condition, 10s); };
  struct Case {
    const char* workspace;
    const char* first_meta;  // what the held save reads
  } cases[] = {{"ok", "{}"}, {"failing", "[1]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workspace);
    const std::string ws = c.workspace;
    const bool first_fails = std::string(c.first_meta) != "{}";
    Upsert("base", "The record stored before the burst.", ws);
    const auto saves_before = store_.StatsOf(ws).Saves;
    const fs::path meta = store_.MetaPath(ws);
    fs::remove(meta);
    ASSERT_EQ(::mkfifo(meta.c_str(), 0600), 0);
    // Lets a held save go on. A save reads as saving a moment before it opens the FIFO, so the
    // feed waits for a reader; false when none comes.
    auto feed_once = [&](const char* text) {
      int fd = ::open(meta.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) return false;
      bool ok = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
      ::close(fd);
      return ok;
    };
    auto feed = [&](const char* text) {
      return testing::WaitUntil([&] { return feed_once(text); }, 10s);
    };

    std::mutex mutex;
    std::vector<std::string> failed, missing_after_return;
    auto writer = [&](std::string rid) {
      return std::thread([&, rid] {
        try {
          Upsert(rid, "Text of " + rid + ".", ws);
        } catch (const std::exception&) {
          std::lock_guard lock(mutex);
          failed.push_back(rid);
          return;
        }
        auto on_disk = OnDisk(ws);
        if (!on_disk || !on_disk->Items.contains(rid)) {
          std::lock_guard lock(mutex);
          missing_after_return.push_back(rid);
        }
      });
    };
    std::vector<std::thread> threads;
    threads.push_back(writer("first"));
    bool first_saving = wait_for([&] { return store_.StatsOf(ws).Saving; });
    for (int i = 0; i < 5 && first_saving; ++i)
      threads.push_back(writer("later-" + std::to_string(i)));
    bool all_waiting = first_saving && wait_for([&] { return store_.StatsOf(ws).Waiting == 5; });
    bool fed = feed(c.first_meta);
    if (first_fails) {
      // The meta file is still the FIFO: the next save waits on it too.
      bool next_saving = fed && wait_for([&] {
                           auto st = store_.StatsOf(ws);
                           return st.Saving && st.Waiting == 0 && st.Saves - saves_before == 2;
                         });
      fed = next_saving && feed("{}");
    }
    // When a step above missed, a save may still be blocked on the FIFO: it is fed until every
    // writer has returned, so that the test fails instead of hanging in the joins.
    std::atomic<bool> joined = false;
    std::thread release;
    if (!first_saving || !all_waiting || !fed) {
      release = std::thread([&] {
        testing::WaitUntil(
            [&] {
              feed_once("{}");
              return joined.load();
            },
            std::chrono::hours(1));
      });
    }
    for (auto& t : threads) t.join();
    joined = true;
    if (release.joinable()) release.join();

    ASSERT_TRUE(first_saving);
    ASSERT_TRUE(all_waiting);
    ASSERT_TRUE(fed);
    auto stats = store_.StatsOf(ws);
    EXPECT_EQ(stats.Saves - saves_before, 2u);
    EXPECT_EQ(stats.Waiting, 0u);
    EXPECT_TRUE(missing_after_return.empty());
    EXPECT_EQ(failed, first_fails ? std::vector<std::string>{"first"} : std::vector<std::string>{});
    auto on_disk = OnDisk(ws);
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_EQ(on_disk->Items.size(), first_fails ? 6u : 7u);
    EXPECT_EQ(on_disk->Items.contains("first"), !first_fails);
  }
}

TEST_F(VectorStoreTest, CancellationInsideTheStoreIsOperationCancelled) {
  // AI switched off: the client fails at once without looking at the token.
  auto off_config = std::make_shared<AppConfig>();
  off_config->Update([](Settings& s) {
    s.AiUseProxy = false;
    s.ApiKey = "";
  });
  AiService off(off_config, timings_);
  CancellationSource cancelled;
  cancelled.Cancel();
  EXPECT_THROW(
      store_.UpsertAsync(off, kWs, "r", "Some text.", CancellationToken::None(), kModel, 1),
      InvalidOperation);
  EXPECT_THROW(store_.UpsertAsync(off, kWs, "r", "Some text.", cancelled.Token(), kModel, 1),
               OperationCancelled);
  std::vector<std::string> outcomes;
  EXPECT_THROW(store_.UpsertManyAsync(
                   off, kWs, {{"a", "Text a."}}, cancelled.Token(), kModel, 1,
                   [&](const std::string& id, std::exception_ptr) { outcomes.push_back(id); }, {}),
               OperationCancelled);

  // Cancelled while the embedding request hangs.
  server_.EnqueueEmbeddings(FakeAiServer::Hang());
  CancellationSource source;
  std::exception_ptr error;
  std::thread t([&] {
    try {
      store_.UpsertAsync(ai_, kWs, "r", "Some text.", source.Token(), kModel, 1);
    } catch (...) {
      error = std::current_exception();
    }
  });
  ASSERT_TRUE(server_.WaitForRequests(1));
  source.Cancel();
  t.join();
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), OperationCancelled);
  EXPECT_FALSE(fs::exists(store_.VectorsPath(kWs)));
}

TEST_F(VectorStoreTest, PreloadAndSearchesMeanwhileParseTheFileOnce) {
  for (int i = 0; i < 20; ++i)
    Upsert("r" + std::to_string(i), "Record number " + std::to_string(i) + ".");
  VectorStore fresh(dir_.str());
  auto preload = fresh.PreloadAsync(kWs);
  std::vector<std::thread> searches;
  std::atomic<int> found{0};
  for (int i = 0; i < 4; ++i)
    searches.emplace_back(
        [&] { found += static_cast<int>(fresh.SearchAsync(ai_, kWs, "record", 24).size()); });
  for (auto& t : searches) t.join();
  preload.get();
  EXPECT_EQ(found.load(), 4 * 20);
  EXPECT_EQ(fresh.StatsOf(kWs).Loads, 1u);
  EXPECT_THROW(fresh.PreloadAsync("../x"), std::invalid_argument);
}

// However the scan is split over threads, it finds the same hits in the same order as one
// scorer row after row: the best scores first, and of equal scores the row stored first.
TEST(VectorStoreMath, AScanSplitIntoPartsFindsWhatOneScanFinds) {
  constexpr std::size_t kDim = 13;
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0, 1);
  auto random_vector = [&] {
    std::vector<float> v(kDim);
    for (auto& x : v) x = normal(rng);
    return v;
  };
  vectors::Snapshot snapshot;
  std::vector<std::pair<std::string, std::vector<float>>> rows;  // in the order stored
  std::vector<float> repeated = random_vector();
  for (int r = 0; r < 1001; ++r) {
    const std::string rid = "r" + std::to_string(r);
    // Every tenth row repeats one vector: ties that only the stored order breaks.
    auto v = r % 10 == 0 ? repeated : random_vector();
    VectorStore::ChunkEntry e;
    e.ChunkId = rid + ":0";
    e.Text = rid;
    e.Vector = v;
    e.EmbeddingModel = kModel;
    e.EmbeddingVersion = 1;
    snapshot.Put(rid, {e});
    rows.emplace_back(rid, v);
  }
  for (int r : {3, 500, 999}) {
    snapshot.Remove("r" + std::to_string(r));
    std::erase_if(rows, [&](const auto& row) { return row.first == "r" + std::to_string(r); });
  }
  auto odd_only = [](const std::string& rid) { return (rid.back() - '0') % 2 == 1; };
  for (const auto& query : {repeated, random_vector()}) {
    for (bool filtered : {false, true}) {
      std::vector<std::pair<double, std::string>> expected;
      for (const auto& [rid, v] : rows)
        if (!filtered || odd_only(rid)) expected.emplace_back(VectorStore::Cosine(query, v), rid);
      std::stable_sort(expected.begin(), expected.end(),
                       [](const auto& a, const auto& b) { return a.first > b.first; });
      for (int k : {1, 24, 100, 2000}) {
        const std::size_t want = std::min<std::size_t>(k, expected.size());
        for (std::size_t parts : {1, 2, 3, 7, 64}) {
          SCOPED_TRACE("k " + std::to_string(k) + ", parts " + std::to_string(parts) +
                       (filtered ? ", filtered" : ""));
          auto hits = vectors::BlockScorer::Score(
              snapshot, query, std::string(kModel), k,
              filtered ? vectors::BlockScorer::RecordFilter(odd_only) : nullptr, parts);
          ASSERT_EQ(hits.size(), want);
          for (std::size_t i = 0; i < want; ++i) {
            EXPECT_EQ(hits[i].RecordId, expected[i].second) << i;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(hits[i].Score),
                      std::bit_cast<std::uint64_t>(expected[i].first))
                << i;
          }
        }
      }
    }
  }
}

class VectorMigrationTest : public VectorStoreTest {
 protected:
  // A workspace as an earlier version left it: the legacy JSON file only.
  VectorStore::StoreFile WriteLegacy(const std::string& ws = kWs) {
    VectorStore::StoreFile file;
    for (const auto& [rid, text] : {std::pair<std::string, std::string>{"apple", "Red apples."},
                                    {"car", "The blue car needs tyres."}}) {
      VectorStore::ChunkEntry e;
      e.ChunkId = rid + VectorStore::kIdSeparator + "0";
      e.Text = text;
      e.Vector = FakeAiServer::EmbedText(text, 32);
      e.EmbeddingModel = kModel;
      e.EmbeddingVersion = 1;
      file.Items[rid].push_back(std::move(e));
    }
    VectorStore::ChunkEntry bare;  // no id, no model, no vector
    bare.Text = "bare";
    file.Items["odd"] = {std::nullopt, bare};
    EXPECT_TRUE(TryWriteFileAtomic(store_.LegacyVectorsPath(ws), VectorStore::Serialize(file)));
    EXPECT_TRUE(TryWriteFileAtomic(store_.MetaPath(ws), R"({"active_source":"kept"})"));
    VectorStore::Normalize(file);
    return file;
  }
};

// The first reader after an upgrade moves the legacy file into a block file once; from then
// on the block file is read, as it was written, bit for bit.
TEST_F(VectorMigrationTest, ALegacyFileIsReadAndMovedOnce) {
  const auto legacy = WriteLegacy();
  EXPECT_EQ(store_.LoadAsync(kWs)->Items, legacy.Items);
  EXPECT_FALSE(fs::exists(store_.LegacyVectorsPath(kWs)));
  EXPECT_TRUE(fs::exists(store_.VectorsPath(kWs)));
  EXPECT_EQ(Ids(store_.SearchAsync(ai_, kWs, "red apples", 1)), std::vector<std::string>{"apple"});
  EXPECT_EQ(store_.ActiveSource(kWs), "kept");

  auto stamp = Stamp(store_.VectorsPath(kWs));
  VectorStore fresh(dir_.str());
  EXPECT_EQ(fresh.LoadAsync(kWs)->Items, legacy.Items);
  EXPECT_EQ(Stamp(store_.VectorsPath(kWs)), stamp);  // read, not moved again
  Upsert("new", "A record after the move.");
  auto after = OnDisk();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Items.size(), 4u);
  EXPECT_EQ(after->Items.at("apple"), legacy.Items.at("apple"));
}

// A migration cut short loses nothing: before its block file is in place the legacy file is
// untouched (a partly written temporary file is ignored), and once it is, a legacy file left
// behind is known as the one migrated and never taken for content newer than later writes.
// A legacy file that an earlier version wrote after the migration is newer, and is moved.
TEST_F(VectorMigrationTest, AMigrationCutShortLosesNothing) {
  const auto legacy = WriteLegacy();
  const fs::path partial =
      store_.Directory() / ("." + VectorStore::VectorsFileName(kWs) + ".tmp-0a1b2c");
  ASSERT_TRUE(TryWriteFileAtomic(partial, "EGVBLK"));
  // Kept under another name, as a crash before the removal would leave the very same file.
  const fs::path kept = dir_.path() / "kept.json";
  fs::create_hard_link(store_.LegacyVectorsPath(kWs), kept);

  EXPECT_EQ(store_.LoadAsync(kWs)->Items, legacy.Items);
  EXPECT_FALSE(fs::exists(partial));
  Upsert("new", "A record written after the move.");
  store_.DeleteAsync(kWs, "car");
  fs::rename(kept, store_.LegacyVectorsPath(kWs));

  for (int reader = 0; reader < 2; ++reader) {
    VectorStore fresh(dir_.str());
    auto items = fresh.LoadAsync(kWs)->Items;
    EXPECT_TRUE(items.contains("new")) << reader;
    EXPECT_FALSE(items.contains("car")) << reader;
    EXPECT_FALSE(fs::exists(store_.LegacyVectorsPath(kWs))) << reader;
  }

  // An earlier version ran in between and wrote its own file: that one is the newest.
  WriteLegacy();
  EXPECT_EQ(VectorStore(dir_.str()).LoadAsync(kWs)->Items, legacy.Items);
  EXPECT_FALSE(fs::exists(store_.LegacyVectorsPath(kWs)));
}

// A block file whose sizes do not add up is no store: it reads as empty, and nothing reads
// past its end.
TEST_F(VectorStoreTest, ADamagedBlockFileReadsAsEmpty) {
  Upsert("a", "Some text about gardens.");
  Upsert("b", "Another text about cars.");
  const std::string good = Vectors();
  ASSERT_GT(good.size(), 200u);
  std::vector<std::string> damaged = {"", good.substr(0, 100), good.substr(0, good.size() - 1),
                                      good + "x"};
  for (std::size_t at : {8u, 20u, 24u, 40u, 48u, 136u, 150u}) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x5a);
    damaged.push_back(bad);
  }
  std::string last_record = good;
  last_record[good.size() - 9] = '\x7f';  // the last row number
  damaged.push_back(last_record);
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    ASSERT_TRUE(TryWriteFileAtomic(store_.VectorsPath(kWs), damaged[i]));
    ::testing::internal::CaptureStderr();
    VectorStore fresh(dir_.str());
    auto items = fresh.LoadAsync(kWs)->Items;
    // Rows searched before the records are built are those of a file that then reads whole.
    bool offered = false;
    auto read = vectors::BlockFile::Read(
        store_.VectorsPath(kWs),
        [&](std::shared_ptr<const vectors::BlockRows>) { offered = true; });
    const bool rows_alone = vectors::BlockFile::ReadRows(store_.VectorsPath(kWs)) != nullptr;
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(items.empty() || items.size() == 2u) << i;
    ASSERT_TRUE(read) << i;
    EXPECT_EQ(offered, !read->snapshot->records.empty()) << i;
    EXPECT_EQ(rows_alone, offered) << i;
  }
}

// A search that comes while a block file's records are still being built scores the file's
// rows as they lie in it, and finds what a search of the loaded workspace finds: the same
// chunks, texts, ids and scores in the same order, ties included, filtered or not, in every
// table (two models, two lengths), over records of several chunks, chunks without an id and
// a missing chunk.
TEST(VectorStoreBlockFile, RowsSearchedBeforeTheRecordsAreBuiltFindWhatTheWorkspaceFinds) {
  TempDir dir;
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0, 1);
  auto random_vector = [&](std::size_t dim) {
    std::vector<float> v(dim);
    for (auto& x : v) x = normal(rng);
    return v;
  };
  const std::vector<float> repeated = random_vector(12);
  vectors::Snapshot written;
  for (int r = 0; r < 300; ++r) {
    const std::string rid = "r" + std::to_string(1000 + r);
    VectorStore::ChunkList list;
    for (int c = 0; c < 1 + r % 3; ++c) {
      if (r % 17 == 0 && c == 1) {
        list.emplace_back();  // a chunk a damaged file lost
        continue;
      }
      VectorStore::ChunkEntry e;
      if (r % 5 != 0) e.ChunkId = rid + ":" + std::to_string(c);
      e.ChunkIndex = c;
      e.Text = "Chunk " + std::to_string(c) + " of " + rid + ".";
      // Every seventh record repeats one vector: ties that only the stored order breaks.
      const bool other_model = r % 4 == 3, shorter = r % 6 == 5;
      e.Vector = r % 7 == 0 && !shorter ? repeated : random_vector(shorter ? 5 : 12);
      e.EmbeddingModel = other_model ? std::optional<std::string>() : std::string(kModel);
      e.EmbeddingVersion = 1 + r % 2;
      list.push_back(std::move(e));
    }
    written.Put(rid, list);
  }
  for (int r : {1003, 1150, 1299}) written.Remove("r" + std::to_string(r));
  const fs::path path = dir.path() / "w.vectors.bin";
  vectors::BlockFile::Write(path, written, {});

  auto odd_only = [](const std::string& rid) { return (rid.back() - '0') % 2 == 1; };
  struct Query {
    std::optional<std::string> model;
    std::vector<float> vector;
  };
  const std::vector<Query> queries = {{std::string(kModel), repeated},
                                      {std::string(kModel), random_vector(12)},
                                      {std::string(kModel), random_vector(5)},
                                      {std::nullopt, random_vector(12)},
                                      {std::string("other"), random_vector(12)}};
  auto search_all = [&](const auto& searched) {
    std::vector<std::vector<VectorStore::SearchHit>> all;
    for (const auto& q : queries)
      for (bool filtered : {false, true})
        for (int k : {1, 24, 1000})
          for (std::size_t parts : {1, 3})
            all.push_back(vectors::BlockScorer::Score(
                searched, q.vector, q.model, k,
                filtered ? vectors::BlockScorer::RecordFilter(odd_only) : nullptr, parts));
    return all;
  };

  std::vector<std::vector<VectorStore::SearchHit>> before;
  auto read = vectors::BlockFile::Read(path, [&](std::shared_ptr<const vectors::BlockRows> rows) {
    ASSERT_FALSE(rows->Empty());
    before = search_all(*rows);
  });
  ASSERT_TRUE(read);
  ASSERT_FALSE(before.empty()) << "the rows were not offered";
  const auto after = search_all(*read->snapshot);
  ASSERT_EQ(before.size(), after.size());
  std::size_t hits = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(before[i], after[i]) << i;
    hits += after[i].size();
  }
  EXPECT_GT(hits, 0u);
  auto alone = vectors::BlockFile::ReadRows(path);
  ASSERT_TRUE(alone);
  EXPECT_EQ(search_all(*alone), after);
}

// Searches that arrive while start-up loads the workspace, before or after the load has begun
// and while its records are built, find what a search finds once it has loaded.
TEST_F(VectorStoreTest, SearchesDuringTheLoadFindWhatTheLoadedWorkspaceFinds) {
  for (int i = 0; i < 60; ++i)
    Upsert("r" + std::to_string(i), "Record number " + std::to_string(i) + " of the garden.");
  const auto expected = store_.SearchAsync(ai_, kWs, "garden record 7", 10);
  ASSERT_EQ(expected.size(), 10u);
  for (int round = 0; round < 10; ++round) {
    VectorStore fresh(dir_.str());
    auto preload = fresh.PreloadAsync(kWs);
    std::vector<std::vector<VectorStore::SearchHit>> found(3);
    std::vector<std::thread> searches;
    for (auto& hits : found)
      searches.emplace_back([&] { hits = fresh.SearchAsync(ai_, kWs, "garden record 7", 10); });
    for (auto& t : searches) t.join();
    preload.get();
    for (const auto& hits : found) EXPECT_EQ(hits, expected) << round;
    EXPECT_EQ(fresh.SearchAsync(ai_, kWs, "garden record 7", 10), expected);
  }
}

}  // namespace
}  // namespace engram
