#include "vectors/workspace.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "util/error.h"
#include "util/files.h"
#include "util/log.h"
#include "vectors/block_file.h"

namespace engram::vectors {

void Change::ApplyTo(Snapshot& s) const {
  s.BeginChange();
  for (const auto& [rid, list] : puts) {
    if (list)
      s.Put(rid, *list);
    else
      s.Remove(rid);
  }
  s.CompactIfSparse();
}

Workspace::Workspace(std::filesystem::path dir, std::string id)
    : dir_(std::move(dir)), id_(std::move(id)) {}

Workspace::GateLock::GateLock(Workspace& workspace, const CancellationToken& token)
    : workspace_(workspace) {
  std::unique_lock lock(workspace_.gate_mutex_);
  if (!workspace_.gate_cv_.wait(lock, token.StopToken(), [&] { return !workspace_.gate_held_; }))
    throw OperationCancelled();
  workspace_.gate_held_ = true;
}

Workspace::GateLock::~GateLock() {
  {
    std::lock_guard lock(workspace_.gate_mutex_);
    workspace_.gate_held_ = false;
  }
  workspace_.gate_cv_.notify_one();
}

std::filesystem::path Workspace::VectorsPath() const {
  return dir_ / VectorFile::VectorsFileName(id_);
}
std::filesystem::path Workspace::LegacyPath() const {
  return dir_ / VectorFile::LegacyVectorsFileName(id_);
}
std::filesystem::path Workspace::MetaPath() const { return dir_ / VectorFile::MetaFileName(id_); }

Workspace::Files Workspace::Look() const {
  return {VectorFile::IdIfPresent(VectorsPath()), VectorFile::IdIfPresent(LegacyPath())};
}

std::shared_ptr<const Snapshot> Workspace::Load() {
  std::unique_lock lock(m_);
  if (ahead_ && !ahead_->taken) {
    ahead_->taken = ahead_->done = true;  // this caller loads now
    ahead_.reset();
    cv_.notify_all();
  }
  for (;;) {
    const Files now = Look();
    if (!now.blocks && !now.legacy) {
      if (!durable_ || durable_files_ != now) {
        durable_ = Snapshot::Empty();
        durable_files_ = now;
        source_ = {};
      }
      return durable_;
    }
    if (durable_ && durable_files_ == now) return durable_;
    // A save of ours renames its file into place before it records which file that is; until
    // it ends, readers keep the version before it instead of reading the new one again.
    if (saving_) {
      if (durable_) return durable_;
      cv_.wait(lock);
      continue;
    }
    if (loading_) {
      cv_.wait(lock);
      continue;
    }
    loading_ = true;
    ++loads_;
    lock.unlock();

    std::shared_ptr<const Snapshot> loaded;
    Files seen;
    FileId source;
    try {
      loaded = ReadFiles(seen, source);
    } catch (...) {
      lock.lock();
      loading_ = false;
      loading_rows_.reset();
      cv_.notify_all();
      throw;
    }
    lock.lock();
    loading_ = false;
    loading_rows_.reset();
    cv_.notify_all();
    if (!loaded) continue;  // removed meanwhile: look again
    durable_ = loaded;
    durable_files_ = seen;
    source_ = source;
    return loaded;
  }
}

Workspace::Searchable Workspace::LoadForSearch() {
  bool rows_alone = false;
  {
    std::unique_lock lock(m_);
    for (;;) {
      if (loading_ && loading_rows_) return {nullptr, loading_rows_};
      // A load runs, or the pool's load has begun and is about to: its rows come soon.
      if (loading_ || (ahead_ && ahead_->taken && !ahead_->done)) {
        cv_.wait(lock);
        continue;
      }
      // The pool's load has not begun: it builds the records, and this search reads only the
      // rows of the same file rather than wait for that load or run it itself.
      rows_alone = ahead_ && !saving_ && !(durable_ && durable_files_ == Look());
      break;
    }
  }
  if (rows_alone && !VectorFile::IdIfPresent(LegacyPath())) {
    if (auto rows = BlockFile::ReadRows(VectorsPath())) return {nullptr, std::move(rows)};
  }
  return {Load(), nullptr};
}

std::shared_ptr<Workspace::Ahead> Workspace::ClaimLoadAhead() {
  std::lock_guard lock(m_);
  if (!ahead_) ahead_ = std::make_shared<Ahead>();
  return ahead_;
}

void Workspace::RunLoadAhead(const std::shared_ptr<Ahead>& ahead) {
  {
    std::lock_guard lock(m_);
    if (ahead->taken) return;
    ahead->taken = true;
  }
  auto end = [&] {
    std::lock_guard lock(m_);
    ahead->done = true;
    if (ahead_ == ahead) ahead_.reset();
    cv_.notify_all();
  };
  try {
    Load();
  } catch (...) {
    end();
    throw;
  }
  end();
}

void Workspace::OfferRows(std::shared_ptr<const BlockRows> rows) {
  std::lock_guard lock(m_);
  loading_rows_ = std::move(rows);
  cv_.notify_all();
}

std::shared_ptr<const Snapshot> Workspace::ReadFiles(Files& seen, FileId& source) {
  const auto blocks_path = VectorsPath();
  const auto legacy_path = LegacyPath();
  // A legacy file may hold newer content than the block file; its rows are not offered then.
  BlockFile::RowsReady offer;
  if (!VectorFile::IdIfPresent(legacy_path))
    offer = [this](std::shared_ptr<const BlockRows> rows) { OfferRows(std::move(rows)); };
  auto blocks = BlockFile::Read(blocks_path, offer);
  const auto legacy = VectorFile::IdIfPresent(legacy_path);
  if (blocks && (!legacy || *legacy == blocks->source)) {
    if (legacy && ::unlink(legacy_path.c_str()) != 0 && errno != ENOENT)
      LogWarning("vector store: cannot remove the migrated " + legacy_path.filename().string() +
                 ": " + std::strerror(errno));
    seen = {blocks->id, VectorFile::IdIfPresent(legacy_path)};
    source = blocks->source;
    return blocks->snapshot;
  }
  // A legacy file that no block file was made from: its content is the newest.
  FileId legacy_id;
  auto parsed = VectorFile::ReadLegacy(legacy_path, legacy_id);
  if (!parsed) {
    if (!blocks) return nullptr;
    seen = {blocks->id, std::nullopt};
    source = blocks->source;
    return blocks->snapshot;
  }
  blocks.reset();
  try {
    // Other workspace files of interrupted saves may lie beside it; no save runs now.
    RemoveStaleTempFiles(blocks_path);
    BlockFile::Write(blocks_path, *parsed, legacy_id);
    auto migrated = BlockFile::Read(blocks_path);
    if (!migrated || !(migrated->source == legacy_id))
      throw std::runtime_error("the block file changed while it was written");
    if (::unlink(legacy_path.c_str()) != 0 && errno != ENOENT)
      LogWarning("vector store: cannot remove the migrated " + legacy_path.filename().string() +
                 ": " + std::strerror(errno));
    LogInfo("Vector store: moved " + legacy_path.filename().string() + " to " +
            blocks_path.filename().string());
    seen = {migrated->id, VectorFile::IdIfPresent(legacy_path)};
    source = legacy_id;
    return migrated->snapshot;
  } catch (const std::exception& e) {
    // The legacy file stays and is read as it is; the next save writes a block file.
    LogWarning("vector store: moving " + legacy_path.filename().string() +
               " to the block format failed: " + e.what());
    seen = {VectorFile::IdIfPresent(blocks_path), legacy_id};
    source = legacy_id;
    return parsed;
  }
}

std::shared_ptr<const Snapshot> Workspace::HeadLocked() {
  {
    std::lock_guard lock(m_);
    if (head_ && (!queued_.empty() || saving_)) return head_;
  }
  // Nothing waits for a save, so the file is the newest state (and may be another writer's).
  auto durable = Load();
  std::lock_guard lock(m_);
  if (head_ && (!queued_.empty() || saving_)) return head_;
  head_ = durable;
  return durable;
}

std::shared_ptr<Ticket> Workspace::CommitLocked(std::shared_ptr<const Snapshot> head,
                                                Change change) {
  auto next = std::make_shared<Snapshot>(*head);
  change.ApplyTo(*next);
  auto ticket = std::make_shared<Ticket>();
  std::lock_guard lock(m_);
  if (head_ != head) {
    // A failed save put the head back meanwhile; the change goes on top of what is there now.
    next = std::make_shared<Snapshot>(*head_);
    change.ApplyTo(*next);
  }
  head_ = std::move(next);
  for (const auto& [rid, list] : change.puts) unsaved_[rid] = ticket;
  queued_.emplace_back(std::move(change), ticket);
  return ticket;
}

std::shared_ptr<Ticket> Workspace::UnsavedChangeOf(const std::string& record_id) {
  std::lock_guard lock(m_);
  auto it = unsaved_.find(record_id);
  return it == unsaved_.end() ? nullptr : it->second;
}

void Workspace::WaitSaved(const std::shared_ptr<Ticket>& ticket) {
  std::unique_lock lock(m_);
  while (!ticket->done) {
    if (saving_) {
      cv_.wait(lock);
      continue;
    }
    // No save runs: this caller writes every change that waits, its own among them.
    if (loading_) {
      // A load may be migrating the legacy file into the very file this save would write.
      cv_.wait(lock);
      continue;
    }
    saving_ = true;
    auto snapshot = head_;
    auto batch = std::move(queued_);
    queued_.clear();
    const FileId source = source_;
    ++saves_;
    changes_ += batch.size();
    lock.unlock();

    std::exception_ptr error;
    Files written;
    try {
      // A malformed meta file fails the save.
      auto active_source = VectorFile::ReadActiveSource(MetaPath());
      BlockFile::Write(VectorsPath(), *snapshot, source);
      VectorFile::WriteMeta(MetaPath(), active_source);
      written = {VectorFile::IdOf(VectorsPath()), VectorFile::IdIfPresent(LegacyPath())};
    } catch (...) {
      error = std::current_exception();
    }

    lock.lock();
    if (error) {
      // The file holds what it held before: so does the head, with the changes that came
      // after this save began on top.
      auto base = durable_ ? durable_ : Snapshot::Empty();
      if (queued_.empty()) {
        head_ = base;
      } else {
        auto next = std::make_shared<Snapshot>(*base);
        for (const auto& [change, t] : queued_) change.ApplyTo(*next);
        head_ = std::move(next);
      }
    } else {
      durable_ = snapshot;
      durable_files_ = written;
    }
    for (auto& [change, t] : batch) {
      t->done = true;
      t->error = error;
      for (const auto& [rid, list] : change.puts) {
        auto it = unsaved_.find(rid);
        if (it != unsaved_.end() && it->second == t) unsaved_.erase(it);
      }
    }
    saving_ = false;
    cv_.notify_all();
  }
  if (ticket->error) std::rethrow_exception(ticket->error);
}

void Workspace::ForgetFile() {
  std::lock_guard lock(m_);
  durable_.reset();
  if (queued_.empty() && !saving_) head_.reset();
}

void Workspace::DrainLocked() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return !saving_ && queued_.empty() && !loading_; });
  durable_.reset();
  head_.reset();
}

WorkspaceStats Workspace::Stats() {
  std::lock_guard lock(m_);
  return {loads_, saves_, changes_, queued_.size(), saving_};
}

}  // namespace engram::vectors
