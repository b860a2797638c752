// Work on many records at once: the start-up backfill that brings the current vector
// workspace in line with the item table, and the demonstration records.

#include <exception>

#include "ai/ai_service.h"
#include "memory/memory_service.h"
#include "vectors/vector_store.h"
#include "settings/app.h"
#include "storage/db.h"
#include "storage/item.h"
#include "storage/item_repository.h"
#include "util/crypto.h"
#include "util/instant.h"
#include "util/trace.h"

namespace engram {
namespace {

constexpr int kEmbeddingVersion = 1;

std::string MessageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// One demonstration record. Tags use TagVocabulary positions.
struct DemoRow {
  const char* key;
  const char* title;
  const char* text;
  const char* todo;  // null: none
  std::size_t tag_position;
  std::vector<const char*> people;
  int age_days;
};

const std::vector<DemoRow>& DemoRows() {
  static const std::vector<DemoRow> rows{
      {"reading-plan", "Finish reading Deep Work",
       "Reading plan with Alice: finish the last three chapters of Deep Work this week and note the key ideas.",
       "Finish the last three chapters of Deep Work", 2, {"Alice"}, 0},
      {"team-sync", "Weekly team sync",
       "Weekly sync with Bob and Carol: the release moves to next Friday and Carol owns the test plan.",
       "Send the updated release plan to Bob and Carol", 4, {"Bob", "Carol"}, 2},
      {"statistics-course", "Statistics course, lesson 4",
       "Carol recommended the statistics course; lesson 4 explains confidence intervals with clear examples.",
       nullptr, 2, {"Carol"}, 2},
      {"spanish-class", "First Spanish class",
       "First Spanish class with Dave as teacher: greetings, numbers and the days of the week.", nullptr, 2,
       {"Dave"}, 90},
      {"exam-prep", "Certification exam preparation",
       "Eve shared her notes for the cloud certification exam; the networking section needs another review.",
       "Review the networking section of Eve's notes", 2, {"Eve"}, 1},
  };
  return rows;
}

}  // namespace

void MemoryService::BackfillVectorsAsync(const CancellationToken& token) {
  token.ThrowIfCancelled();
  try {
    BackfillVectorsCore(token);
  } catch (const OperationCancelled&) {
    // Stopped inside the vector store: the records not reached keep their state for the
    // next run, and the run ends quietly.
  }
}

void MemoryService::BackfillVectorsCore(const CancellationToken& token) {
  repo_->ResetStaleIndexing();

  const std::string workspace = WorkspaceId();
  // Looked up while the store's gate is held, so a record stored a moment ago is never
  // taken for an orphan.
  int pruned = vectors_->PruneOrphansAsync(
      workspace, [&](const std::string& id) { return repo_->Get(id).has_value(); }, token);
  if (pruned > 0) App::LogInfo("[Backfill] removed vectors of " + std::to_string(pruned) + " deleted records");

  const std::vector<Item> records = repo_->GetReady(kBackfillLimit);
  std::vector<VectorStore::UpsertRequest> requests;
  requests.reserve(records.size());
  for (const auto& r : records) requests.push_back({r.Id, r.SearchText()});

  int embedded = 0, failed = 0;
  auto fail = [&](const std::string& id, const std::string& message) {
    ++failed;
    try {
      repo_->UpdateIndexStatus(id, kIndexFailed, message);
    } catch (const std::exception&) {
    }
    App::LogInfo("[Backfill] " + id + ": " + message);
  };
  auto outcome = [&](const std::string& id, std::exception_ptr error) {
    if (error) return fail(id, MessageOf(error));
    try {
      repo_->UpdateIndexStatus(id, kIndexIndexed, std::nullopt);
      ++embedded;
    } catch (const std::exception& e) {
      fail(id, e.what());
    }
  };
  // One record after the other; the workspace file is written once per batch, not once per
  // record, so that a large workspace is not rewritten hundreds of times.
  vectors_->UpsertManyAsync(*ai_, workspace, requests, token, ai_->EmbeddingModelName(), kEmbeddingVersion, outcome,
                            {options_.backfill_batch_records, options_.backfill_batch_delay});
  App::LogInfo("[Backfill] embedded " + std::to_string(embedded) + ", failed " + std::to_string(failed) +
               ", of " + std::to_string(records.size()) + " records");
}

int MemoryService::SeedDemo() {
  const Instant now = Db::Floor(Now());
  const auto& vocabulary = TagVocabulary();
  int inserted = 0;
  for (const auto& row : DemoRows()) {
    Item item;
    item.Id = NewGuid();
    item.Title = row.title;
    item.Content = item.Summary = row.text;
    item.Tags = {vocabulary[row.tag_position]};
    for (const char* person : row.people) item.People.emplace_back(person);
    if (row.todo) item.Todo = row.todo;
    item.CreatedAt = now - std::chrono::duration_cast<Ticks>(std::chrono::days(row.age_days));
    item.UpdatedAt = now;
    item.EventDate = FormatLocal(item.CreatedAt, kPromptDateTimeFormat);
    item.Origin = kDemoOrigin;
    item.SourceId = std::string(kDemoSourcePrefix) + row.key;
    item.UserId = CurrentOwnerId();
    if (!repo_->InsertIfAbsent(item)) continue;
    ++inserted;
    StartVectorRefresh(item, [](const std::string& message) {
      TraceWarning("embedding a demo record: " + message);
    });
  }
  InvalidateSearchCache();
  return inserted;
}

}  // namespace engram
