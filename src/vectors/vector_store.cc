/*
 * Keeps the chunks and vectors of each workspace and answers similarity searches over them. A
 * write splits its text into chunks, compares them under the workspace's gate with the newest
 * snapshot, embeds them with the gate released, then takes the gate again to commit a change and
 * waits for the save that carries it. A search embeds the query and scores it against one loaded
 * version, without taking the gate here. The workspaces share three things, guarded by a mutex
 * apiece: the map of Workspace objects, the last seen vector length per model, and the count of
 * running preloads. The Async methods other than PreloadAsync do their work before they return.
 */
#include "vectors/vector_store.h"

#include <algorithm>
#include <utility>

#include "ai/ai_service.h"
#include "util/error.h"
#include "util/executor.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"
#include "vectors/block_file.h"
#include "vectors/block_scorer.h"

namespace engram {

VectorStore::VectorStore(const std::string& data_dir) : dir_(DirectoryIn(data_dir)) {
  EnsurePrivateDirectory(dir_);
}

// Preload tasks hold `this` and a reference to a Workspace owned by this object, so destruction
// blocks until the last of them has counted itself down.
VectorStore::~VectorStore() {
  std::unique_lock lock(preload_mutex_);
  preload_cv_.wait(lock, [&] { return preloads_ == 0; });
}

// One Workspace object per id, because the gate that orders writers belongs to it. The map holds
// pointers, so the returned reference stays good after the lock is released and other ids are
// added.
vectors::Workspace& VectorStore::WorkspaceFor(const std::string& workspace) {
  std::lock_guard lock(workspaces_mutex_);
  auto& slot = workspaces_[workspace];
  // If the constructor throws, the slot stays in the map as null and the next call for this id
  // tries again.
  if (!slot) slot = std::make_unique<vectors::Workspace>(dir_, workspace);
  return *slot;
}

// ---- Names ----

std::filesystem::path VectorStore::DirectoryIn(const std::filesystem::path& data_dir) {
  return data_dir / kFolderName;
}
std::string VectorStore::VectorsFileName(std::string_view workspace) {
  return vectors::VectorFile::VectorsFileName(workspace);
}
std::string VectorStore::LegacyVectorsFileName(std::string_view workspace) {
  return vectors::VectorFile::LegacyVectorsFileName(workspace);
}
std::string VectorStore::MetaFileName(std::string_view workspace) {
  return vectors::VectorFile::MetaFileName(workspace);
}
// Throws std::invalid_argument for an id that cannot be a file name. Some callers drop the result
// and want only that check.
std::filesystem::path VectorStore::VectorsPath(std::string_view workspace) const {
  return dir_ / VectorsFileName(workspace);
}
std::filesystem::path VectorStore::LegacyVectorsPath(std::string_view workspace) const {
  return dir_ / LegacyVectorsFileName(workspace);
}
std::filesystem::path VectorStore::MetaPath(std::string_view workspace) const {
  return dir_ / MetaFileName(workspace);
}

// ---- Pieces ----

std::vector<std::string> VectorStore::SplitIntoChunks(std::string_view text) {
  return vectors::Chunker::Split(text);
}
double VectorStore::Cosine(const std::vector<float>& a, const std::vector<float>& b) {
  return vectors::BlockScorer::Cosine(a, b);
}
void VectorStore::Normalize(StoreFile& store) { vectors::VectorFile::Normalize(store); }
std::string VectorStore::Serialize(const StoreFile& store) {
  return vectors::VectorFile::Serialize(store);
}
std::optional<VectorStore::StoreFile> VectorStore::Parse(std::string_view json) {
  return vectors::VectorFile::Parse(json);
}

// ---- Files ----

std::shared_ptr<const VectorStore::StoreFile> VectorStore::LoadAsync(const std::string& workspace) {
  // The result is a full copy built from the snapshot, so changing it does not touch what is
  // stored.
  auto snapshot = WorkspaceFor(workspace).Load();
  auto store = std::make_shared<StoreFile>();
  for (const auto& [rid, rec] : snapshot->records)
    store->Items.emplace(rid, snapshot->Materialize(*rec));
  return store;
}

std::future<void> VectorStore::PreloadAsync(const std::string& workspace) {
  VectorsPath(workspace);  // a bad id fails here, not on the pool
  vectors::Workspace& space = WorkspaceFor(workspace);
  auto ahead = space.ClaimLoadAhead();
  {
    // Counted before the task is submitted: were the task to count itself, the destructor could
    // see 0 while it still waits in the queue.
    std::lock_guard lock(preload_mutex_);
    ++preloads_;
  }
  return Executor::Shared().Submit([this, &space, ahead] {
    try {
      space.RunLoadAhead(ahead);
    } catch (const std::exception& e) {
      // The failure ends here, so the future completes normally. An exception passed on from this
      // point would skip the countdown below and leave the destructor waiting.
      LogWarning(std::string("vector store: loading ahead failed: ") + e.what());
    }
    std::lock_guard lock(preload_mutex_);
    --preloads_;
    preload_cv_.notify_all();  // under the lock: the destructor may end the instance right after
  });
}

std::optional<std::string> VectorStore::ActiveSource(const std::string& workspace) const {
  return vectors::VectorFile::ReadActiveSource(MetaPath(workspace));
}

// Replaces the whole content of the workspace: a record that is not in `store` is gone afterwards.
// The legacy file is removed last, so when writing the block file or the meta file throws, the old
// data is still on disk.
void VectorStore::SaveAsync(const std::string& workspace, const StoreFile& store,
                            const std::optional<std::string>& active_source) {
  vectors::Workspace& space = WorkspaceFor(workspace);
  space.ForgetFile();
  vectors::Snapshot snapshot;
  for (const auto& [rid, list] : store.Items) snapshot.Put(rid, list);
  vectors::BlockFile::Write(space.VectorsPath(), snapshot, {});
  vectors::VectorFile::WriteMeta(space.MetaPath(), active_source);
  std::error_code ec;
  // A missing legacy file is not an error for this overload; `ec` is set only when a removal
  // really fails.
  std::filesystem::remove(space.LegacyPath(), ec);
  if (ec)
    throw std::runtime_error("cannot remove " + space.LegacyPath().string() + ": " + ec.message());
}

// ---- Operations ----

namespace {

// The tables that hold stored chunks.
std::vector<vectors::TableKey> LiveTables(const vectors::Snapshot& s) {
  std::vector<vectors::TableKey> keys;
  // The keys serve NoteLength, which compares their dimension with the one a model gives now. A
  // table with nothing live would report a change although no stored chunk has the old length.
  for (const auto& [key, table] : s.tables)
    if (table.live > 0) keys.push_back(key);
  return keys;
}
std::vector<vectors::TableKey> LiveTables(const vectors::Workspace::Searchable& stored) {
  // Without a snapshot, `rows` must be set, since it is used unchecked below.
  if (stored.snapshot) return LiveTables(*stored.snapshot);
  std::vector<vectors::TableKey> keys;
  for (const auto& table : stored.rows->Tables())
    if (table.rows > 0) keys.push_back(table.key);
  return keys;
}

// The embedding of a writer or a search. A cancellation ends it as OperationCancelled,
// whatever the client made of it on its way out.
AiService::Vectors Embed(const AiService& ai, const std::vector<std::string>& texts,
                         const CancellationToken& token) {
  try {
    // The token is looked at only after a failure: vectors that do arrive are returned even if a
    // cancellation came in meanwhile.
    return ai.EmbedAsync(texts, token);
  } catch (...) {
    if (token.IsCancellationRequested()) throw OperationCancelled();
    throw;
  }
}

// The chunks a write stores for one record.
VectorStore::ChunkList MakeChunkList(const std::string& record_id, std::vector<std::string> chunks,
                                     std::vector<std::vector<float>> embeddings,
                                     const std::optional<std::string>& embedding_model,
                                     std::int32_t embedding_version) {
  // Needs at least as many embeddings as chunks, which both upsert paths check first; surplus
  // embeddings are dropped. Chunk i is paired with embedding i, so the order of the embedding
  // result matters.
  VectorStore::ChunkList list;
  list.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    VectorStore::ChunkEntry e;
    e.ChunkId = vectors::Chunker::ChunkId(record_id, i);
    e.ChunkIndex = static_cast<std::int32_t>(i);
    e.Text = std::move(chunks[i]);
    e.Vector = std::move(embeddings[i]);
    e.EmbeddingModel = embedding_model;
    e.EmbeddingVersion = embedding_version;
    list.push_back(std::move(e));
  }
  return list;
}

// Whether every chunk of the record is of this model, at this length when one is given.
bool OfModel(const vectors::Snapshot::Record& rec, const std::optional<std::string>& model,
             std::optional<std::uint32_t> length) {
  // A missing chunk makes the record fail, and a record without chunks passes. With length 768,
  // one chunk of dim 384 is enough for false; without a length only the model names are compared,
  // where no model matches only no model.
  for (const auto& c : rec.chunks) {
    if (!c || c->model != model || (length && c->dim != *length)) return false;
  }
  return true;
}

// The skip test: the stored chunks have exactly these texts, this model and this version, and
// the length the model gives now when that is known.
bool Unchanged(const vectors::Snapshot::Record* rec, const std::vector<std::string>& chunks,
               const std::optional<std::string>& embedding_model, std::int32_t embedding_version,
               std::optional<std::uint32_t> length) {
  // This test comes before the loop for safety: equal sizes keep the index in range, and OfModel
  // has rejected null chunks, which the loop dereferences.
  if (!rec || rec->chunks.size() != chunks.size() || !OfModel(*rec, embedding_model, length))
    return false;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto& c = rec->chunks[i];
    if (c->text != chunks[i] || c->version != embedding_version) return false;
  }
  return true;
}

}  // namespace

// Takes the gate twice and embeds in between, so a slow embedding call does not hold up other
// writers of the workspace. Returns once the change is saved. Unlike UpsertManyAsync it compares
// no stamps: if the same record was written during the embedding, this write replaces it.
void VectorStore::UpsertAsync(const AiService& ai, const std::string& workspace,
                              const std::string& record_id, std::string_view text,
                              const CancellationToken& token,
                              const std::optional<std::string>& embedding_model,
                              std::int32_t embedding_version, const RecordCheck& wanted) {
  std::string trimmed = Trim(text);
  // Blank text means the record should have no chunks, so it is removed; `wanted` is not asked on
  // this path.
  if (trimmed.empty()) {
    DeleteAsync(workspace, record_id, token);
    return;
  }
  auto chunks = SplitIntoChunks(trimmed);
  vectors::Workspace& space = WorkspaceFor(workspace);

  bool unchanged = false;
  std::shared_ptr<vectors::Ticket> unsaved;
  std::shared_ptr<const vectors::Snapshot> seen;
  // Nothing until an embedding with this model has been noted in this object; Unchanged then
  // leaves lengths out of the comparison.
  const auto length = LengthOf(embedding_model);
  {
    vectors::Workspace::GateLock gate(space, token);
    seen = space.HeadLocked();
    unchanged =
        Unchanged(seen->Find(record_id), chunks, embedding_model, embedding_version, length);
    // Asked under the same gate as the comparison, so the ticket belongs to the very state that
    // was found unchanged.
    if (unchanged) unsaved = space.UnsavedChangeOf(record_id);
  }
  if (unchanged) {
    // Unchanged, maybe by a change that no save has carried yet: done once that one is.
    if (unsaved) space.WaitSaved(unsaved);
    return;
  }

  auto embeddings = Embed(ai, chunks, token);
  // Both checks guard later indexing: embeddings[0] just below, and one embedding per chunk in
  // MakeChunkList.
  if (embeddings.empty()) throw InvalidOperation("The embedding service returned no vectors");
  if (embeddings.size() < chunks.size())
    throw InvalidOperation("The embedding service returned fewer vectors than chunks");
  NoteLength(LiveTables(*seen), embedding_model, embeddings[0].size());
  // Lets go of the older snapshot; the commit starts from the head read afresh below.
  seen.reset();
  vectors::Change change;
  change.puts.emplace_back(
      record_id, MakeChunkList(record_id, std::move(chunks), std::move(embeddings), embedding_model,
                               embedding_version));

  std::shared_ptr<vectors::Ticket> ticket;
  {
    vectors::Workspace::GateLock gate(space, token);
    // Asked under the gate, directly before the commit, because the record may have become
    // unwanted while the embedding ran. A refusal drops the new vectors and leaves the stored
    // record as it is. An empty function accepts the record.
    if (wanted && !wanted(record_id)) return;
    // The newest state: other writers may have changed other records while the embedding ran.
    ticket = space.CommitLocked(space.HeadLocked(), std::move(change));
  }
  // Waited for with the gate released, so other writers can commit meanwhile.
  space.WaitSaved(ticket);
}

void VectorStore::DeleteAsync(const std::string& workspace, const std::string& record_id,
                              const CancellationToken& token) {
  vectors::Workspace& space = WorkspaceFor(workspace);
  std::shared_ptr<vectors::Ticket> ticket;
  {
    vectors::Workspace::GateLock gate(space, token);
    auto head = space.HeadLocked();
    // An absent record needs no commit, so there is no save to wait for.
    if (!head->records.contains(record_id)) return;
    vectors::Change change;
    // In a change, a put without a chunk list removes the record.
    change.puts.emplace_back(record_id, std::nullopt);
    ticket = space.CommitLocked(std::move(head), std::move(change));
  }
  space.WaitSaved(ticket);
}

// Removes the records that `exists` denies, in a single commit, and returns how many records went,
// not how many chunks. `exists` is called once per record with the gate held, so a slow one delays
// the writers of this workspace.
int VectorStore::PruneOrphansAsync(const std::string& workspace,
                                   const std::function<bool(const std::string&)>& exists,
                                   const CancellationToken& token) {
  vectors::Workspace& space = WorkspaceFor(workspace);
  std::shared_ptr<vectors::Ticket> ticket;
  int removed = 0;
  {
    vectors::Workspace::GateLock gate(space, token);
    auto head = space.HeadLocked();
    vectors::Change change;
    for (const auto& [rid, rec] : head->records)
      if (!exists(rid)) change.puts.emplace_back(rid, std::nullopt);
    if (change.puts.empty()) return 0;
    removed = static_cast<int>(change.puts.size());
    ticket = space.CommitLocked(std::move(head), std::move(change));
  }
  space.WaitSaved(ticket);
  return removed;
}

// Embeds record by record but saves in batches. Each waiting record carries the stamp it had when
// it was read, and the flush drops it if the stamp has moved on since. Failures go to `on_outcome`
// for the record concerned and the loop continues; only a cancellation stops it, after a flush of
// what is already embedded. Records not reached by then get no outcome.
void VectorStore::UpsertManyAsync(const AiService& ai, const std::string& workspace,
                                  const std::vector<UpsertRequest>& records,
                                  const CancellationToken& token,
                                  const std::optional<std::string>& embedding_model,
                                  std::int32_t embedding_version, const UpsertOutcome& on_outcome,
                                  BatchLimits limits, const RecordCheck& wanted) {
  VectorsPath(workspace);  // a bad id fails here, before any embedding
  vectors::Workspace& space = WorkspaceFor(workspace);
  const std::size_t max_records = std::max<std::size_t>(1, limits.MaxRecords);

  struct Pending {
    std::string record_id;
    std::uint64_t seen = 0;         // stamp of the record when it was read; 0 when absent
    std::optional<ChunkList> next;  // what to store; nothing removes the record
  };
  std::vector<Pending> pending;
  // When the first record of the current batch was added; meaningful only while `pending` is not
  // empty.
  auto oldest = std::chrono::steady_clock::time_point{};

  // Writes the waiting records in one save. The gate is waited for without cancellation, so
  // that work already paid for is never thrown away.
  auto flush = [&] {
    if (pending.empty()) return;
    // Taken out before anything can fail, so a batch is tried once and its records are not sent
    // again by a later flush.
    std::vector<Pending> batch = std::move(pending);
    pending.clear();
    std::exception_ptr error;
    try {
      std::shared_ptr<vectors::Ticket> ticket;
      {
        vectors::Workspace::GateLock gate(space, CancellationToken::None());
        auto head = space.HeadLocked();
        vectors::Change change;
        for (auto& p : batch) {
          const auto* rec = head->Find(p.record_id);
          // A record read at stamp 7 and now at 9 is skipped. So is one that was absent, seen 0,
          // and has been created since, or one that was read at 7 and is now gone.
          if ((rec ? rec->stamp : 0) != p.seen)
            continue;  // another writer was here after us; its version stays
          // Only asked for records to be stored; a removal goes through without it.
          if (p.next && wanted && !wanted(p.record_id)) continue;
          change.puts.emplace_back(p.record_id, std::move(p.next));
        }
        // If the whole batch was skipped there is no ticket and no wait, and the records are still
        // reported without an error.
        if (!change.puts.empty()) ticket = space.CommitLocked(std::move(head), std::move(change));
      }
      if (ticket) space.WaitSaved(ticket);
    } catch (...) {
      error = std::current_exception();
    }
    // Reported after the save and outside the gate. The batch shares one result: a failed save
    // gives the same error to each of its records, the skipped ones included.
    for (const auto& p : batch) on_outcome(p.record_id, error);
  };
  auto add = [&](Pending p) {
    // The delay runs from the first record in the batch and is checked only when another is added;
    // there is no timer. With MaxRecords 3, the third add flushes, or an earlier one if MaxDelay
    // has passed by then.
    if (pending.empty()) oldest = std::chrono::steady_clock::now();
    pending.push_back(std::move(p));
    if (pending.size() >= max_records ||
        std::chrono::steady_clock::now() - oldest >= limits.MaxDelay)
      flush();
  };

  for (const auto& record : records) {
    if (token.IsCancellationRequested()) {
      flush();
      throw OperationCancelled();
    }
    std::exception_ptr error;
    try {
      std::string trimmed = Trim(record.Text);
      auto chunks = SplitIntoChunks(trimmed);
      std::uint64_t seen = 0;
      bool unchanged = false;
      std::shared_ptr<const vectors::Snapshot> head;
      {
        vectors::Workspace::GateLock gate(space, token);
        head = space.HeadLocked();
        const auto* rec = head->Find(record.RecordId);
        // The stamp and the comparison come from the same head, so a record judged changed is
        // later tested against exactly the version it was judged by.
        seen = rec ? rec->stamp : 0;
        // For blank text the wanted state is absence, so there is nothing to do when no record is
        // stored.
        unchanged = trimmed.empty() ? !rec
                                    : Unchanged(rec, chunks, embedding_model, embedding_version,
                                                LengthOf(embedding_model));
      }
      if (unchanged) {
        on_outcome(record.RecordId, nullptr);
        continue;
      }
      if (trimmed.empty()) {
        // Queued like a store, so the removal too is dropped if another writer changes the record
        // before the flush.
        add({record.RecordId, seen, std::nullopt});
        continue;
      }
      auto embeddings = Embed(ai, chunks, token);
      // Caught by the general handler below: this record fails alone and the next one is tried.
      if (embeddings.empty()) throw InvalidOperation("The embedding service returned no vectors");
      if (embeddings.size() < chunks.size())
        throw InvalidOperation("The embedding service returned fewer vectors than chunks");
      NoteLength(LiveTables(*head), embedding_model, embeddings[0].size());
      head.reset();
      add({record.RecordId, seen,
           MakeChunkList(record.RecordId, std::move(chunks), std::move(embeddings), embedding_model,
                         embedding_version)});
      continue;
    } catch (const OperationCancelled&) {
      // Saves the records embedded before this one, then lets the cancellation out.
      flush();
      throw;
    } catch (...) {
      error = std::current_exception();
    }
    // Reached only after a failure; the other ways through the loop body have continued or thrown.
    on_outcome(record.RecordId, error);
  }
  // The last batch is usually below both limits, so nothing else would write it.
  flush();
}

// Holds the gate from the drain to the removal, so no writer can commit in between and bring the
// files back. The Workspace object itself stays in the map and serves later calls. Returns whether
// a file was removed.
bool VectorStore::DeleteWorkspaceAsync(const std::string& workspace,
                                       const CancellationToken& token) {
  VectorsPath(workspace);  // a bad id fails before the gate is waited for
  vectors::Workspace& space = WorkspaceFor(workspace);
  vectors::Workspace::GateLock gate(space, token);
  // Changes already handed over are written first; then nothing of the workspace is held.
  space.DrainLocked();
  return vectors::VectorFile::Remove(dir_, workspace);
}

// Read and embedding failures are logged and give an empty result, so a caller cannot tell them
// from a search without hits.
std::vector<VectorStore::SearchHit> VectorStore::SearchAsync(const AiService& ai,
                                                             const std::string& workspace,
                                                             std::string_view query, int k,
                                                             const CancellationToken& token,
                                                             const RecordFilter& accept) {
  std::string trimmed = Trim(query);
  if (trimmed.empty() || k <= 0) return {};
  // The model the question is embedded with; read first, as the writers read it before they
  // embed.
  const std::optional<std::string> model = ai.EmbeddingModelName();
  // While start-up still builds the workspace's records, the block file's rows are searched
  // as they lie in the file: the same hits, without waiting for every record.
  vectors::Workspace::Searchable stored;
  // Only runtime errors are turned into an empty result. A bad workspace id raises
  // std::invalid_argument, which is a logic error and reaches the caller.
  try {
    stored = WorkspaceFor(workspace).LoadForSearch();
  } catch (const std::runtime_error& e) {
    LogWarning(std::string("vector search: ") + e.what());
    return {};
  }
  // Checked first so that an empty workspace costs no embedding call.
  if (stored.snapshot ? stored.snapshot->records.empty() : stored.rows->Empty()) return {};
  AiService::Vectors embeddings;
  try {
    // Calls the service directly, not through Embed, so a failure caused by a cancellation is not
    // turned into OperationCancelled here but handled like other standard exceptions.
    embeddings = ai.EmbedAsync({trimmed}, token);
  } catch (const std::exception& e) {
    LogWarning(std::string("vector search: embedding the query failed: ") + e.what());
    return {};
  }
  if (embeddings.empty()) return {};
  // A search can be the first to meet a model's new vector length, so it too may set off the
  // length handler.
  NoteLength(LiveTables(stored), model, embeddings[0].size());

  // Scored against the version loaded above: a write that lands meanwhile is seen by the
  // next search.
  if (stored.rows)
    return vectors::BlockScorer::Score(*stored.rows, embeddings[0], model, k, accept);
  return vectors::BlockScorer::Score(*stored.snapshot, embeddings[0], model, k, accept);
}

// Takes a ready query vector, so no embedding service is involved. Unlike SearchAsync it loads the
// full snapshot and lets load errors through.
std::vector<VectorStore::SearchHit> VectorStore::SearchVector(
    const std::string& workspace, const std::optional<std::string>& model,
    const std::vector<float>& query, int k, const RecordFilter& accept, std::size_t parts) {
  // The temporary pointer from Load keeps the snapshot alive until scoring has finished.
  return vectors::BlockScorer::Score(*WorkspaceFor(workspace).Load(), query, model, k, accept,
                                     parts);
}

// Lists the records that have a chunk of another model or, once the model's length is known, of
// another length. The embedding version is not compared.
std::vector<std::string> VectorStore::StaleRecords(const std::string& workspace,
                                                   const std::optional<std::string>& model) {
  const auto length = LengthOf(model);
  vectors::Workspace& space = WorkspaceFor(workspace);
  std::shared_ptr<const vectors::Snapshot> head;
  {
    // Held only to fetch the head. The scan below runs on that constant snapshot, so writers need
    // not wait for it.
    vectors::Workspace::GateLock gate(space, CancellationToken::None());
    head = space.HeadLocked();
  }
  std::vector<std::string> stale;
  for (const auto& [rid, rec] : head->records)
    if (!OfModel(*rec, model, length)) stale.push_back(rid);
  return stale;
}

// Replaces the previous handler; an empty function turns the notification off.
void VectorStore::SetOnVectorLengthChanged(std::function<void()> handler) {
  std::lock_guard lock(lengths_mutex_);
  on_length_changed_ = std::move(handler);
}

std::optional<std::uint32_t> VectorStore::LengthOf(const std::optional<std::string>& model) {
  std::lock_guard lock(lengths_mutex_);
  auto it = lengths_.find(model);
  if (it == lengths_.end()) return std::nullopt;
  return it->second;
}

// Records the length a model gives now and calls the handler when it differs from before. If the
// first note for a model is 768 and a stored table of that model has dim 384, the handler runs; a
// second 768 is silent, and a later 1024 runs it again.
void VectorStore::NoteLength(const std::vector<vectors::TableKey>& stored,
                             const std::optional<std::string>& model, std::size_t length) {
  const auto now = static_cast<std::uint32_t>(length);
  std::function<void()> handler;
  {
    std::lock_guard lock(lengths_mutex_);
    auto [it, first] = lengths_.try_emplace(model, now);
    bool changed = !first && it->second != now;
    it->second = now;
    if (first) {
      // Stored tables count only at the first note, when there is no remembered length to compare
      // with. Later on, tables still at the old length would otherwise set off the handler at each
      // embedding.
      for (const auto& key : stored) changed |= key.model == model && key.dim != now;
    }
    if (changed) handler = on_length_changed_;
  }
  // Called from a copy after the lock is released, so the handler may use StaleRecords or
  // SetOnVectorLengthChanged, which lock the same mutex. It runs in the thread of the write or
  // search that noted the length, at a point where that call does not hold the gate.
  if (handler) handler();
}

VectorStore::Stats VectorStore::StatsOf(const std::string& workspace) {
  return WorkspaceFor(workspace).Stats();
}

std::vector<std::string> VectorStore::RecordIds(const std::string& workspace) {
  auto snapshot = WorkspaceFor(workspace).Load();
  std::vector<std::string> ids;
  // The ids are copied, so the list stays valid but does not follow later writes.
  ids.reserve(snapshot->records.size());
  for (const auto& [rid, rec] : snapshot->records) ids.push_back(rid);
  return ids;
}

// Judged by the records alone: a workspace that has files but no records counts as empty.
bool VectorStore::IsEmptyAsync(const std::string& workspace) {
  return WorkspaceFor(workspace).Load()->records.empty();
}

}  // namespace engram
