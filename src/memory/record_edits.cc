// Changes to records that already exist: edits from the page, deletions, records and
// deletions pulled by sync, the account wipe, and the background vector work they start.

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "ai/ai_service.h"
#include "memory/memory_service.h"
#include "storage/account_rows.h"
#include "storage/db.h"
#include "storage/item.h"
#include "storage/item_repository.h"
#include "storage/relation_repository.h"
#include "storage/sync_store.h"
#include "storage/sync_verdict.h"
#include "util/files.h"
#include "util/log.h"
#include "util/timers.h"
#include "vectors/vector_store.h"

namespace engram {
namespace {

constexpr int kEmbeddingVersion = 1;

// Writes, as the user's change, the editable fields of `edited` whose value differs from `base`.
void WriteChangedFields(const ItemRepository& repo, const Item& edited, const Item& base) {
  std::vector<ItemRepository::FieldValue> changes;
  for (const char* field : kEditableFields) {
    auto value = edited.EditableValue(field);
    if (value != base.EditableValue(field)) changes.emplace_back(field, std::move(value));
  }
  repo.UpdateEdited(edited.Id, changes);
}

}  // namespace

// ---- Background vector work ----

MemoryService::VectorAttempt MemoryService::RefreshVectorsNow(const Item& item,
                                                              std::string* error) {
  if (!ai_->Enabled()) return VectorAttempt::kNoAi;
  // A record of an account that is no longer signed in (a meeting saved after its recorder
  // signed out) goes to that account's vectors.
  const bool foreign = item.UserId && item.UserId != CurrentOwnerId();
  ItemRepository owner_repo;
  if (foreign) owner_repo.SetScopeUserId(item.UserId);
  const ItemRepository& repo = foreign ? owner_repo : *repo_;
  try {
    vectors_->UpsertAsync(*ai_, foreign ? *item.UserId : WorkspaceId(), item.Id, item.SearchText(),
                          CancellationToken::None(), ai_->EmbeddingModelName(), kEmbeddingVersion,
                          LiveRecords());
    repo.UpdateIndexStatus(item.Id, kIndexIndexed, std::nullopt);
    return VectorAttempt::kStored;
  } catch (const std::exception& e) {
    if (!ai_->Enabled()) return VectorAttempt::kNoAi;
    if (error) *error = e.what();
    MarkIndexFailed(repo, item.Id, e.what());
    ScheduleVectorRetry();
    return VectorAttempt::kFailed;
  }
}

void MemoryService::StartVectorRefresh(const std::string& id,
                                       std::function<void(const std::string&)> report) {
  StartAiWork([id, report = std::move(report)](MemoryService& self) {
    std::optional<Item> item;
    try {
      item = self.repo_->Get(id);
    } catch (const std::exception& e) {
      MarkIndexFailed(*self.repo_, id, e.what());
      report(e.what());
      return;
    }
    if (!item) return;  // deleted meanwhile: nothing to embed, no status to write
    std::string error;
    if (self.RefreshVectorsNow(*item, &error) == VectorAttempt::kFailed) report(error);
  });
}

void MemoryService::StartVectorRefresh(const Item& item,
                                       std::function<void(const std::string&)> report) {
  StartAiWork([item, report = std::move(report)](MemoryService& self) {
    std::string error;
    if (self.RefreshVectorsNow(item, &error) == VectorAttempt::kFailed) report(error);
  });
}

void MemoryService::StartVectorRemoval(const std::string& id,
                                       std::function<void(const std::string&)> report) {
  StartBackground([id, report = std::move(report)](MemoryService& self) {
    try {
      self.vectors_->DeleteAsync(self.WorkspaceId(), id);
    } catch (const std::exception& e) {
      report(e.what());
    }
  });
}

void MemoryService::RemoveStoredFile(const std::optional<std::string>& stored_name) const {
  if (!stored_name || stored_name->empty()) return;
  // A stored name may come from another device: only a plain name inside the uploads
  // folder is ever removed, and never a folder.
  auto path = ResolveInside(uploads_dir_, *stored_name);
  if (!path) return;
  std::error_code ec;
  auto status = fs::symlink_status(*path, ec);
  if (ec || fs::is_directory(status)) return;
  fs::remove(*path, ec);
}

// ---- Edits ----

void MemoryService::Update(const Item& item) {
  // Read again just before writing: a column the edit leaves as stored is not written, so
  // it cannot put back an older value over a background write.
  auto current = repo_->Get(item.Id);
  if (current) WriteChangedFields(*repo_, item, *current);
  StartVectorRefresh(item.Id, [id = item.Id](const std::string& message) {
    LogWarning("re-embedding edited record " + id + ": " + message);
  });
  RequestSync();
}

void MemoryService::Update(const Item& edited, const Item& original) {
  WriteChangedFields(*repo_, edited, original);
  StartVectorRefresh(edited.Id, [id = edited.Id](const std::string& message) {
    LogWarning("re-embedding edited record " + id + ": " + message);
  });
  RequestSync();
}

void MemoryService::UpdateFields(const Item& edited, const std::vector<std::string>& fields) {
  std::vector<ItemRepository::FieldValue> changes;
  for (const auto& field : fields) changes.emplace_back(field, edited.EditableValue(field));
  repo_->UpdateEdited(edited.Id, changes);
  StartVectorRefresh(edited.Id, [id = edited.Id](const std::string& message) {
    LogWarning("re-embedding edited record " + id + ": " + message);
  });
  RequestSync();
}

// ---- Deletions ----

void MemoryService::Delete(const Item& item) { DeleteRecord(item, std::nullopt); }

bool MemoryService::DeleteRecord(const Item& item, const std::optional<std::string>& merged_into) {
  // Later than the version it deletes, whatever this device's clock says.
  Tombstone tombstone{
      item.Id,
      std::max(Db::Floor(Now()), Db::Floor(item.UpdatedAt) + std::chrono::microseconds(1)),
      merged_into,
      {}};
  if (merged_into) tombstone.MergeSaw = MergeSawOf(item);
  auto scope = repo_->ScopeUserId();
  const bool tombstoned = scope && !scope->empty() && *scope != kLocalUserId;
  if (tombstoned) {
    try {
      sync_->SetScopeUserId(scope);
      sync_->AddTombstone(tombstone);
    } catch (const std::exception& e) {
      LogInfo("[Delete] tombstone failed " + item.Id + ": " + e.what());
    }
  }
  if (!merged_into) {
    repo_->Delete(item.Id);
  } else if (!repo_->DeleteSynced(item.Id, tombstone, std::nullopt) && repo_->Get(item.Id)) {
    // Edited here after the merge read it: the source stays beside the merged record.
    if (tombstoned) {
      try {
        sync_->ClearPushedTombstones({tombstone});
      } catch (const std::exception& e) {
        LogInfo("[Merge] tombstone of " + item.Id + " not cleared: " + e.what());
      }
    }
    LogInfo("[Merge] " + item.Id + " was edited while it was merged; it stays beside " +
            *merged_into);
    return false;
  }
  EndRelationsOf(item.Id);
  InvalidateSearchCache();
  RemoveStoredFile(item.StoredName);
  StartVectorRemoval(item.Id, [id = item.Id](const std::string& message) {
    LogWarning("removing the vectors of deleted record " + id + ": " + message);
  });
  RequestSync();
  return true;
}

void MemoryService::EndRelationsOf(const std::string& id) {
  try {
    RelationRepository relations;
    relations.SetScopeUserId(repo_->ScopeUserId());
    relations.EndAllFor(id);
  } catch (const std::exception& e) {
    LogInfo("[Delete] relations of " + id + " not ended: " + e.what());
  }
}

// ---- Remote changes ----

bool MemoryService::ApplyRemoteItem(const Item& item) { return ApplyRemoteItems({item}).front(); }

std::vector<bool> MemoryService::ApplyRemoteItems(std::vector<Item> items,
                                                  std::optional<std::int64_t> adopt_through) {
  std::vector<bool> written = repo_->UpsertSyncedMany(items, adopt_through);
  std::vector<std::string> ready;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!written[i]) continue;
    if (items[i].Status == kStatusReady) {
      ready.push_back(items[i].Id);
    } else if (items[i].Status == kStatusPending) {
      // Processing state is each device's own: a record that lands unprocessed (its creator
      // still at it, or stopped before it finished) is processed here, as a capture is.
      StartAiWork(
          [id = items[i].Id](MemoryService& self) { self.ProcessAsync(id, self.stop_.Token()); });
    }
  }
  // The pass embeds the rows as stored when it runs, not these copies: a local write that
  // lands meanwhile must not have its vectors replaced by the pulled text.
  QueuePulledVectors(ready);
  return written;
}

void MemoryService::QueuePulledVectors(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  {
    std::lock_guard lock(pulled_mutex_);
    pulled_.insert(ids.begin(), ids.end());
    if (pulled_pass_) return;
    pulled_pass_ = true;
  }
  try {
    StartBackground([](MemoryService& self) { self.EmbedPulledRecords(); });
  } catch (const std::exception& e) {
    // Not started: the records keep their index status for the retry or the next backfill.
    std::lock_guard lock(pulled_mutex_);
    pulled_pass_ = false;
    LogInfo(std::string("[Sync] embedding pulled records not started: ") + e.what());
  }
}

void MemoryService::EmbedPulledRecords() {
  const CancellationToken stop = stop_.Token();
  for (;;) {
    std::vector<std::string> ids;
    {
      std::lock_guard lock(pulled_mutex_);
      // Stopped: what is left keeps its index status for the next start's backfill.
      if (pulled_.empty() || stop.IsCancellationRequested()) {
        pulled_.clear();
        pulled_pass_ = false;
        return;
      }
      ids.assign(pulled_.begin(), pulled_.end());
      pulled_.clear();
    }
    if (!ai_->Enabled()) {
      // Nothing can be embedded: the records keep their status, and the vector retry takes
      // them once the AI answers (as it takes every record without vectors).
      ScheduleVectorRetry();
      continue;
    }
    const std::string workspace = WorkspaceId();
    const std::size_t limit = BackfillLimit();
    std::set<std::string> attempted;
    try {
      for (std::size_t at = 0; at < ids.size(); at += limit) {
        std::vector<std::string> slice(
            ids.begin() + static_cast<std::ptrdiff_t>(at),
            ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + limit)));
        std::vector<Item> batch;
        for (auto& item : repo_->GetByIds(slice))
          if (item.Status == kStatusReady) batch.push_back(std::move(item));
        if (!batch.empty()) EmbedBatch(workspace, batch, stop, attempted, "[Sync] pulled records:");
      }
    } catch (const OperationCancelled&) {
      // Ends at the check above.
    } catch (const std::exception& e) {
      LogInfo(std::string("[Sync] embedding pulled records failed: ") + e.what());
    }
  }
}

void MemoryService::ApplyRemoteDelete(const std::string& id) {
  ApplyRemoteDelete(id, std::nullopt, std::nullopt);
}

bool MemoryService::ApplyRemoteDelete(const std::string& id,
                                      const std::optional<Tombstone>& deletion,
                                      std::optional<std::int64_t> unchanged_through) {
  auto row = repo_->DeleteSynced(id, deletion, unchanged_through);
  if (!row) return false;
  InvalidateSearchCache();
  RemoveStoredFile(row->StoredName);
  StartVectorRemoval(id, [id](const std::string& message) {
    LogInfo("[Sync] removing the vectors of deleted record " + id + ": " + message);
  });
  return true;
}

// ---- Account wipe ----

int MemoryService::BurnAll() {
  auto records = repo_->All();
  const std::optional<std::string> user = repo_->ScopeUserId();
  int deleted = EraseAccountRows(user.value_or(std::string()));
  for (const auto& record : records) RemoveStoredFile(record.StoredName);
  InvalidateSearchCache();

  // The vector files hold the records' text: they go too.
  const std::string workspace = WorkspaceId();
  try {
    vectors_->DeleteWorkspaceAsync(workspace);
  } catch (const std::exception& e) {
    LogInfo("[Wipe] vector files of " + workspace + ": " + e.what());
  }
  // Vector work that was already running can still write chunks of a wiped record after
  // this point; a clean-up removes them once that work has ended (or the wait is over).
  auto sweep = [workspace, user](MemoryService& self) {
    self.SweepWipedWorkspace(workspace, user);
  };
  bool now;
  {
    std::lock_guard lock(background_mutex_);
    now = background_running_ == 0;
    if (!now) after_background_.push_back(sweep);
  }
  try {
    if (now) {
      StartBackground(sweep);
    } else {
      std::weak_ptr<MemoryService> weak = weak_from_this();
      TimerService::Shared().Schedule(options_.wipe_sweep_wait, [weak] {
        if (auto self = weak.lock()) self->StartWaitingCleanUps();
      });
    }
  } catch (const std::exception& e) {
    LogInfo(std::string("[Wipe] clean-up not started: ") + e.what());
  }
  return deleted;
}

void MemoryService::StartWaitingCleanUps() {
  std::vector<std::function<void(MemoryService&)>> waiting;
  {
    std::lock_guard lock(background_mutex_);
    waiting.swap(after_background_);
    background_running_ += waiting.size();
  }
  for (auto& clean_up : waiting) PostCountedBackground(std::move(clean_up));
}

void MemoryService::SweepWipedWorkspace(const std::string& workspace,
                                        const std::optional<std::string>& user_id) {
  // The wiped user's rows, whoever is signed in by now: records that user made after the
  // wipe keep their chunks.
  ItemRepository wiped;
  wiped.SetScopeUserId(user_id);
  try {
    int removed = vectors_->PruneOrphansAsync(
        workspace, [&](const std::string& id) { return wiped.Get(id).has_value(); });
    if (removed > 0)
      LogInfo("[Wipe] removed late vectors of " + std::to_string(removed) + " records");
  } catch (const std::exception& e) {
    LogInfo("[Wipe] clean-up of " + workspace + ": " + e.what());
  }
}

}  // namespace engram
