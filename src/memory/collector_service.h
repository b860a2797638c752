#pragma once
// Gathers messages from the registered sources on a timer, classifies each with the
// rule-based analyzer and hands each source's batch to the memory service, which turns new
// messages into records. Works without the AI service. Collects only while someone is signed
// in, and for that account: what is dropped meanwhile waits in its folder. Each discarded
// message is logged with the rule that discarded it.
//
// A CollectorService must be owned by a std::shared_ptr: its timer ticks hold a weak one.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "memory/message_sources.h"
#include "memory/rule_based_analyzer.h"
#include "settings/callback_list.h"
#include "util/cancellation.h"
#include "util/instant.h"
#include "util/timers.h"

namespace engram {

class MemoryService;

struct CollectorOptions {
  // The first tick after Start, and the length of one minute of the interval.
  std::chrono::milliseconds first_tick{5000};
  std::chrono::milliseconds minute{60000};
  // Null: the system clock.
  std::shared_ptr<Clock> clock;
  // Messages stored per write transaction. A source's files are acknowledged (moved out of the
  // queue) batch by batch, each once its records are committed.
  std::size_t batch_size = 500;
};

class CollectorService : public std::enable_shared_from_this<CollectorService> {
 public:
  explicit CollectorService(std::shared_ptr<MemoryService> memory, CollectorOptions options = {});
  ~CollectorService();
  CollectorService(const CollectorService&) = delete;
  CollectorService& operator=(const CollectorService&) = delete;

  // Replaces the sources; safe while a cycle runs (it keeps the list it started with). Each
  // source reports its unusable files through Log.
  void SetSources(std::vector<std::shared_ptr<IMessageSource>> sources);
  std::vector<std::shared_ptr<IMessageSource>> Sources() const;

  // (Re)starts the timer: the first cycle first_tick from now, then one every `minutes`
  // (below 1 counts as 1). A tick that finds a cycle running does nothing.
  void Start(int minutes);
  // Stops the timer; a cycle already running completes.
  void Stop();
  bool Running() const;
  // Stop, for good.
  void Dispose();

  // One collection cycle; gives the number of records inserted. Returns 0 at once when
  // another cycle runs. Throws OperationCancelled when the token is cancelled on entry; a
  // cancellation later ends the cycle quietly with the total so far.
  int RunCycleAsync(const CancellationToken& token = CancellationToken::None());

  // When a batch of the source was last stored by this collector; nothing before that. What
  // each account has collected is kept by the sources themselves.
  std::optional<Instant> LastRun(const std::string& source_name) const;

  // Progress and failures of the cycles, one line each, raised on the cycle's thread.
  CallbackList<const std::string&>& Log() { return log_; }

  static constexpr const char* kNothingNewText = ": nothing new";
  static constexpr const char* kSignedOutText =
      "Nobody is signed in: dropped files wait until someone is";

 private:
  Instant Now() const;
  // What storing a source's batch has done so far.
  struct Stored {
    int inserted = 0;
    int updated = 0;
    int skipped = 0;
    std::size_t handled = 0;
    std::vector<std::string> to_process;  // stored, their processing not yet started
  };
  // Stores the messages (moving them out) in batches of batch_size, each acknowledged to the
  // source once committed; stops after a batch the account changed during. Adds to stored as
  // it goes, so that a failure leaves in it what the earlier batches did.
  void Store(IMessageSource& source, const std::string& name, const std::string& owner,
             std::vector<CollectedMessage>& messages, const std::vector<std::string>& discard_rules,
             Stored& stored);

  std::shared_ptr<MemoryService> memory_;
  CollectorOptions options_;
  RuleBasedAnalyzer analyzer_;
  CallbackList<const std::string&> log_;

  mutable std::mutex mutex_;  // guards the members below
  std::shared_ptr<const std::vector<std::shared_ptr<IMessageSource>>> sources_;
  std::map<std::string, Instant> last_run_;
  TimerHandle timer_;
  bool running_ = false;
  bool disposed_ = false;

  std::atomic<bool> cycle_busy_{false};  // the single-entry run gate
  bool signed_out_logged_ = false;       // by the cycle holding the gate
};

}  // namespace engram
