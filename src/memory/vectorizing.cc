// Embedding a record into the current user's vector workspace: the short first attempt of
// processing, the retry task and the upgrade task.

#include "ai/ai_service.h"
#include "memory/memory_service.h"
#include "storage/item.h"
#include "storage/item_repository.h"
#include "util/log.h"
#include "util/timers.h"
#include "vectors/vector_store.h"

namespace engram {

namespace {
constexpr int kEmbeddingVersion = 1;
}  // namespace

void MemoryService::MarkIndexFailed(const ItemRepository& repo, const std::string& id,
                                    const std::string& why) {
  try {
    repo.UpdateIndexStatus(id, kIndexFailed, why);
  } catch (const std::exception& e) {
    LogWarning("recording that " + id + " was not vectorized failed: " + e.what());
  }
}

bool MemoryService::TryVectorizeAsync(const Item& item, std::chrono::milliseconds budget,
                                      const CancellationToken& token) {
  return AttemptVectorize(item, budget, token) == VectorAttempt::kStored;
}

MemoryService::VectorAttempt MemoryService::AttemptVectorize(const Item& item,
                                                             std::chrono::milliseconds budget,
                                                             const CancellationToken& token) {
  // Without an AI no request is made and nothing failed: the record stays findable by its text.
  if (!ai_->Enabled()) return VectorAttempt::kNoAi;
  if (ai_->Backoff().BackingOff()) {
    // Refused without a call: no warning per record; the vector retry embeds it once the AI
    // answers again.
    MarkIndexFailed(*repo_, item.Id, AiService::kNotAnsweringText);
    ScheduleVectorRetry();
    return VectorAttempt::kFailed;
  }
  auto source = CancellationSource::Linked({token});
  source.CancelAfter(budget);
  std::string workspace = WorkspaceId();
  try {
    vectors_->UpsertAsync(*ai_, workspace, item.Id, item.SearchText(), source.Token(),
                          ai_->EmbeddingModelName(), kEmbeddingVersion, LiveRecords());
    repo_->UpdateIndexStatus(item.Id, kIndexIndexed, std::nullopt);
    return VectorAttempt::kStored;
  } catch (const OperationCancelled&) {
    // The budget ran out (or the caller cancelled): the status stays as it was.
    return VectorAttempt::kTimedOut;
  } catch (const std::exception& e) {
    // Signed out (or the key removed) while it ran: not the record's failure.
    if (!ai_->Enabled()) return VectorAttempt::kNoAi;
    LogWarning("vectorizing " + item.Id + ": " + e.what());
    MarkIndexFailed(*repo_, item.Id, e.what());
    ScheduleVectorRetry();
    return VectorAttempt::kFailed;
  }
}

void MemoryService::VectorizeWithRetryAsync(const std::string& id) {
  auto item = repo_->Get(id);
  if (!item) return;
  // Stopping the app ends the task without a verdict; the backfill of the next start embeds.
  const CancellationToken stop = stop_.Token();
  VectorAttempt first = AttemptVectorize(*item, options_.retry_budget, stop);
  if (first == VectorAttempt::kStored || first == VectorAttempt::kNoAi ||
      stop.IsCancellationRequested())
    return;
  VectorAttempt second = first;
  // The AI fell into its back-off: a second attempt would only be refused; the vector retry
  // takes the record when the AI is back.
  if (!ai_->Backoff().BackingOff()) {
    LogInfo("[Vectorize] retrying " + id);
    if (!stop.SleepFor(options_.retry_pause)) return;
    second = AttemptVectorize(*item, options_.second_retry_budget, stop);
  }
  // A failure has stored its own message, which says more than that it took too long.
  if (second == VectorAttempt::kTimedOut && !stop.IsCancellationRequested()) {
    repo_->UpdateIndexStatus(id, kIndexFailed, std::string(kIndexTimeoutError));
    ScheduleVectorRetry();
  }
}

std::size_t MemoryService::WaitingUpgrades() const {
  std::lock_guard lock(upgrade_mutex_);
  return upgrades_waiting_.size();
}

void MemoryService::WatchAiResumedLocked() {
  if (resumed_subscription_) return;
  std::weak_ptr<MemoryService> weak = weak_from_this();
  // When the AI answers again, the waiting upgrades go and the records without vectors are
  // embedded at once rather than at the vector retry's next (possibly long) wait.
  resumed_subscription_ = ai_->Backoff().Resumed().Add([weak] {
    if (auto self = weak.lock()) {
      self->ResumeUpgrades(/*all=*/true);
      self->AiAvailabilityChanged();
    }
  });
}

void MemoryService::DeferUpgrade(const std::string& id) {
  std::lock_guard lock(upgrade_mutex_);
  if (stop_.IsCancellationRequested()) return;
  WatchAiResumedLocked();
  upgrades_waiting_.insert(id);
  ArmUpgradeCheckLocked();
}

void MemoryService::ArmUpgradeCheckLocked() {
  if (upgrade_check_armed_ || upgrades_waiting_.empty()) return;
  upgrade_check_armed_ = true;
  std::weak_ptr<MemoryService> weak = weak_from_this();
  upgrade_timer_ = TimerService::Shared().Schedule(ai_->Backoff().RetryIn(), [weak] {
    if (auto self = weak.lock()) self->ResumeUpgrades(/*all=*/false);
  });
}

void MemoryService::ResumeUpgrades(bool all) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(upgrade_mutex_);
    if (!all) upgrade_check_armed_ = false;
    if (stop_.IsCancellationRequested()) return;
    // The back-off may have ended before these were added to the wait: they all go.
    if (all || !ai_->Backoff().BackingOff()) {
      ids.assign(upgrades_waiting_.begin(), upgrades_waiting_.end());
      upgrades_waiting_.clear();
    } else if (!upgrades_waiting_.empty()) {
      ids.push_back(*upgrades_waiting_.begin());
      upgrades_waiting_.erase(upgrades_waiting_.begin());
    }
  }
  for (const std::string& id : ids)
    StartAiWork([id](MemoryService& self) { self.UpgradeAsync(id); });
}

void MemoryService::UpgradeAsync(const std::string& id) {
  auto item = repo_->Get(id);
  if (!item) return;
  const CancellationToken stop = stop_.Token();
  auto source = CancellationSource::Linked({stop});
  source.CancelAfter(options_.upgrade_ai_budget);
  const std::string prefix = "[Upgrade] " + id + " -> ";
  try {
    auto answer = AiExtractAsync(*item, source.Token());
    if (!answer) return;
    if (!ApplyMetadata(*item, answer)) return;
    TryVectorizeAsync(*item, options_.upgrade_vectorize_budget, stop);
    LogInfo(prefix + item->Title);
    return;
  } catch (const AiUnavailable&) {
    // Refused without a call: nothing to log per record.
  } catch (const OperationCancelled&) {
    if (stop.IsCancellationRequested()) return;
    LogInfo(prefix + "AI timed out after " + std::to_string(options_.upgrade_ai_budget.count()) +
            " ms");
  } catch (const std::exception& e) {
    LogInfo(prefix + e.what());
  }
  if (ai_->Backoff().BackingOff()) DeferUpgrade(id);
}

}  // namespace engram
