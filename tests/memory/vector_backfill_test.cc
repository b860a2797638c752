// The start-up backfill, the demonstration records, and the vector store's batched upsert
// and workspace removal that they rely on.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "memory/record_fixture.h"
#include "support/wait_until.h"
#include "util/cancellation.h"
#include "util/error.h"
#include "util/log.h"

namespace engram {
namespace {

using testing::At;
using testing::FakeAiServer;
namespace fs = std::filesystem;

// Runs the backfill, the demo seeding and the vector store against real files and checks each
// result from several sides: the index status in the repository, the record ids in the vector
// store, the number of embedding requests and the lines in the log. The request count and the log
// both add up over a test, so a test that prepares vectors with Embed clears the requests before
// it counts, and a repeated run expects the log counts of both runs together. Queued replies are
// used up in request order, which makes the order of the records part of several tests. The batch
// tests below go through one helper that notes what was already stored when each record was
// reported.
class VectorBackfillTest : public testing::RecordFixture {};

TEST_F(VectorBackfillTest, BackfillResetsStaleStatesPrunesOrphansAndEmbedsReadyRecords) {
  struct Case {
    const char* name;
    std::size_t batch;
  };
  for (const Case& c : {Case{"one write per record", 1}, Case{"batched writes", 64}}) {
    SCOPED_TRACE(c.name);
    options_.backfill_batch_records = c.batch;
    // The service is dropped before the database and folder under it are wiped. The next Service()
    // call builds a new one from options_, which is how the batch size of this case takes effect.
    // The log lies in the wiped folder too, so its line counts start at zero for each case.
    service_.reset();
    Db::ResetForTesting();
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    Db::Initialize(dir_.str());
    SetLogPath((dir_.path() / "engram.log").string());

    Store("stale", "Stale run", "left indexing by a crash", At(2025, 1, 1));
    Service().Repo().UpdateIndexStatus("stale", kIndexIndexing, std::nullopt);
    Store("fresh", "Fresh", "never embedded", At(2025, 1, 2));
    Item pending;
    pending.Id = "pending";
    pending.Title = "Still processing";
    pending.Content = "waits for processing";
    pending.Status = kStatusPending;
    pending.CreatedAt = pending.UpdatedAt = At(2025, 1, 3);
    Service().Repo().Insert(pending);
    Service().Repo().UpdateIndexStatus("pending", kIndexIndexing, std::nullopt);
    // Marked indexed, but its vectors are gone.
    Store("lost", "Lost vectors", "indexed once, its vectors gone", At(2025, 1, 4));
    Service().Repo().UpdateIndexStatus("lost", kIndexIndexed, std::nullopt);
    // Embed writes to the workspace without inserting a record, so both ghosts are vectors with no
    // row behind them, which is what the pruning looks for.
    Embed(kUser, "ghost-1", "a record deleted long ago");
    Embed(kUser, "ghost-2", "another deleted one");
    // Drops the two requests made for the ghosts; the count of 3 below is then the backfill's own:
    // "stale", "fresh" and "lost".
    ai_.ClearRequests();

    Service().BackfillVectorsAsync();
    EXPECT_EQ(Service().Repo().Get("stale")->IndexStatus, kIndexIndexed);
    EXPECT_EQ(Service().Repo().Get("fresh")->IndexStatus, kIndexIndexed);
    EXPECT_EQ(Service().Repo().Get("pending")->IndexStatus, kIndexPending);  // reset, not embedded
    EXPECT_EQ(VectorIds(kUser), (std::vector<std::string>{"fresh", "lost", "stale"}));
    EXPECT_EQ(ai_.EmbeddingCount(), 3u);
    EXPECT_EQ(CountIn(Log(), "[Backfill] removed vectors of 2 deleted records"), 1u);
    EXPECT_EQ(CountIn(Log(), "[Backfill] embedded 3, failed 0, of 3 records"), 1u);

    // A second run finds nothing to prune and nothing changed to embed.
    ai_.ClearRequests();
    Service().BackfillVectorsAsync();
    EXPECT_EQ(ai_.EmbeddingCount(), 0u);
    // Still 1, from the first run, because the log was not cleared. The summary line now appears
    // twice: a record whose vectors are already up to date counts as embedded even though it made
    // no request.
    EXPECT_EQ(CountIn(Log(), "removed vectors"), 1u);
    EXPECT_EQ(CountIn(Log(), "[Backfill] embedded 3, failed 0, of 3 records"), 2u);
  }
}

TEST_F(VectorBackfillTest, AFailedRecordIsMarkedAndLoggedAndTheRestGoOn) {
  // Newest first: "b" is embedded first and fails.
  Store("a", "Older", "older record", At(2025, 1, 1));
  Store("b", "Newer", "newer record", At(2025, 1, 2));
  // The one queued reply goes to the first embedding request, so the creation dates decide which
  // record fails. "a" then gets the server's normal answer.
  ai_.EnqueueEmbeddings(FakeAiServer::Status(400));
  Service().BackfillVectorsAsync();
  auto b = Service().Repo().Get("b");
  EXPECT_EQ(b->IndexStatus, kIndexFailed);
  EXPECT_TRUE(b->IndexError && !b->IndexError->empty());
  EXPECT_EQ(Service().Repo().Get("a")->IndexStatus, kIndexIndexed);
  EXPECT_EQ(VectorIds(kUser), std::vector<std::string>{"a"});
  EXPECT_EQ(CountIn(Log(), "[Backfill] embedded 1, failed 1, of 2 records; first failure b: "), 1u);
}

// With the AI off no record is tried or failed: one line says so, not one line each.
TEST_F(VectorBackfillTest, WithTheAiOffOneLineStandsForEveryRecord) {
  UseAi(false);
  for (int i = 0; i < 5; ++i)
    Store("r" + std::to_string(i), "Note", "record " + std::to_string(i), At(2025, 1, 1 + i));
  Service().BackfillVectorsAsync();
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(Service().Repo().Get("r" + std::to_string(i))->IndexStatus, kIndexFailed);
  // The two counts work together: one backfill line in total, and one that says there is no AI, so
  // no summary or per-record line can have been written beside it.
  EXPECT_EQ(CountIn(Log(), "[Backfill]"), 1u) << Log();
  EXPECT_EQ(CountIn(Log(), "[Backfill] no AI"), 1u) << Log();
}

TEST_F(VectorBackfillTest, AnEmptyStoreLogsThreeZerosAndNoPrune) {
  Service().BackfillVectorsAsync();
  EXPECT_EQ(CountIn(Log(), "[Backfill] embedded 0, failed 0, of 0 records"), 1u);
  EXPECT_EQ(CountIn(Log(), "removed vectors"), 0u);
  // A run with nothing to embed must not leave an empty vector file behind.
  EXPECT_FALSE(fs::exists(Service().Vectors().VectorsPath(kUser)));
}

TEST_F(VectorBackfillTest, ACancelledBackfillStopsBeforeTheNextRecord) {
  Store("a", "One", "first record", At(2025, 1, 1));
  auto source = CancellationSource();
  source.Cancel();
  // A token cancelled before the call makes the backfill throw, unlike a cancellation that arrives
  // during an embedding request, which the next test expects to end without an exception.
  EXPECT_THROW(Service().BackfillVectorsAsync(source.Token()), OperationCancelled);
  EXPECT_EQ(Service().Repo().Get("a")->IndexStatus, kIndexPending);
  EXPECT_EQ(ai_.EmbeddingCount(), 0u);
  EXPECT_EQ(CountIn(Log(), "[Backfill] embedded"), 0u);
}

TEST_F(VectorBackfillTest, ACancellationInsideTheVectorStoreEndsTheBackfillQuietly) {
  // Newest first: "b" is stored unchanged already (no request), "a" hangs in its embedding
  // request until the backfill is cancelled.
  Store("a", "Older", "older record", At(2025, 1, 1));
  Item b = Store("b", "Newer", "newer record", At(2025, 1, 2));
  // The text has to be exactly what the backfill would embed for "b". With any other text "b"
  // would need a request of its own and take the hanging reply meant for "a".
  Embed(kUser, "b", b.SearchText());
  ai_.ClearRequests();
  ai_.EnqueueEmbeddings(FakeAiServer::Hang());
  CancellationSource source;
  std::thread canceller([&] {
    // Waits until the request for "a" has reached the server. The requests were cleared after
    // Embed; otherwise that earlier request would satisfy the wait and the cancellation could come
    // before the backfill got to "a".
    ai_.WaitForRequests(1);
    source.Cancel();
  });
  EXPECT_NO_THROW(Service().BackfillVectorsAsync(source.Token()));
  canceller.join();
  EXPECT_EQ(Service().Repo().Get("b")->IndexStatus, kIndexIndexed);
  // An interrupted record goes on waiting and is not marked failed, while "b", settled before the
  // cancellation, keeps its indexed status.
  EXPECT_EQ(Service().Repo().Get("a")->IndexStatus, kIndexPending);
  EXPECT_EQ(VectorIds(kUser), std::vector<std::string>{"b"});
  EXPECT_EQ(CountIn(Log(), "[Backfill] embedded"), 0u);
  EXPECT_EQ(CountIn(Log(), "[Backfill] a: "), 0u);
}

TEST_F(VectorBackfillTest, SeedDemoWritesFiveRecordsOnce) {
  EXPECT_EQ(Service().SeedDemo(), 5);
  Settle();
  // Five records are written but the search cache is invalidated once, for the whole seeding and
  // not per record.
  EXPECT_EQ(recorder_->Count("cache"), 1u);
  EXPECT_EQ(recorder_->Count("sync 2500"), 0u);
  auto demo = Service().Repo().ListByOrigin(MemoryService::kDemoOrigin, 10);
  ASSERT_EQ(demo.size(), 5u);
  std::multiset<int> ages;
  std::set<std::string> sources;
  for (const auto& item : demo) {
    SCOPED_TRACE(item.Title);
    // Age in whole days, rounded down twice: first to hours, then by the integer division. A
    // record 47 hours old gives 47 / 24 = 1.
    auto age =
        std::chrono::duration_cast<std::chrono::hours>(clock_->Now() - item.CreatedAt).count() / 24;
    ages.insert(static_cast<int>(age));
    EXPECT_EQ(item.UpdatedAt, clock_->Now());
    EXPECT_EQ(item.Summary, item.Content);
    EXPECT_EQ(item.EventDate, FormatLocal(item.CreatedAt, MemoryService::kPromptDateTimeFormat));
    EXPECT_EQ(item.Status, kStatusReady);
    EXPECT_EQ(item.UserId, kUser);
    EXPECT_EQ(item.IndexStatus, kIndexIndexed);
    ASSERT_EQ(item.Tags.size(), 1u);
    EXPECT_TRUE(item.Tags[0] == "study" || item.Tags[0] == "meeting");
    ASSERT_TRUE(item.SourceId);
    // Searching backwards from position 0 can only match at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(item.SourceId->rfind(MemoryService::kDemoSourcePrefix, 0), 0u);
    sources.insert(*item.SourceId);
  }
  // A multiset, because two of the records are both two days old; a set would hide one of them.
  EXPECT_EQ(ages, (std::multiset<int>{0, 1, 2, 2, 90}));
  EXPECT_EQ(sources.size(), 5u);
  EXPECT_EQ(VectorIds(kUser).size(), 5u);

  // Seeding fills only what is missing: nothing while all five exist, then exactly one after a
  // deletion, which brings the total back to five. A deleted demo record is therefore not barred
  // from coming back.
  EXPECT_EQ(Service().SeedDemo(), 0);
  Service().Delete(demo[0]);
  EXPECT_EQ(Service().SeedDemo(), 1);
  Settle();
  EXPECT_EQ(Service().Repo().ListByOrigin(MemoryService::kDemoOrigin, 10).size(), 5u);
}

// ---- The vector store's batched upsert and workspace removal ----

class VectorBatchTest : public testing::RecordFixture {
 protected:
  // One report from the batched upsert. The stored ids are read inside the callback, so they show
  // whether the write came before or after the report.
  struct Outcome {
    std::string id;
    bool ok;
    std::vector<std::string> stored;  // record ids in the file when the outcome arrived
  };
  // Upserts the records for the test user and returns the reports in the order they came. The list
  // is captured by reference and returned right after the call, so every report has to arrive
  // before UpsertManyAsync returns. The callback loads the store, and `also` may even write to it,
  // so reports must come at a point where the store accepts further calls.
  std::vector<Outcome> Run(const std::vector<VectorStore::UpsertRequest>& records,
                           std::size_t batch,
                           const CancellationToken& token = CancellationToken::None(),
                           std::function<void(const std::string&)> also = nullptr) {
    std::vector<Outcome> out;
    Service().Vectors().UpsertManyAsync(Service().Ai(), kUser, records, token,
                                        Service().Ai().EmbeddingModelName(), 1,
                                        [&](const std::string& id, std::exception_ptr error) {
                                          out.push_back({id, error == nullptr, VectorIds(kUser)});
                                          if (also) also(id);
                                        },
                                        {batch, std::chrono::milliseconds(60000)});
    return out;
  }
};

TEST_F(VectorBatchTest, RecordsAreWrittenOncePerBatchAndReportedAfterTheWrite) {
  // With a batch of 2, "r1" and "r2" are written together and then reported. "r3" opens the next
  // batch, blank "r4" is reported while "r3" still waits, and "r5" fills the batch, so "r3" and
  // "r5" are written together. The four texts that are not blank make the four requests.
  auto out = Run({{"r1", "one"}, {"r2", "two"}, {"r3", "three"}, {"r4", "   "}, {"r5", "five"}}, 2);
  ASSERT_EQ(out.size(), 5u);
  // r4 is blank and absent: settled at once, before the batch it sits between.
  EXPECT_EQ(out[0].id, "r1");
  EXPECT_EQ(out[0].stored, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(out[1].id, "r2");
  EXPECT_EQ(out[2].id, "r4");
  EXPECT_EQ(out[2].stored, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(out[3].id, "r3");
  EXPECT_EQ(out[3].stored, (std::vector<std::string>{"r1", "r2", "r3", "r5"}));
  for (const auto& o : out) EXPECT_TRUE(o.ok) << o.id;
  EXPECT_EQ(ai_.EmbeddingCount(), 4u);

  // Unchanged records make no request; a blank text removes a stored record.
  ai_.ClearRequests();
  out = Run({{"r1", "one"}, {"r2", ""}}, 64);
  EXPECT_EQ(ai_.EmbeddingCount(), 0u);
  EXPECT_EQ(VectorIds(kUser), (std::vector<std::string>{"r1", "r3", "r5"}));
}

TEST_F(VectorBatchTest, AWriterThatCameLaterKeepsItsVersion) {
  Embed(kUser, "x", "old text of x");
  Embed(kUser, "y", "y stays as it is");
  ai_.ClearRequests();
  // While "x" waits in the batch, another writer stores a newer text for it and removes "z"
  // (which the batch is about to store).
  Run({{"x", "batch text of x"}, {"z", "batch text of z"}, {"y", "y stays as it is"}}, 64,
      CancellationToken::None(), [&](const std::string& id) {
        // "y" is unchanged, so it is reported without waiting for a write, while "x" and "z" are
        // embedded but still held in the batch of 64. Acting on "y" alone matters: if the later
        // reports of "x" and "z" also wrote, the other writer's texts would win even if the batch
        // had overwritten them.
        if (id != "y") return;
        Embed(kUser, "x", "newest text of x");
        Embed(kUser, "z", "z from elsewhere");
      });
  auto store = Service().Vectors().LoadAsync(kUser);
  EXPECT_EQ(store->Items.at("x").at(0)->Text, "newest text of x");
  EXPECT_EQ(store->Items.at("z").at(0)->Text, "z from elsewhere");
}

TEST_F(VectorBatchTest, ACancellationWritesWhatWasEmbeddedAndStops) {
  CancellationSource source;
  // Kept outside the call, because the exception would lose the list that Run returns.
  std::vector<Outcome> out;
  EXPECT_THROW(
      {
        Service().Vectors().UpsertManyAsync(Service().Ai(), kUser,
                                            {{"a", "first"}, {"b", ""}, {"c", "third"}},
                                            source.Token(), Service().Ai().EmbeddingModelName(), 1,
                                            [&](const std::string& id, std::exception_ptr error) {
                                              out.push_back({id, error == nullptr, {}});
                                              // Blank "b" is reported at once, so the cancellation
                                              // falls between the embedding of "a", which waits in
                                              // the batch, and that of "c".
                                              if (id == "b") source.Cancel();
                                            },
                                            {64, std::chrono::milliseconds(60000)});
      },
      OperationCancelled);
  // The embedded "a" is still written and reported before the exception leaves, so its paid-for
  // request is not wasted. "c" is neither stored nor reported, which leaves two outcomes: "b",
  // then "a".
  EXPECT_EQ(VectorIds(kUser), std::vector<std::string>{"a"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].id, "a");
  EXPECT_TRUE(out[1].ok);
}

TEST_F(VectorBatchTest, AFailedEmbeddingFailsOnlyItsRecord) {
  // Rejects the first request, the one for "bad". A failed embedding reaches the callback as an
  // error and does not end the call, whereas a cancellation is thrown.
  ai_.EnqueueEmbeddings(FakeAiServer::Status(400));
  auto out = Run({{"bad", "fails"}, {"good", "works"}}, 64);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, "bad");
  EXPECT_FALSE(out[0].ok);
  EXPECT_EQ(out[1].id, "good");
  EXPECT_TRUE(out[1].ok);
  EXPECT_EQ(VectorIds(kUser), std::vector<std::string>{"good"});
}

TEST_F(VectorBatchTest, DeletingAWorkspaceRemovesItsFilesOnly) {
  Embed(kUser, "a", "mine");
  Embed("other", "b", "theirs");
  auto dir = Service().Vectors().Directory();
  // A temporary file named after the workspace's vector file goes with the workspace. The next
  // line makes a directory with a similar name, which has to stay, since only files are removed.
  // The stream is a temporary object, so the file is closed before the deletion starts.
  std::ofstream(dir / ".me.vectors.bin.tmp-123456") << "mine";
  fs::create_directory(dir / ".me.meta.json.tmp-folder");
  EXPECT_TRUE(Service().Vectors().DeleteWorkspaceAsync(kUser));
  EXPECT_FALSE(fs::exists(Service().Vectors().VectorsPath(kUser)));
  EXPECT_FALSE(fs::exists(Service().Vectors().MetaPath(kUser)));
  EXPECT_FALSE(fs::exists(dir / ".me.vectors.bin.tmp-123456"));
  EXPECT_TRUE(fs::is_directory(dir / ".me.meta.json.tmp-folder"));
  EXPECT_EQ(VectorIds("other"), std::vector<std::string>{"b"});
  // Loading a removed workspace gives an empty store, and it must not create the files again: the
  // second deletion below returns false because it finds nothing to remove.
  EXPECT_TRUE(VectorIds(kUser).empty());
  EXPECT_FALSE(Service().Vectors().DeleteWorkspaceAsync(kUser));
  // A name that would lead out of the vector folder is refused with an exception, not reported as
  // a workspace that does not exist.
  EXPECT_THROW(Service().Vectors().DeleteWorkspaceAsync("../x"), std::invalid_argument);
}

// Vectors of two embedding models (or of two vector sizes) mean nothing to each other. After
// such a change every record is embedded again in the background, counted as waiting until it
// is; meanwhile a search by meaning compares none of the old vectors with the new.
TEST_F(VectorBackfillTest, AChangeOfEmbeddingModelOrSizeEmbedsEveryRecordAgain) {
  enum class Change { kModelAtRestart, kModelWhileRunning, kSizeWhileRunning };
  struct Case {
    const char* name;
    Change change;
  };
  for (const Case& c : {Case{"another model at the next start", Change::kModelAtRestart},
                        Case{"another model while running", Change::kModelWhileRunning},
                        Case{"another vector size while running", Change::kSizeWhileRunning}}) {
    SCOPED_TRACE(c.name);
    // Background work of the previous case may still use the database and the files, so it is
    // stopped and awaited before they are reset. In the first case there is no service yet.
    if (service_) {
      service_->StopBackground();
      ASSERT_TRUE(service_->WaitForBackgroundWork(20s));
      service_.reset();
    }
    Db::ResetForTesting();
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    Db::Initialize(dir_.str());
    SetLogPath((dir_.path() / "engram.log").string());
    ai_.SetVectorsDependOnModel(true);
    ai_.SetDimension(16);
    ai_.SetEmbeddingsHook(nullptr);
    UseAi(true);
    options_.backfill_limit = 2;  // the start-up batch holds only the newest records
    options_.vector_retry_delay = 1h;

    // The oldest of the five records, so it lies outside a start-up batch of two. The search after
    // the backfill must find it all the same, which shows that the older records are embedded as
    // well.
    Store("trip", "Train trip", "Booked the train trip to Vienna.", At(2025, 1, 1));
    for (int i = 0; i < 4; ++i)
      Store("note-" + std::to_string(i), "Groceries", "Buy apples, bread and cheese.",
            At(2025, 2, 1 + i));
    Service().BackfillVectorsAsync();
    auto found = Service().Vectors().SearchAsync(Service().Ai(), kUser, "train trip", 24);
    ASSERT_FALSE(found.empty());
    ASSERT_EQ(found[0].RecordId, "trip");

    // In the size case the model name stays the same, so only the length of the vectors tells old
    // from new.
    const std::string model = c.change == Change::kSizeWhileRunning ? "embed-model" : "embed-v2";
    // How many records wait when the first of them is embedded again.
    auto waiting_at_first = std::make_shared<std::atomic<int>>(-1);
    // The hook gets a repository of its own, scoped to the user, because service_ is dropped and
    // rebuilt in the restart case. It holds this and the counter by shared pointer, as it stays
    // installed after this pass of the loop has ended.
    auto repo = std::make_shared<ItemRepository>();
    repo->SetScopeUserId(std::string(kUser));
    ai_.SetEmbeddingsHook([waiting_at_first, repo](const std::vector<std::string>& inputs) {
      // Skips the search question, which is embedded through the same server but is no record, and
      // every request after the first count.
      if (inputs == std::vector<std::string>{"train trip"} || waiting_at_first->load() >= 0) return;
      int unset = -1;
      // Stores the count only while the value is still -1, so of two requests arriving together
      // just one sets it. The expected value is 5: all records are marked as waiting before the
      // first is embedded again, not one by one.
      waiting_at_first->compare_exchange_strong(unset, repo->CountIndexWaiting());
    });
    switch (c.change) {
      case Change::kModelAtRestart:
        // The old service goes before the setting changes, so it never sees the new model; the new
        // service has to discover the old vectors by itself during its start-up backfill.
        service_.reset();
        config_->Update([&](Settings& s) { s.EmbeddingModel = model; });
        Service().BackfillVectorsAsync();
        break;
      case Change::kModelWhileRunning:
        config_->Update([&](Settings& s) { s.EmbeddingModel = model; });
        // Nothing of the old model is compared with the new.
        EXPECT_TRUE(
            Service().Vectors().SearchAsync(Service().Ai(), kUser, "train trip", 24).empty());
        Service().AiAvailabilityChanged();  // as a saved settings change does
        break;
      case Change::kSizeWhileRunning:
        // Nothing notifies the service here. The search alone has to notice that its 24 values do
        // not fit the stored 16 and start the new embedding.
        ai_.SetDimension(24);
        // The first question embedded at the new size finds the old size stale.
        EXPECT_TRUE(
            Service().Vectors().SearchAsync(Service().Ai(), kUser, "train trip", 24).empty());
        break;
    }
    // Both conditions are needed: the waiting count could also be zero before the change has been
    // noticed, while the stale list looks at the vectors themselves.
    ASSERT_TRUE(testing::WaitUntil([&] {
      return Service().Repo().CountIndexWaiting() == 0 &&
             Service().Vectors().StaleRecords(kUser, model).empty();
    })) << Log();
    EXPECT_EQ(waiting_at_first->load(), 5);
    auto store = Service().Vectors().LoadAsync(kUser);
    ASSERT_EQ(store->Items.size(), 5u);
    for (const auto& [id, chunks] : store->Items) {
      EXPECT_EQ(Service().Repo().Get(id)->IndexStatus, kIndexIndexed) << id;
      for (const auto& chunk : chunks) {
        EXPECT_EQ(chunk->EmbeddingModel, model) << id;
        // 24 in the size case and 16 in the other two, so no vector of the old size may be left
        // among the chunks.
        EXPECT_EQ(chunk->Vector.size(), static_cast<std::size_t>(ai_.Dimension())) << id;
      }
    }
    // The same question must find the trip again, now through a vector of the expected model, so
    // the empty results seen during a change last only until the records are embedded again.
    auto hits = Service().Vectors().SearchAsync(Service().Ai(), kUser, "train trip", 24);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].RecordId, "trip");
    EXPECT_EQ(hits[0].EmbeddingModel, model);
    EXPECT_GT(hits[0].Score, 0.5);
  }
}

}  // namespace
}  // namespace engram
