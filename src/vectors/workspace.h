#pragma once
// One workspace as this process holds it, and its group-commit writer.
//
// Writers of the workspace are serialised by its gate, which is never held across an
// embedding request nor across a file write: a writer applies its change to the head (the
// newest state) under the gate, then waits until a save carries it to disk. One save writes
// every change that waits for it, and each writer returns only once its own change is on
// disk, or throws that save's error; after a failed save the head is again what the file
// holds, with the changes that came after that save began on top. Readers take no gate: the
// version the file holds is parsed once per file version and shared.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/cancellation.h"
#include "vectors/block_file.h"
#include "vectors/snapshot.h"
#include "vectors/stored_chunks.h"
#include "vectors/vector_file.h"

namespace engram::vectors {

// What one writer asks for: records to set (to the list given) or to remove (nothing).
struct Change {
  std::vector<std::pair<std::string, std::optional<ChunkList>>> puts;
  void ApplyTo(Snapshot& s) const;
};

// A writer's change on its way to disk.
struct Ticket {
  bool done = false;  // under the workspace's mutex
  std::exception_ptr error;
};

// Figures of one workspace in this process, for benchmarks and diagnostics.
struct WorkspaceStats {
  std::uint64_t Loads = 0;    // parses of the vectors file
  std::uint64_t Saves = 0;    // saves begun
  std::uint64_t Changes = 0;  // writers' changes that those saves carried
  std::size_t Waiting = 0;    // changes waiting for a save now
  bool Saving = false;        // a save runs now
};

class Workspace {
 public:
  // The workspace's files lie in dir; the id is checked when a file is first touched.
  Workspace(std::filesystem::path dir, std::string id);
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // Holds the workspace's gate for its lifetime. Throws OperationCancelled when the token is
  // cancelled while waiting for it.
  class GateLock {
   public:
    GateLock(Workspace& workspace, const CancellationToken& token);
    ~GateLock();
    GateLock(const GateLock&) = delete;
    GateLock& operator=(const GateLock&) = delete;

   private:
    Workspace& workspace_;
  };

  // Throw std::invalid_argument for an id that is not a plain file-name component.
  std::filesystem::path VectorsPath() const;
  std::filesystem::path LegacyPath() const;
  std::filesystem::path MetaPath() const;

  // The workspace as the files on disk hold it; reads at most once per file version, and
  // callers that arrive during a read wait for it. A legacy vectors file is migrated here,
  // once: its content is written as a block file naming it as the source, and then it is
  // removed. Until the block file is in place the legacy file stays as it was, so a crash at
  // any point loses nothing; a legacy file that the block file names is the leftover of a
  // migration cut short after its block file was in place, and is removed.
  std::shared_ptr<const Snapshot> Load();
  // What a search reads: the version Load gives, or, while a load of the block file is on its
  // way, the file's rows (`rows` set, `snapshot` null), which give the same hits: those of the
  // running load once it has checked them, or, when the pool's load has not begun, the rows
  // alone read by this caller. Throws as Load does.
  struct Searchable {
    std::shared_ptr<const Snapshot> snapshot;
    std::shared_ptr<const BlockRows> rows;
  };
  Searchable LoadForSearch();
  // A load handed to the pool ahead of need (Claim, then Run on the pool): a Load that comes
  // before the pool runs it loads at once, and the pool's run then does nothing; a search
  // that comes once the pool's run has begun waits for its rows rather than loading alone.
  struct Ahead {
    bool taken = false;  // under the workspace's mutex
    bool done = false;
  };
  std::shared_ptr<Ahead> ClaimLoadAhead();
  void RunLoadAhead(const std::shared_ptr<Ahead>& ahead);
  // The newest state of the workspace, changes not yet saved included. Caller holds the gate.
  std::shared_ptr<const Snapshot> HeadLocked();
  // Applies the change to the head and queues it for saving. Caller holds the gate.
  std::shared_ptr<Ticket> CommitLocked(std::shared_ptr<const Snapshot> head, Change change);
  // The ticket of the newest change to the record that no save has carried yet; null when
  // there is none.
  std::shared_ptr<Ticket> UnsavedChangeOf(const std::string& record_id);
  // Returns once a save carried the ticket's change; throws that save's error.
  void WaitSaved(const std::shared_ptr<Ticket>& ticket);
  // Called before the files are written directly: whatever happens then, what is held of the
  // workspace no longer speaks for the file.
  void ForgetFile();
  // Waits until every change already handed over is written and no load runs, then holds
  // nothing of the workspace. Caller holds the gate.
  void DrainLocked();
  WorkspaceStats Stats();

 private:
  const std::filesystem::path dir_;
  const std::string id_;

  std::mutex gate_mutex_;
  std::condition_variable_any gate_cv_;
  bool gate_held_ = false;

  // Which versions of the two vectors files lie on disk.
  struct Files {
    std::optional<FileId> blocks, legacy;
    bool operator==(const Files&) const = default;
  };
  Files Look() const;
  // Reads what the files hold, migrating a legacy file; null when both went meanwhile. Sets
  // `seen` to the files as they lie afterwards and `source` to the legacy file the content
  // came from.
  std::shared_ptr<const Snapshot> ReadFiles(Files& seen, FileId& source);
  // Offers the rows of the block file being loaded to searches until the load ends.
  void OfferRows(std::shared_ptr<const BlockRows> rows);

  std::mutex m_;
  std::condition_variable cv_;  // a load or a save ended, or a load's rows are ready
  // As the files hold it, and which versions of the files those are.
  std::shared_ptr<const Snapshot> durable_;
  Files durable_files_;
  // The legacy file the durable content was migrated from (all zero when none): every save
  // names it again, so that a leftover of it is never taken for new content.
  FileId source_;
  bool loading_ = false;
  // The load handed to the pool that has not ended yet.
  std::shared_ptr<Ahead> ahead_;
  // The rows of the block file that the running load reads, once they can be scored.
  std::shared_ptr<const BlockRows> loading_rows_;
  // The newest state, changes that wait for a save included; null when none wait.
  std::shared_ptr<const Snapshot> head_;
  // Changes applied to head_ that no save has taken yet, oldest first.
  std::vector<std::pair<Change, std::shared_ptr<Ticket>>> queued_;
  // Per record, the ticket of the newest change to it that no save has carried yet.
  std::unordered_map<std::string, std::shared_ptr<Ticket>> unsaved_;
  bool saving_ = false;
  std::uint64_t loads_ = 0, saves_ = 0, changes_ = 0;
};

}  // namespace engram::vectors
