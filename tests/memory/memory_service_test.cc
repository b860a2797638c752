// Capture, processing and vectorizing end to end: real SQLite files in a temporary data
// directory, the fake AI server on 127.0.0.1, and budgets shrunk to milliseconds.

#include "memory/memory_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "ai/ai_service.h"
#include "doubles/fake_ai_server.h"
#include "memory/image_service.h"
#include "record_fixture.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "storage/db.h"
#include "storage/item.h"
#include "storage/item_repository.h"
#include "support/full_disk.h"
#include "support/temp_dir.h"
#include "util/crypto.h"
#include "util/executor.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"
#include "vectors/vector_store.h"

namespace engram {
namespace {

using namespace std::chrono_literals;
using testing::FakeAiServer;
namespace fs = std::filesystem;

// Follows records from capture to a settled index and checks what was stored, what the AI was sent
// and what was logged. Ingest returns a pending record; processing then fills it from the AI's
// answer or by rules, an upgrade may ask the AI again after a failure, and vectorizing sets the
// index status. Settled() waits for all of this and reads the record afresh. The service is built
// on the first call to Service(), so options must be set before it. Queued AI replies are used up
// in order and must be in place before the work that consumes them starts.
constexpr const char* kUser = "me";
// The signature plus filler, 32 bytes in all: enough to be recognised by its first bytes and not
// refused as too short, though it is no picture that could be decoded.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(24, '\x01');
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(28, '\x02');

using Recorder = testing::SeamRecorder;

// The tag "bogus" is there to be filtered out, so tests expect only "health". The title is pasted
// in unescaped, and extra must begin with a comma because it goes right before the closing brace.
std::string AiJson(const std::string& title, const std::string& extra = "") {
  return "{\"title\":\"" + title +
         "\",\"summary\":\"AI summary\",\"tags\":[\"health\",\"bogus\"]," +
         "\"people\":[\"Ann\"],\"event_date\":\"2025-05-01\",\"todo\":\"\"" + extra + "}";
}

// GoogleTest builds a new fixture for each test, so directory, server, settings and service are
// not shared; the process-wide App and Db state is, and has to be reset by hand.
class MemoryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetForMemoryService(dir_, recorder_);
    UseAi(true, true);
  }
  // The order matters: background work ends while service and database still exist, then the
  // service goes, and only then the global state it relies on. The service is null here if the
  // test never used it or has already dropped it.
  void TearDown() override {
    if (service_) {
      EXPECT_TRUE(service_->WaitForBackgroundWork(20s));
    }
    service_.reset();
    App::ResetForTesting();
    Db::ResetForTesting();
  }

  void UseAi(bool on, bool vision) {
    config_->Update([&](Settings& s) {
      s.AiUseProxy = false;
      // The key is the switch for the AI: a blank one turns it off even though address and model
      // names stay set.
      s.ApiKey = on ? "sk-test" : "";
      s.BaseUrl = ai_.Origin();
      s.Model = "chat-model";
      s.VisionModel = vision ? "vision-model" : "";
      s.VisionApiKey = "";
      s.EmbeddingModel = "embed-model";
    });
    if (!vision) {
      // Without a vision model of its own, vision falls back to the chat model; a blank one
      // turns it off.
      config_->Update([](Settings& s) { s.Model = " "; });
    }
  }

  // Built late so that a test can still change options_, such as a budget, the executor or the
  // current user, before its first call.
  MemoryService& Service() {
    if (!service_) {
      service_ = std::make_shared<MemoryService>(dir_.str(), config_, options_);
      // The repository's scope is separate from options_.current_user. Both must name the same
      // user, or a record just captured could not be read back.
      service_->Repo().SetScopeUserId(kUser);
    }
    return *service_;
  }
  // The sizes are tuned to the delays in the tests: a reply after 500 ms misses the 400 ms text
  // budget but meets the 600 ms image budget, and one after 900 ms misses both. The upgrade gets
  // more time than either.
  MemoryServiceOptions Fast() {
    MemoryServiceOptions o;
    o.text_ai_budget = 400ms;
    o.image_ai_budget = 600ms;
    o.first_vectorize_budget = 400ms;
    o.retry_budget = 400ms;
    o.retry_pause = 20ms;
    o.second_retry_budget = 400ms;
    o.upgrade_ai_budget = 1500ms;
    o.upgrade_vectorize_budget = 400ms;
    o.current_user = [] { return std::optional<std::string>(kUser); };
    return o;
  }

  // Also checks that success leaves the error empty. On failure it returns a blank item, so the
  // test reports the failure and goes on.
  Item Capture(std::optional<std::string_view> text,
               std::optional<std::string> path = std::nullopt) {
    std::string error;
    auto item = Service().Ingest(text, path, error);
    EXPECT_TRUE(item) << error;
    EXPECT_EQ(error, "");
    return item ? *item : Item{};
  }
  // Reads the record again after the wait, because the item a capture returned still shows the
  // pending state. Not for records that were deleted, since it expects to find one.
  Item Settled(const std::string& id) {
    EXPECT_TRUE(Service().WaitForBackgroundWork(20s));
    auto item = Service().Repo().Get(id);
    EXPECT_TRUE(item);
    return item ? *item : Item{};
  }
  // Writes to a folder apart from the uploads, so a stored image can only be there because the
  // capture put it there. The same name overwrites the earlier file.
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    fs::path p = dir_.path() / "outside" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // The log grows over the whole test, so finding nothing means the text has not been written up
  // to this point.
  std::string Log() { return ReadFileBytes(dir_.path() / "engram.log").value_or(""); }

  // Members are destroyed in reverse order, so the service goes before the settings, server and
  // directory it uses.
  engram::testing::TempDir dir_;
  FakeAiServer ai_{"/v1", 16};
  std::shared_ptr<AppConfig> config_ = std::make_shared<AppConfig>();
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  MemoryServiceOptions options_ = Fast();
  std::shared_ptr<MemoryService> service_;
};

TEST_F(MemoryServiceTest, AiOffFillsTheRecordByRulesWithoutAnyChat) {
  UseAi(false, false);
  Item returned = Capture("  Remember to call the dentist.\nSecond line  ");
  EXPECT_EQ(returned.Title, MemoryService::kPlaceholderTitle);
  EXPECT_EQ(returned.Status, kStatusPending);
  EXPECT_EQ(returned.Content, "Remember to call the dentist.\nSecond line");
  // Processing without AI may already have asked for its own sync as well.
  EXPECT_GE(recorder_->Count("sync 2500"), 1u);

  Item done = Settled(returned.Id);
  EXPECT_EQ(done.Title, "Remember to call the dentist");
  EXPECT_EQ(done.Summary, returned.Content);
  EXPECT_EQ(done.Tags, std::vector<std::string>{"health"});
  EXPECT_TRUE(done.People.empty());
  EXPECT_FALSE(done.EventDate);
  EXPECT_EQ(done.Todo, "call the dentist");
  EXPECT_EQ(ai_.ChatCount(), 0u);
  EXPECT_EQ(ai_.EmbeddingCount(), 0u);  // embeddings need AI as well
  // Nothing failed: the record is found by its text and waits for an AI to be embedded.
  EXPECT_EQ(done.IndexStatus, kIndexPending);
  EXPECT_FALSE(done.IndexError);
  EXPECT_EQ(Log().find("[Vectorize] retrying"), std::string::npos);
  EXPECT_EQ(recorder_->Count("tick 1500"), 1u);
  // One sync for the capture and one for the processing. The exact number can be checked only now
  // that the work has settled.
  EXPECT_EQ(recorder_->Count("sync 2500"), 2u);
  EXPECT_GE(recorder_->Count("cache"), 2u);
  EXPECT_NE(Log().find("AI is off"), std::string::npos);
  EXPECT_EQ(Log().find("[Upgrade]"), std::string::npos);
}

TEST_F(MemoryServiceTest, AiOnFillsFromTheAnswerAndIndexes) {
  // The object sits between other words to show that it is cut out of the reply and the rest is
  // ignored.
  ai_.EnqueueChat(FakeAiServer::Chat("Here you go: " + AiJson("Dentist visit") + " Bye."));
  std::vector<std::string> processed;
  std::mutex m;
  // Added before the capture so that no event is missed. The handler may run on a background
  // thread, hence the lock, and it refers to local variables, so the work must settle before they
  // are read.
  Service().ItemProcessed().Add([&](const std::string& id) {
    std::lock_guard lock(m);
    processed.push_back(id);
  });
  Item returned = Capture("Dentist on Thursday with Ann");
  Item done = Settled(returned.Id);
  EXPECT_EQ(done.Title, "Dentist visit");
  EXPECT_EQ(done.Summary, "AI summary");
  EXPECT_EQ(done.Tags, std::vector<std::string>{"health"});
  EXPECT_EQ(done.People, std::vector<std::string>{"Ann"});
  EXPECT_EQ(done.EventDate, "2025-05-01");
  EXPECT_FALSE(done.Todo);
  EXPECT_EQ(done.IndexStatus, kIndexIndexed);
  EXPECT_FALSE(done.IndexError);
  EXPECT_TRUE(done.IndexedAt);
  EXPECT_EQ(recorder_->Count("tick 1500"), 0u);
  EXPECT_EQ(processed, std::vector<std::string>{returned.Id});

  // The request: JSON mode, 500 tokens, the record's text as plain text (no list of parts,
  // which text-only services refuse).
  auto chats = ai_.ChatRequests();
  ASSERT_EQ(chats.size(), 1u);
  Json body = Json::parse(chats[0].body);
  EXPECT_EQ(body["max_tokens"], 500);
  EXPECT_EQ(body["response_format"]["type"], "json_object");
  const Json& content = body["messages"][0]["content"];
  ASSERT_TRUE(content.is_string()) << content;
  EXPECT_NE(content.get<std::string>().find("Dentist on Thursday with Ann"), std::string::npos);
  // The vectors: the record's search text went to the workspace file.
  auto inputs = ai_.EmbeddedInputs();
  ASSERT_FALSE(inputs.empty());
  // The AI's title is part of the embedded text, which shows that vectorizing came after the
  // answer was stored.
  EXPECT_NE(inputs.back()[0].find("Dentist visit"), std::string::npos);
  EXPECT_TRUE(fs::exists(Service().Vectors().VectorsPath(kUser)));
}

TEST_F(MemoryServiceTest, ImageWithVisionSendsTheImageAndAppendsItsText) {
  ai_.EnqueueChat(FakeAiServer::Chat(AiJson("Receipt", ",\"extracted_text\":\"TOTAL 12.50\"")));
  // The temporary name wraps the uploaded one; the capture strips the added part again, so
  // FileName is plain "receipt.png".
  std::string path = WriteFile(MemoryService::UploadTempFileName("receipt.png"), kPng);
  // Blank text is accepted when an image comes with it and is stored as empty content.
  Item returned = Capture("   ", path);
  EXPECT_EQ(returned.Content, "");
  EXPECT_EQ(returned.MimeType, "image/png");
  EXPECT_EQ(returned.StoredName, returned.Id + ".png");
  EXPECT_EQ(returned.FileName, "receipt.png");

  fs::path stored = fs::path(Service().UploadsDir()) / *returned.StoredName;
  EXPECT_EQ(ReadFileBytes(stored), kPng);
  // The file must be readable and writable by its owner alone, and the folder open to its owner
  // alone.
  struct stat st {};
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Service().UploadsDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Item done = Settled(returned.Id);
  EXPECT_EQ(done.Title, "Receipt");
  EXPECT_EQ(done.Content, "TOTAL 12.50");
  auto chats = ai_.ChatRequests();
  ASSERT_EQ(chats.size(), 1u);
  Json body = Json::parse(chats[0].body);
  EXPECT_EQ(body["model"], "vision-model");
  const Json& parts = body["messages"][0]["content"];
  // The text comes first and the image second, as a data URL holding exactly the captured bytes.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1]["image_url"]["url"], "data:image/png;base64," + Base64Encode(kPng));

  // Processing again does not append the same text twice.
  ai_.EnqueueChat(FakeAiServer::Chat(AiJson("Receipt", ",\"extracted_text\":\"TOTAL 12.50\"")));
  Service().ProcessAsync(returned.Id);
  EXPECT_EQ(Settled(returned.Id).Content, "TOTAL 12.50");
}

TEST_F(MemoryServiceTest, ImageWithoutVisionGetsTheFileNameAsTitleAndNoChat) {
  UseAi(true, false);
  std::string path = WriteFile("holiday photo.jpg", kJpeg);
  Item done = Settled(Capture(std::nullopt, path).Id);
  EXPECT_EQ(done.Title, "holiday photo");
  EXPECT_EQ(ai_.ChatCount(), 0u);
  // Embeddings have a model of their own, so the record is still indexed although the chat model
  // is blank.
  EXPECT_EQ(done.IndexStatus, kIndexIndexed);
  EXPECT_NE(Log().find("image analysis is off"), std::string::npos);
  EXPECT_EQ(Log().find("[Upgrade]"), std::string::npos);
}

TEST_F(MemoryServiceTest, SlowGarbageOrBrokenAnswersStoreTheFallbackAndUpgrade) {
  struct Case {
    const char* name;
    std::vector<FakeAiServer::Reply> replies;  // processing's, then the upgrade's
    const char* final_title;
    const char* log_text;
  };
  // In the first row the answer takes 900 ms against a budget of 400, so the fallback is stored
  // and the upgrade's reply then replaces it. Where the second reply fails too, the fallback title
  // "Buy oat milk" stays. Either way the record ends up ready and indexed.
  const Case cases[] = {
      {"time-out then answer",
       {FakeAiServer::Delayed(FakeAiServer::Chat(AiJson("Late")), 900ms),
        FakeAiServer::Chat(AiJson("Upgraded"))},
       "Upgraded",
       "AI timed out after 400 ms"},
      {"no JSON twice",
       {FakeAiServer::Chat("I cannot help"), FakeAiServer::Chat("still no object")},
       "Buy oat milk",
       "held no JSON object"},
      {"broken then answer",
       {FakeAiServer::Chat("{\"title\": oops}"), FakeAiServer::Chat(AiJson("Fixed"))},
       "Fixed",
       "AI failed"},
      {"server error then answer",
       {FakeAiServer::Status(500), FakeAiServer::Chat(AiJson("Recovered"))},
       "Recovered",
       "AI failed"},
      {"dropped twice",
       {FakeAiServer::Dropped(), FakeAiServer::Dropped()},
       "Buy oat milk",
       "AI failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Queued before the capture, because processing can start before Ingest has returned.
    for (const auto& r : c.replies) ai_.EnqueueChat(r);
    Item done = Settled(Capture("Buy oat milk").Id);
    EXPECT_EQ(done.Title, c.final_title);
    EXPECT_EQ(done.Status, kStatusReady);
    EXPECT_EQ(done.IndexStatus, kIndexIndexed);
    EXPECT_NE(Log().find(c.log_text), std::string::npos) << Log();
    ai_.ClearRequests();
  }
  // Only an answer that came writes the upgrade line; a reply without an object writes none.
  std::string log = Log();
  EXPECT_NE(log.find("-> Upgraded"), std::string::npos);
  EXPECT_NE(log.find("-> Fixed"), std::string::npos);
}

TEST_F(MemoryServiceTest, AnEditDuringTheAiCallIsKept) {
  // The handler needs the record's id, which the test learns only when Ingest returns, so it waits
  // for the promise. It has to be a shared future because the handler calls get() twice.
  std::promise<std::string> id_promise;
  std::shared_future<std::string> id = id_promise.get_future().share();
  ai_.SetChatHandler([&](const auto&, const auto&) -> std::optional<FakeAiServer::Reply> {
    // The user edits the record while the AI is thinking.
    Service().Repo().UpdateField(id.get(), "title", std::string("My own title"));
    Service().Repo().UpdateField(id.get(), "todo", std::string("my todo"));
    return FakeAiServer::Chat(AiJson("AI title", ",\"todo\":\"AI todo\""));
  });
  // The wait for the id and the two edits count against the budget; with 400 ms a slow run could
  // time out and store the fallback instead of merging the answer.
  options_.text_ai_budget = 3s;
  std::string error;
  auto item = Service().Ingest("Pick up the parcel", std::nullopt, error);
  ASSERT_TRUE(item);
  id_promise.set_value(item->Id);
  Item done = Settled(item->Id);
  // The merge goes field by field: a value changed since processing read the record wins over the
  // AI's, and the others are filled in.
  EXPECT_EQ(done.Title, "My own title");
  EXPECT_EQ(done.Todo, "my todo");
  EXPECT_EQ(done.Summary, "AI summary");  // fields nobody touched take the AI's values
  EXPECT_EQ(done.Tags, std::vector<std::string>{"health"});
}

TEST_F(MemoryServiceTest, VectorizingRetriesThenGivesUpWithTheCauseOrTheTimeOutText) {
  // The first attempt's embeddings hang past their budget; the retry's first attempt works.
  ai_.EnqueueEmbeddings(FakeAiServer::Delayed(FakeAiServer::Raw(200, "{}"), 1500ms));
  Item done = Settled(Capture("Retry me").Id);
  EXPECT_EQ(done.IndexStatus, kIndexIndexed);
  EXPECT_FALSE(done.IndexError);
  // The line announces the further try after the first retry has failed, so a success on that
  // retry leaves none.
  EXPECT_EQ(Log().find("[Vectorize] retrying"), std::string::npos);

  // Every attempt fails with an error: the stored error is the error's cause, which the
  // time-out text would hide.
  ai_.SetEmbeddingsFailure(FakeAiServer::Status(400));
  Item failed = Settled(Capture("Never indexed").Id);
  EXPECT_EQ(failed.IndexStatus, kIndexFailed);
  EXPECT_EQ(failed.IndexError,
            std::string(AiService::kEmbeddingFailedText) + ": AI service answered HTTP 400");
  EXPECT_NE(Log().find("[Vectorize] retrying " + failed.Id), std::string::npos);

  // Embeddings that never answer: every attempt runs out of its budget.
  ai_.SetEmbeddingsFailure(FakeAiServer::Hang());
  Item slow = Settled(Capture("Hanging embeddings").Id);
  EXPECT_EQ(slow.IndexStatus, kIndexFailed);
  // No attempt brought an error of its own, so the general time-out text is stored.
  EXPECT_EQ(slow.IndexError, MemoryService::kIndexTimeoutError);

  // A record deleted before the retry reads it: nothing is written. It goes while the AI holds
  // the first attempt's embeddings, so the retry finds nothing to retry.
  ai_.SetEmbeddingsFailure(FakeAiServer::Hang());
  auto deleted = std::make_shared<std::atomic<bool>>(false);
  // The hook runs for each embeddings request, and exchange() lets only the first matching one
  // delete. The flag is shared by value, so it lives as long as the hook does.
  ai_.SetEmbeddingsHook([this, deleted](const std::vector<std::string>& inputs) {
    bool doomed = false;
    for (const auto& input : inputs)
      doomed = doomed || input.find("Deleted soon") != std::string::npos;
    if (!doomed || deleted->exchange(true)) return;
    for (const Item& item : Service().Repo().All())
      if (item.Content == "Deleted soon") Service().Repo().Delete(item.Id);
  });
  // Settled() is not used here because it would fail on a record that is gone.
  Item doomed = Capture("Deleted soon");
  EXPECT_TRUE(Service().WaitForBackgroundWork(20s));
  ai_.SetEmbeddingsHook(nullptr);
  EXPECT_TRUE(deleted->load());
  EXPECT_FALSE(Service().Repo().Get(doomed.Id));
  EXPECT_EQ(Log().find("[Vectorize] retrying " + doomed.Id), std::string::npos);
  ai_.SetEmbeddingsFailure(std::nullopt);
}

TEST_F(MemoryServiceTest, AnswersAreClampedAndAnExistingTodoIsKept) {
  std::string people;
  // P0 to P24 are 25 names, and the limit of 20 keeps the first ones, so the last is P19. In the
  // same way 130 title characters become 120, and 1001 summary characters become 1000.
  for (int i = 0; i < 25; ++i)
    people += std::string(i ? "," : "") + "\"P" + std::to_string(i) + "\"";
  ai_.EnqueueChat(FakeAiServer::Chat("{\"title\":\"" + std::string(130, 't') + "\",\"summary\":\"" +
                                     std::string(1001, 's') + "\",\"people\":[" + people + "]}"));
  Item item;
  item.Id = "with-todo";
  item.Title = MemoryService::kPlaceholderTitle;
  item.Content = "A quiet afternoon";
  item.Todo = "water the plants";
  item.Status = kStatusPending;
  item.CreatedAt = item.UpdatedAt = Db::UtcNowFloored();
  Service().Repo().Insert(item);
  Service().ProcessAsync(item.Id);
  Item done = Settled(item.Id);
  EXPECT_EQ(done.Title, std::string(120, 't'));
  EXPECT_EQ(done.Summary, std::string(1000, 's'));
  ASSERT_EQ(done.People.size(), 20u);
  EXPECT_EQ(done.People.back(), "P19");
  EXPECT_EQ(done.Todo, "water the plants");
  EXPECT_EQ(recorder_->Count("tick 1500"), 1u);
}

TEST_F(MemoryServiceTest, AMissingImageGoesAsTextUnderTheImageBudget) {
  // Slower than the text budget, within the image budget.
  ai_.EnqueueChat(FakeAiServer::Delayed(FakeAiServer::Chat(AiJson("From text")), 500ms));
  Item item;
  item.Id = "lost-image";
  item.Title = MemoryService::kPlaceholderTitle;
  item.Content = "caption";
  // No file of this name is ever written, so the record claims an image that cannot be read.
  item.StoredName = "lost-image.png";
  item.MimeType = "image/png";
  item.CreatedAt = item.UpdatedAt = Db::UtcNowFloored();
  Service().Repo().Insert(item);
  Service().ProcessAsync(item.Id);
  EXPECT_EQ(Settled(item.Id).Title, "From text");
  Json content = Json::parse(ai_.ChatRequests().at(0).body)["messages"][0]["content"];
  // A plain string means that no image part was sent. The 500 ms answer still counted, so the
  // budget follows the record's claim to be an image, not what is sent.
  EXPECT_TRUE(content.is_string()) << content;
}

TEST_F(MemoryServiceTest, StoredNamesNeverLeaveTheUploadsFolder) {
  // A record pulled from elsewhere names a file outside the uploads folder.
  WriteFile("secret.png", kPng);
  // Puts a real PNG where "../secret.png" leads from a folder directly inside the data directory.
  // If such a name were followed, the image would be found and the request would hold a list of
  // parts.
  fs::copy_file(dir_.path() / "outside" / "secret.png", dir_.path() / "secret.png");
  for (const char* name : {"../secret.png", "../outside/secret.png", "/etc/hostname", "..", "."}) {
    SCOPED_TRACE(name);
    Item item;
    // The number of chats so far makes the id: each round adds one, so no two records share it.
    item.Id = "pulled-" + std::to_string(ai_.ChatCount());
    item.Title = "pulled";
    item.StoredName = name;
    item.MimeType = "image/png";
    item.CreatedAt = item.UpdatedAt = Db::UtcNowFloored();
    Service().Repo().Insert(item);
    ai_.EnqueueChat(FakeAiServer::Chat(AiJson("x")));
    Service().ProcessAsync(item.Id);
    // Read without waiting, since the chat has been made by the time ProcessAsync returns.
    auto chats = ai_.ChatRequests();
    ASSERT_FALSE(chats.empty());
    Json content = Json::parse(chats.back().body)["messages"][0]["content"];
    EXPECT_TRUE(content.is_string()) << content;  // text only: nothing outside the folder was read
  }
}

TEST_F(MemoryServiceTest, CaptureRefusalsLeaveNothingBehind) {
  UseAi(false, false);
  // Exactly the limit, and one byte more for the second file. Both begin like a bitmap, so size is
  // the only thing that sets them apart.
  std::string big(MemoryService::kMaxImageBytes, '\0');
  big.replace(0, 2, "BM");
  std::string at_limit = WriteFile("at-limit.bmp", big);
  big.push_back('\0');
  std::string over = WriteFile("over.bmp", big);

  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> path;
    std::string error;
  };
  // An empty path is not the same as no path: it says that an image was meant, so the capture
  // fails even though there is text. The short file has 11 bytes, and the last row shows that RIFF
  // alone is not enough, because WebP and WAVE share it.
  const Case cases[] = {
      {"blank text, no image", std::string(" \n\t "), std::nullopt,
       MemoryService::kEmptyCaptureError},
      {"no text, no image", std::nullopt, std::nullopt, MemoryService::kEmptyCaptureError},
      {"one byte over 12 MiB", std::nullopt, over, MemoryService::kImageTooLargeError},
      {"empty path with text", std::string("text"), std::string(""),
       MemoryService::kImageFailedError},
      {"missing file", std::nullopt, (dir_.path() / "nope.png").string(),
       MemoryService::kImageFailedError},
      {"a folder", std::nullopt, dir_.str(), MemoryService::kImageFailedError},
      {"too short", std::nullopt, WriteFile("short.bmp", std::string("BM") + std::string(9, '\0')),
       ImageService::kTooShortMessage},
      {"WAVE", std::nullopt, WriteFile("sound.webp", "RIFF\x01\x02\x03\x04WAVEfmt "),
       ImageService::kUnsupportedMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case to prove that a refusal writes its own message.
    std::string error = "stale";
    auto item = Service().Ingest(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt,
                                 c.path, error);
    EXPECT_FALSE(item);
    EXPECT_EQ(error, c.error);
  }
  // Checked before the accepted capture below, which does leave a file and a record.
  EXPECT_TRUE(fs::is_empty(Service().UploadsDir()));
  EXPECT_TRUE(Service().Repo().All().empty());

  Item accepted = Capture(std::nullopt, at_limit);
  EXPECT_EQ(accepted.MimeType, "image/bmp");
  EXPECT_EQ(fs::file_size(fs::path(Service().UploadsDir()) / *accepted.StoredName),
            MemoryService::kMaxImageBytes);
}

TEST_F(MemoryServiceTest, OnlyTheBytesDecideTheFormatAndNamesAreCleaned) {
  UseAi(false, false);
  // The bytes are JPEG under a .png name: type and stored extension follow the bytes, while the
  // name shown to the user stays as given.
  Item jpeg = Capture("look", WriteFile("photo.png", kJpeg));
  EXPECT_EQ(jpeg.MimeType, "image/jpeg");
  EXPECT_EQ(jpeg.StoredName, jpeg.Id + ".jpg");
  EXPECT_EQ(jpeg.FileName, "photo.png");

  // A name that cleaning would remove entirely is kept as it was.
  std::string bare = MemoryService::UploadTempFileName("");
  // With no uploaded name there is nothing but the temporary part, and stripping it would leave an
  // empty name.
  EXPECT_EQ(MemoryService::CleanFileName("/tmp/" + bare), bare);
  EXPECT_EQ(MemoryService::CleanFileName("/x/" + MemoryService::UploadTempFileName("a b.png")),
            "a b.png");
  EXPECT_EQ(MemoryService::CleanFileName("plain.png"), "plain.png");

  // Two captures in the same instant: different ids and files.
  Item a = Capture(std::nullopt, WriteFile("same.png", kPng));
  // Same name and same bytes as before, so neither can be what the id is made from.
  Item b = Capture(std::nullopt, WriteFile("same.png", kPng));
  EXPECT_NE(a.Id, b.Id);
  EXPECT_NE(a.StoredName, b.StoredName);
}

TEST_F(MemoryServiceTest, BytesThatAreNotUtf8AreReplacedOnceAtCapture) {
  UseAi(false, false);
  // C3 opens a two-byte character that x does not continue, FF never occurs in UTF-8, and E9 opens
  // a longer one that the end cuts off. Each becomes one replacement character, and the x is kept.
  const std::string raw = std::string("ok ") + char(0xC3) + "x" + char(0xFF) + " caf" + char(0xE9);
  const std::string text = "ok \uFFFDx\uFFFD caf\uFFFD";
  std::string error;
  auto item = Service().Ingest(raw, WriteFile("a.png", kPng), error,
                               std::string("photo") + char(0xFE) + ".png");
  ASSERT_TRUE(item) << error;
  // What the capture answers, what is stored and what processing reads are the same text.
  EXPECT_EQ(item->Content, text);
  EXPECT_EQ(item->FileName, "photo\uFFFD.png");
  Item stored = Settled(item->Id);
  EXPECT_EQ(stored.Content, text);
  EXPECT_EQ(stored.FileName, item->FileName);
  // The title is made by rules from the content, and cutting it must not split a character.
  EXPECT_TRUE(IsValidUtf8(stored.Title));
}

TEST_F(MemoryServiceTest, StagedUploadsArePrivateAndInsideTheDataDirectory) {
  std::string path = Service().StageUpload(kPng);
  EXPECT_EQ(fs::path(path).parent_path(), dir_.path() / "incoming");
  // Our own short name: the uploaded one may be too long for the file system.
  EXPECT_LE(fs::path(path).filename().string().size(), 64u);
  std::string error;
  // The name passed as the last argument takes the place of the staged file's own short name.
  auto item = Service().Ingest("staged", path, error, "evil name.png");
  ASSERT_TRUE(item) << error;
  EXPECT_EQ(item->FileName, "evil name.png");
  Settled(item->Id);
  struct stat st {};
  // The staged file is still there after the capture has settled: Ingest copies it and does not
  // move it.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_.path() / "incoming").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Work that a fault ends is logged, once per kind of failure: two records whose processing
// meets a full disk leave one warning, not one per record.
TEST_F(MemoryServiceTest, WorkThatAFullDiskEndsIsLoggedOncePerKind) {
  // Declared before the pool so that it is destroyed after it; the pool's work may still reach the
  // database through this disk.
  testing::FullDiskVfs disk;
  Db::ResetForTesting();
  Db::Initialize(dir_.str());  // connections from here on meet the disk
  UseAi(false, false);
  Executor pool(1, 1);  // held busy until the disk is full
  options_.executor = &pool;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Blocks the pool, so both captures are stored while there is room and their processing waits in
  // the queue. The lambda holds its own copy of the future.
  pool.Post([released] { released.wait(); });
  Capture("First note written before the disk filled up");
  Capture("Second note written before the disk filled up");

  // The disk has to be full before the release, or a record could be processed successfully first.
  disk.SetFull(true);
  release.set_value();
  EXPECT_TRUE(Service().WaitForBackgroundWork(20s));
  disk.SetFull(false);
  service_.reset();  // before the pool and the disk go
  Db::ResetForTesting();
  const std::string log = Log();
  const std::string warning = std::string(kWarningPrefix) + "background work failed: ";
  const std::size_t first = log.find(warning);
  ASSERT_NE(first, std::string::npos) << log;
  // Searches on from just past the first hit, so a second warning for the second record would be
  // found.
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
}

TEST_F(MemoryServiceTest, WorkspaceAndOwnerFollowTheSignedInUser) {
  // The service keeps the callback and may call it from background threads, so the flag is atomic
  // and shared rather than a plain local.
  auto user = std::make_shared<std::atomic<bool>>(false);
  options_.current_user = [user] {
    return *user ? std::optional<std::string>("u-42") : std::nullopt;
  };
  EXPECT_EQ(Service().WorkspaceId(), MemoryService::kDefaultWorkspaceId);
  EXPECT_FALSE(Service().CurrentOwnerId());
  *user = true;
  EXPECT_EQ(Service().WorkspaceId(), "u-42");
  // Signing in is only simulated by the flag, so the repository has to be told the new user as
  // well.
  Service().Repo().SetScopeUserId("u-42");
  Item item = Capture("Owned note");
  EXPECT_EQ(item.UserId, "u-42");
  Settled(item.Id);
  // The workspace is named after the user, so the vectors go to that user's own file.
  EXPECT_TRUE(fs::exists(Service().Vectors().VectorsPath("u-42")));
}

}  // namespace
}  // namespace engram
