// Work on many records at once: the start-up backfill that brings the current vector
// workspace in line with the item table, and the demonstration records.

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <set>
#include <unordered_set>

#include "ai/ai_service.h"
#include "memory/memory_service.h"
#include "storage/db.h"
#include "storage/item.h"
#include "storage/item_repository.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/instant.h"
#include "util/log.h"
#include "util/text.h"
#include "vectors/vector_store.h"

namespace engram {
namespace {

constexpr int kEmbeddingVersion = 1;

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
      {"reading-plan",
       "Finish reading Deep Work",
       "Reading plan with Alice: finish the last three chapters of Deep Work this week and note "
       "the key ideas.",
       "Finish the last three chapters of Deep Work",
       2,
       {"Alice"},
       0},
      {"team-sync",
       "Weekly team sync",
       "Weekly sync with Bob and Carol: the release moves to next Friday and Carol owns the test "
       "plan.",
       "Send the updated release plan to Bob and Carol",
       4,
       {"Bob", "Carol"},
       2},
      {"statistics-course",
       "Statistics course, lesson 4",
       "Carol recommended the statistics course; lesson 4 explains confidence intervals with clear "
       "examples.",
       nullptr,
       2,
       {"Carol"},
       2},
      {"spanish-class",
       "First Spanish class",
       "First Spanish class with Dave as teacher: greetings, numbers and the days of the week.",
       nullptr,
       2,
       {"Dave"},
       90},
      {"exam-prep",
       "Certification exam preparation",
       "Eve shared her notes for the cloud certification exam; the networking section needs "
       "another review.",
       "Review the networking section of Eve's notes",
       2,
       {"Eve"},
       1},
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
  // The ids are read at the first look-up, while the store's gate is held, so a record stored
  // a moment ago is never taken for an orphan.
  std::optional<std::unordered_set<std::string>> ids;
  int pruned = vectors_->PruneOrphansAsync(
      workspace,
      [&](const std::string& id) {
        if (!ids) {
          const std::vector<std::string> all = repo_->AllIds();
          ids.emplace(all.begin(), all.end());
        }
        return ids->count(id) > 0;
      },
      token);
  if (pruned > 0)
    LogInfo("[Backfill] removed vectors of " + std::to_string(pruned) + " deleted records");
  if (!ai_->Enabled()) {
    LogInfo("[Backfill] no AI: records are found by their text until there is one");
    return;
  }
  MarkStaleVectors(workspace);

  // The newest ready records first, stored or not: the store skips what is unchanged, so
  // this also catches a change of embedding model. Then every other record still without
  // vectors, batch after batch, each tried once per run.
  std::set<std::string> attempted;
  EmbedBatch(workspace, repo_->GetReady(static_cast<int>(BackfillLimit())), token, attempted,
             "[Backfill]");
  EmbedRecordsWithoutVectors(workspace, attempted, token, "[Backfill]");
}

int MemoryService::MarkStaleVectors(const std::string& workspace) {
  std::weak_ptr<MemoryService> weak = weak_from_this();
  std::call_once(length_watch_, [&] {
    // Another length from the same model: what was stored at the old one is stale too.
    vectors_->SetOnVectorLengthChanged([weak] {
      if (auto self = weak.lock()) self->AiAvailabilityChanged();
    });
  });
  const std::string model = ai_->EmbeddingModelName();
  const int marked = repo_->MarkIndexPending(vectors_->StaleRecords(workspace, model));
  if (marked > 0)
    LogInfo("[Backfill] " + std::to_string(marked) + " records wait to be embedded again with " +
            model);
  return marked;
}

std::size_t MemoryService::BackfillLimit() const {
  return std::max<std::size_t>(options_.backfill_limit, 1);
}

std::vector<std::string> MemoryService::RecordsWithoutVectors(
    const std::string& workspace, const std::set<std::string>& skip) const {
  const auto ids = vectors_->RecordIds(workspace);
  const std::set<std::string> stored(ids.begin(), ids.end());
  // Only the records marked indexed but without vectors are read whole, a few hundred at a
  // time: a record whose text is blank has no chunks when it is indexed.
  const auto states = repo_->ReadyIndexStates();
  std::vector<std::string> unsure;
  for (const auto& [id, index_status] : states)
    if (index_status == kIndexIndexed && !stored.count(id) && !skip.count(id)) unsure.push_back(id);
  std::unordered_set<std::string> with_text;
  constexpr std::size_t kRead = 500;
  for (std::size_t at = 0; at < unsure.size(); at += kRead) {
    const std::vector<std::string> part(
        unsure.begin() + static_cast<std::ptrdiff_t>(at),
        unsure.begin() + static_cast<std::ptrdiff_t>(std::min(unsure.size(), at + kRead)));
    for (const Item& item : repo_->GetByIds(part))
      if (item.Status == kStatusReady && !IsBlank(item.SearchText())) with_text.insert(item.Id);
  }
  std::vector<std::string> out;
  for (const auto& [id, index_status] : states) {
    if (skip.count(id)) continue;
    if (index_status != kIndexIndexed || with_text.count(id)) out.push_back(id);
  }
  return out;
}

int MemoryService::EmbedRecordsWithoutVectors(const std::string& workspace,
                                              std::set<std::string>& attempted,
                                              const CancellationToken& token,
                                              const std::string& label) {
  const std::size_t limit = BackfillLimit();
  int failed = 0;
  // Listed again once the list is worked through: records may have lost their vectors meanwhile.
  for (std::vector<std::string> ids;
       !(ids = RecordsWithoutVectors(workspace, attempted)).empty();) {
    for (std::size_t at = 0; at < ids.size(); at += limit) {
      // A sign-in or sign-out meanwhile: the records now in scope belong to another workspace.
      if (token.IsCancellationRequested() || WorkspaceId() != workspace) return failed;
      std::vector<std::string> slice(
          ids.begin() + static_cast<std::ptrdiff_t>(at),
          ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + limit)));
      attempted.insert(slice.begin(), slice.end());
      // Read again: a record may have changed or gone while earlier batches ran.
      std::vector<Item> batch;
      for (auto& item : repo_->GetByIds(slice))
        if (item.Status == kStatusReady) batch.push_back(std::move(item));
      if (!batch.empty()) failed += EmbedBatch(workspace, batch, token, attempted, label);
    }
  }
  return failed;
}

int MemoryService::EmbedBatch(const std::string& workspace, const std::vector<Item>& records,
                              const CancellationToken& token, std::set<std::string>& attempted,
                              const std::string& label) {
  std::vector<VectorStore::UpsertRequest> requests;
  requests.reserve(records.size());
  for (const auto& r : records) {
    requests.push_back({r.Id, r.SearchText()});
    attempted.insert(r.Id);
  }

  int embedded = 0, failed = 0;
  // One line for the batch: with the AI off or away every record fails alike, and a line each
  // would fill the log at every start.
  std::string first_failure;
  auto fail = [&](const std::string& id, const std::string& message) {
    // Signed out (or the key removed) meanwhile: not the record's failure; it waits for the AI.
    if (!ai_->Enabled()) return;
    if (failed++ == 0) first_failure = id + ": " + message;
    MarkIndexFailed(*repo_, id, message);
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
  try {
    vectors_->UpsertManyAsync(
        *ai_, workspace, requests, token, ai_->EmbeddingModelName(), kEmbeddingVersion, outcome,
        {options_.backfill_batch_records, options_.backfill_batch_delay}, LiveRecords());
  } catch (const OperationCancelled&) {
    if (failed > 0) ScheduleVectorRetry();
    throw;
  }
  LogInfo(label + " embedded " + std::to_string(embedded) + ", failed " + std::to_string(failed) +
          ", of " + std::to_string(records.size()) + " records" +
          (failed > 0 ? "; first failure " + first_failure : std::string()));
  if (failed > 0) ScheduleVectorRetry();
  return failed;
}

// ---- Recovery and the vector retry ----

void MemoryService::StartRecovery() {
  auto source = std::make_shared<CancellationSource>(CancellationSource::Linked({stop_.Token()}));
  {
    std::lock_guard lock(recovery_mutex_);
    if (stop_.IsCancellationRequested()) return;
    if (recovery_) recovery_->Cancel();
    recovery_ = source;
  }
  auto end = [source](MemoryService& self) {
    std::lock_guard lock(self.recovery_mutex_);
    if (self.recovery_ == source) self.recovery_.reset();
  };
  // Once every recovered record is done, the backfill; as a task of its own, so that nothing
  // waits for the records' processing.
  auto backfill = [source, end](MemoryService& self) {
    try {
      self.BackfillVectorsAsync(source->Token());
    } catch (const OperationCancelled&) {
      // Stopped: what was not reached waits for the next start.
    } catch (const std::exception& e) {
      LogInfo(std::string("[Recovery] failed: ") + e.what());
    }
    end(self);
  };
  StartBackground([source, backfill, end](MemoryService& self) {
    try {
      self.RecoverPendingAsync(source->Token(),
                               [backfill](MemoryService& s) { s.StartBackground(backfill); });
    } catch (const OperationCancelled&) {
      end(self);
    } catch (const std::exception& e) {
      LogInfo(std::string("[Recovery] failed: ") + e.what());
      end(self);
    }
  });
}

int MemoryService::RecoverPendingAsync(const CancellationToken& token,
                                       std::function<void(MemoryService&)> then) {
  token.ThrowIfCancelled();
  const Instant before = Db::Floor(Now());
  std::vector<std::string> ids;
  for (const auto& item : repo_->GetPending()) {
    if (item.CreatedAt < before) ids.push_back(item.Id);
  }
  if (ids.empty()) {
    if (then) then(*this);
    return 0;
  }
  LogInfo("[Recovery] processing " + std::to_string(ids.size()) + " records left unprocessed");
  // Oldest first, as they were captured, in the AI lane with the other AI work: a few at a
  // time, so that a hanging AI costs its budget a few records at once, not one after another,
  // until its back-off turns the rest to the rules. The last one to end runs `then`.
  auto left = std::make_shared<std::atomic<std::size_t>>(ids.size());
  auto finish = [left, then](MemoryService& self) {
    if (left->fetch_sub(1) == 1 && then) then(self);
  };
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    std::string id = *it;
    StartAiWork([id, token, finish](MemoryService& self) {
      try {
        self.ProcessAsync(id, token);
      } catch (const std::exception& e) {
        LogInfo("[Recovery] " + id + ": " + e.what());
      }
      finish(self);
    });
  }
  return static_cast<int>(ids.size());
}

bool MemoryService::RetryVectorsAsync(const CancellationToken& token) {
  token.ThrowIfCancelled();
  const std::string workspace = WorkspaceId();
  if (ai_->Enabled()) MarkStaleVectors(workspace);
  std::vector<std::string> ids = RecordsWithoutVectors(workspace, {});
  if (ids.empty()) return true;
  if (!ai_->Enabled()) return false;

  // One record first: while the AI still fails, a pass costs one request and writes nothing.
  auto first = repo_->Get(ids.front());
  std::set<std::string> attempted{ids.front()};
  if (first) {
    try {
      vectors_->UpsertAsync(*ai_, workspace, first->Id, first->SearchText(), token,
                            ai_->EmbeddingModelName(), kEmbeddingVersion, LiveRecords());
    } catch (const OperationCancelled&) {
      throw;
    } catch (const std::exception&) {
      return false;
    }
    repo_->UpdateIndexStatus(first->Id, kIndexIndexed, std::nullopt);
  }
  return EmbedRecordsWithoutVectors(workspace, attempted, token, "[Vector retry]") == 0;
}

void MemoryService::ScheduleVectorRetry() {
  {
    std::lock_guard lock(upgrade_mutex_);
    if (!stop_.IsCancellationRequested()) WatchAiResumedLocked();
  }
  std::lock_guard lock(retry_mutex_);
  ArmVectorRetryLocked(quick_retries_ > 0 ? options_.vector_quick_retry_delay : retry_delay_);
}

void MemoryService::ArmVectorRetryLocked(std::chrono::milliseconds delay) {
  if (stop_.IsCancellationRequested()) return;
  if (retry_running_) {
    retry_again_ = true;
    return;
  }
  if (retry_armed_) return;
  retry_armed_ = true;
  const std::uint64_t generation = ++retry_generation_;
  std::weak_ptr<MemoryService> weak = weak_from_this();
  retry_timer_ = TimerService::Shared().Schedule(delay, [weak, generation] {
    if (auto self = weak.lock()) self->RunVectorRetry(generation);
  });
}

void MemoryService::AiAvailabilityChanged() {
  if (!ai_->Enabled()) return;
  TimerHandle waiting;
  {
    std::lock_guard lock(retry_mutex_);
    quick_retries_ = std::max(options_.vector_quick_retries, 0);
    retry_delay_ = options_.vector_retry_delay;
    // A pass that runs now takes what it finds; the one after it follows at the short delay.
    if (!retry_running_) {
      waiting = retry_timer_;
      retry_armed_ = false;
      ArmVectorRetryLocked(std::chrono::milliseconds(0));
    } else {
      retry_again_ = true;
    }
  }
  // The long wait it replaces; should it fire meanwhile, its generation is no longer armed.
  waiting.Cancel();
}

void MemoryService::RunVectorRetry(std::uint64_t generation) {
  // The pass is counted as background work before the lock is left, so that StopBackground
  // followed by WaitForBackgroundWork never misses one that is starting.
  std::lock_guard lock(retry_mutex_);
  if (generation != retry_generation_ || !retry_armed_) return;
  retry_armed_ = false;
  if (stop_.IsCancellationRequested() || retry_running_) return;
  retry_running_ = true;
  retry_again_ = false;
  auto pass = [](MemoryService& self) {
    bool done = false;
    try {
      done = self.RetryVectorsAsync(self.stop_.Token());
    } catch (const OperationCancelled&) {
      done = true;  // stopped: nothing is armed again
    } catch (const std::exception& e) {
      LogInfo(std::string("[Vector retry] failed: ") + e.what());
    }
    bool again;
    {
      std::lock_guard lock(self.retry_mutex_);
      self.retry_running_ = false;
      again = !done || self.retry_again_;
      if (done) {
        self.retry_delay_ = self.options_.vector_retry_delay;
        self.quick_retries_ = 0;
      } else if (self.quick_retries_ > 0) {
        --self.quick_retries_;
      } else {
        self.retry_delay_ = std::min(self.retry_delay_ * 2, self.options_.vector_retry_max_delay);
      }
    }
    if (again) self.ScheduleVectorRetry();
  };
  try {
    StartBackground(pass);
  } catch (...) {
    retry_running_ = false;
  }
}

void MemoryService::StopBackground() {
  stop_.Cancel();
  TimerHandle timer;
  {
    std::lock_guard lock(retry_mutex_);
    timer = retry_timer_;
    retry_armed_ = false;
  }
  timer.Cancel();
  {
    std::lock_guard lock(upgrade_mutex_);
    timer = upgrade_timer_;
    upgrade_check_armed_ = false;
  }
  timer.Cancel();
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
      LogWarning("embedding a demo record: " + message);
    });
  }
  InvalidateSearchCache();
  return inserted;
}

}  // namespace engram
