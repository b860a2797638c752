#pragma once
// The per-workspace vector store: each record's text cut into chunks, one embedding per
// chunk, kept in one block file per workspace (plus a small meta file) under
// <data dir>/vectors, and searched by cosine similarity over every stored chunk of the
// current embedding model. The JSON vectors file of earlier versions is read once and moved
// into a block file.
//
// Writers of one workspace (upsert, delete, prune) are serialised by that workspace's gate,
// which is never held across an embedding request nor across a file write: a writer applies
// its change to the workspace in memory under the gate, then waits until a save carries it
// to disk. Saves are group commits: one save writes every change that waits for it, and
// each writer returns only once its own change is on disk (or throws that save's error).
// Readers take no gate: every save replaces the files whole. The parsed workspace is kept
// in memory, its vectors as blocks of 8 rows interleaved per dimension with each row's norm
// beside them (mapped from the block file, which holds them in that layout), and reused
// while the file on disk is the one it was read from (same inode, size and modification
// time).
//
// The stages live in files of their own: chunker.h cuts the text, block_file.h reads and
// writes the block file, vector_file.h the legacy and meta files, snapshot.h holds a
// workspace in blocks, block_scorer.h scores them, and workspace.h is the gate, the cache of
// what the files hold, the migration and the group-commit writer of one workspace.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/cancellation.h"
#include "vectors/chunker.h"
#include "vectors/stored_chunks.h"
#include "vectors/vector_file.h"
#include "vectors/workspace.h"

namespace engram {

class AiService;

class VectorStore {
 public:
  using ChunkEntry = vectors::ChunkEntry;
  using ChunkList = vectors::ChunkList;
  using StoreFile = vectors::StoreFile;
  using SearchHit = vectors::SearchHit;

  // Joins a record id and a chunk index into a chunk id.
  static constexpr char kIdSeparator = vectors::Chunker::kIdSeparator;
  static constexpr const char* kFolderName = "vectors";
  static constexpr const char* kVectorsSuffix = vectors::VectorFile::kVectorsSuffix;
  static constexpr const char* kLegacyVectorsSuffix = vectors::VectorFile::kLegacyVectorsSuffix;
  static constexpr const char* kMetaSuffix = vectors::VectorFile::kMetaSuffix;
  static constexpr const char* kDefaultActiveSource = vectors::VectorFile::kDefaultActiveSource;
  static constexpr std::size_t kMaxChunkLength = vectors::Chunker::kMaxLength;  // UTF-16 code units
  static constexpr std::size_t kMinChunkLength = vectors::Chunker::kMinLength;

  // Creates <data_dir>/vectors (mode 0700) when missing. Throws when it cannot.
  explicit VectorStore(const std::string& data_dir);
  ~VectorStore();
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  // Asked under the workspace's gate just before a writer stores new chunks of a record; false
  // drops them (the record was deleted while it was embedded), and the writer ends as if they
  // were stored. A removal is never asked about. Null wants every record.
  using RecordCheck = std::function<bool(const std::string& record_id)>;

  // Makes the record's stored chunks match the text (a blank text removes them) unless
  // `wanted` refuses the record. Unchanged chunks with the same model and version make no
  // request and no write. Throws what the
  // embedding throws, InvalidOperation when it gives too few vectors, std::runtime_error
  // when the workspace files cannot be read or written, and OperationCancelled (never
  // another type) when the token is cancelled while waiting for the gate or embedding. Once
  // the change is applied in memory the call waits for its save without cancellation.
  void UpsertAsync(const AiService& ai, const std::string& workspace, const std::string& record_id,
                   std::string_view text, const CancellationToken& token,
                   const std::optional<std::string>& embedding_model,
                   std::int32_t embedding_version, const RecordCheck& wanted = nullptr);
  void DeleteAsync(const std::string& workspace, const std::string& record_id,
                   const CancellationToken& token = CancellationToken::None());

  // One record of a batch upsert.
  struct UpsertRequest {
    std::string RecordId;
    std::string Text;
  };
  // When a batch upsert writes the workspace: once this many records wait to be written, or
  // once the oldest waiting record has waited this long, and at the end.
  struct BatchLimits {
    std::size_t MaxRecords = 64;
    std::chrono::milliseconds MaxDelay{10000};
  };
  // Told each record's final outcome exactly once: a null error means its chunks are stored
  // (written, or already unchanged). Runs on the calling thread, never under the gate.
  using UpsertOutcome = std::function<void(const std::string& record_id, std::exception_ptr error)>;
  // UpsertAsync for many records: one embedding request per changed record, strictly one
  // after the other, but the workspace is rewritten once per batch instead of once per
  // record. A record that another writer changed or removed while its batch waited keeps
  // that writer's version (and counts as stored), and so does one that `wanted` refuses. A
  // failed embedding fails only its record; a failed write fails every record of its batch.
  // A cancellation writes and reports the records already embedded, leaves the one in
  // progress unreported and throws OperationCancelled.
  void UpsertManyAsync(const AiService& ai, const std::string& workspace,
                       const std::vector<UpsertRequest>& records, const CancellationToken& token,
                       const std::optional<std::string>& embedding_model,
                       std::int32_t embedding_version, const UpsertOutcome& on_outcome,
                       BatchLimits limits, const RecordCheck& wanted = nullptr);
  // Removes both files of the workspace (and what is cached of it); true when a file went.
  // Waits for the workspace's writers. Throws std::runtime_error when a file cannot be removed.
  bool DeleteWorkspaceAsync(const std::string& workspace,
                            const CancellationToken& token = CancellationToken::None());
  // Removes every record for which exists(record_id) is false; returns how many. The
  // predicate runs while the workspace's gate is held.
  int PruneOrphansAsync(const std::string& workspace,
                        const std::function<bool(const std::string&)>& exists,
                        const CancellationToken& token = CancellationToken::None());
  // Which records a search may return; an empty function takes every record. It may be
  // called from several threads at once.
  using RecordFilter = std::function<bool(const std::string& record_id)>;
  // At most k hits, best first, among the chunks of the records the filter takes. Only chunks
  // embedded by the AI client's current embedding model, at the length of the query's
  // vector, are compared with the query: records still waiting to be embedded again after a
  // change of model are left to the full-text search. A failed embedding (a cancelled one
  // included) or an unreadable file gives an empty list and a trace warning; nothing is
  // thrown for them.
  std::vector<SearchHit> SearchAsync(const AiService& ai, const std::string& workspace,
                                     std::string_view query, int k,
                                     const CancellationToken& token = CancellationToken::None(),
                                     const RecordFilter& accept = {});
  // The scoring step of a search, for a query vector of `model` already in hand, on at most
  // `parts` threads (0: as the workspace's size and the machine's cores suggest).
  std::vector<SearchHit> SearchVector(const std::string& workspace,
                                      const std::optional<std::string>& model,
                                      const std::vector<float>& query, int k,
                                      const RecordFilter& accept = {}, std::size_t parts = 0);
  // The records whose stored chunks are not all of `model` at the vector length that model
  // gave last in this process (any length while it has given none): after a change of
  // embedding model or of its vector size, these are to be embedded again.
  std::vector<std::string> StaleRecords(const std::string& workspace,
                                        const std::optional<std::string>& model);
  // Told, on the thread that embedded, when an embedding of a model comes back at another
  // vector length than that model's stored chunks or its previous embeddings in this process
  // have: the chunks of the old length are stale. Set once, before use.
  void SetOnVectorLengthChanged(std::function<void()> handler);
  bool IsEmptyAsync(const std::string& workspace);
  // The ids of the records the workspace holds chunks of, in id order.
  std::vector<std::string> RecordIds(const std::string& workspace);
  // Figures of one workspace in this process, for benchmarks and diagnostics.
  using Stats = vectors::WorkspaceStats;
  Stats StatsOf(const std::string& workspace);
  // Reads and indexes the workspace on the shared executor, so that the first search does
  // not wait for it. A search or write that arrives meanwhile waits for this same load.
  // Errors are left for the next caller to meet. The destructor waits for the load.
  std::future<void> PreloadAsync(const std::string& workspace);

  // ---- Files and pieces (public for the account migration, tools and tests) ----
  const std::filesystem::path& Directory() const { return dir_; }
  static std::filesystem::path DirectoryIn(const std::filesystem::path& data_dir);
  // File names of a workspace. Throws std::invalid_argument for an id that is not a plain
  // file-name component (empty, ".", "..", a path separator or a control character).
  static std::string VectorsFileName(std::string_view workspace);
  static std::string LegacyVectorsFileName(std::string_view workspace);
  static std::string MetaFileName(std::string_view workspace);
  std::filesystem::path VectorsPath(std::string_view workspace) const;
  std::filesystem::path LegacyVectorsPath(std::string_view workspace) const;
  std::filesystem::path MetaPath(std::string_view workspace) const;

  static std::vector<std::string> SplitIntoChunks(std::string_view text);
  static double Cosine(const std::vector<float>& a, const std::vector<float>& b);
  static void Normalize(StoreFile& store);
  // The legacy file format. Parse gives nothing for text that is not a store.
  static std::string Serialize(const StoreFile& store);
  static std::optional<StoreFile> Parse(std::string_view json);

  // The workspace as stored: empty when there is no file or it does not parse. Throws
  // std::runtime_error when the file exists but cannot be read.
  std::shared_ptr<const StoreFile> LoadAsync(const std::string& workspace);
  // Writes the vectors file and the meta file whole, and removes a legacy vectors file.
  // Callers hold the workspace's gate (writers do); a tool that writes directly must make
  // sure no writer runs.
  void SaveAsync(const std::string& workspace, const StoreFile& store,
                 const std::optional<std::string>& active_source);
  // The meta file's active source; nothing when the file or the value is absent. Throws
  // when the file exists but is not such an object.
  std::optional<std::string> ActiveSource(const std::string& workspace) const;

 private:
  // The workspace's state in this process, made on first use and kept for the store's life.
  vectors::Workspace& WorkspaceFor(const std::string& workspace);
  // The vector length the model gave last in this process.
  std::optional<std::uint32_t> LengthOf(const std::optional<std::string>& model);
  // Notes the length of an embedding of the model just received; tells the handler when it
  // differs from the length the model gave before, or from the lengths of its stored chunks
  // (`stored`: the tables that hold any).
  void NoteLength(const std::vector<vectors::TableKey>& stored,
                  const std::optional<std::string>& model, std::size_t length);

  std::filesystem::path dir_;
  std::mutex workspaces_mutex_;
  std::unordered_map<std::string, std::unique_ptr<vectors::Workspace>> workspaces_;
  std::mutex lengths_mutex_;
  std::map<std::optional<std::string>, std::uint32_t> lengths_;  // by model
  std::function<void()> on_length_changed_;
  // Loads started by PreloadAsync and not yet ended; the destructor waits for them.
  std::mutex preload_mutex_;
  std::condition_variable preload_cv_;
  int preloads_ = 0;
};

}  // namespace engram
