/*
 * Runs collection cycles over a replaceable list of sources, from a periodic timer or by direct
 * call. In a cycle each source's messages are fetched for the current account, classified, stored
 * in batches, acknowledged to the source and then handed on for processing. An atomic flag admits
 * one cycle at a time, while a mutex guards the source list, timer and run times and is not held
 * during collecting or storing. A failure while collecting or storing one source is logged, and
 * the next source still gets its turn.
 */
#include "memory/collector_service.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "memory/memory_service.h"
#include "util/error.h"

namespace engram {
namespace {

// Outside text on one log line.
std::string OneLine(std::string text) {
  // Bytes of 0x80 and above are kept, so multi-byte UTF-8 survives; without the unsigned cast a
  // signed char would make them negative and blank them.
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return text;
}

// Names the message by its subject and file, never by its text: a one-time code is a secret.
std::string DiscardLine(const std::string& source, const CollectedMessage& m,
                        const std::string& rule) {
  std::string line = source + ": discarded " + OneLine(m.Subject);
  // Both file sources must store the path under the same key, because the single lookup below
  // serves messages of either kind.
  static_assert(std::string_view(LocalFileQueueSmsSource::kPathKey) ==
                LocalFileMeetingSource::kPathKey);
  if (auto it = m.Metadata.find(LocalFileQueueSmsSource::kPathKey); it != m.Metadata.end()) {
    line += " (" + OneLine(fs::path(it->second).filename().string()) + ")";
  }
  return line + ": " + rule;
}

}  // namespace

CollectorService::CollectorService(std::shared_ptr<MemoryService> memory, CollectorOptions options)
    : memory_(std::move(memory)),
      options_(std::move(options)),
      sources_(std::make_shared<const std::vector<std::shared_ptr<IMessageSource>>>()) {
  if (!memory_) throw std::invalid_argument("CollectorService needs the memory service");
}

CollectorService::~CollectorService() { Dispose(); }

Instant CollectorService::Now() const { return options_.clock ? options_.clock->Now() : NowUtc(); }

void CollectorService::SetSources(std::vector<std::shared_ptr<IMessageSource>> sources) {
  std::weak_ptr<CollectorService> weak = weak_from_this();
  // This raw pointer targets a member of the service, so it may be used only while a locked weak
  // pointer keeps the service alive.
  CallbackList<const std::string&>* log = &log_;
  for (const auto& s : sources) {
    if (!s) continue;
    // The weak pointer keeps a source that outlives us from raising into a dead list.
    s->SetProblemLog([weak, log](const std::string& line) {
      if (auto self = weak.lock()) log->RaiseSwallowing(line);
    });
  }
  sources.erase(std::remove(sources.begin(), sources.end(), nullptr), sources.end());
  // The list is immutable once published: a running cycle holds its own pointer to the old one, so
  // the lock is needed just for the swap.
  auto next =
      std::make_shared<const std::vector<std::shared_ptr<IMessageSource>>>(std::move(sources));
  std::lock_guard lock(mutex_);
  sources_ = std::move(next);
}

std::vector<std::shared_ptr<IMessageSource>> CollectorService::Sources() const {
  std::lock_guard lock(mutex_);
  return *sources_;
}

void CollectorService::Start(int minutes) {
  minutes = std::max(1, minutes);
  std::weak_ptr<CollectorService> weak = weak_from_this();
  std::lock_guard lock(mutex_);
  if (disposed_) return;
  timer_.Cancel();
  // With the default options and minutes = 15, the first tick comes after 5 s and later ones every
  // 900,000 ms. The callback holds a weak pointer because a strong one would let the timer keep
  // the service alive.
  timer_ = TimerService::Shared().SchedulePeriodic(
      options_.first_tick, options_.minute * minutes, [weak] {
        auto self = weak.lock();
        if (!self) return;
        try {
          self->RunCycleAsync();
        } catch (...) {
          self->log_.RaiseSwallowing("Collecting failed: " + MessageOf(std::current_exception()));
        }
      });
  running_ = true;
}

void CollectorService::Stop() {
  std::lock_guard lock(mutex_);
  timer_.Cancel();
  timer_ = TimerHandle();
  running_ = false;
}

bool CollectorService::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void CollectorService::Dispose() {
  Stop();
  std::lock_guard lock(mutex_);
  disposed_ = true;
}

std::optional<Instant> CollectorService::LastRun(const std::string& source_name) const {
  std::lock_guard lock(mutex_);
  auto it = last_run_.find(source_name);
  if (it == last_run_.end()) return std::nullopt;
  return it->second;
}

void CollectorService::Store(IMessageSource& source, const std::string& name,
                             const std::string& owner, std::vector<CollectedMessage>& messages,
                             const std::vector<std::string>& discard_rules, Stored& stored) {
  // A step of 0 would never advance the loop. With 1200 messages and a step of 500 the parts hold
  // 500, 500 and 200.
  const std::size_t step = std::max<std::size_t>(1, options_.batch_size);
  for (std::size_t from = 0; from < messages.size(); from += step) {
    const auto first = messages.begin() + static_cast<std::ptrdiff_t>(from);
    const auto last = first + static_cast<std::ptrdiff_t>(std::min(step, messages.size() - from));
    std::vector<CollectedMessage> part(std::make_move_iterator(first),
                                       std::make_move_iterator(last));
    const std::size_t count = part.size();
    MemoryService::MessageIngest done =
        memory_->IngestMessages(part, owner, /*start_processing=*/false);
    // Counted before Acknowledge, so that if it throws the caller still knows which committed
    // records to report and process.
    stored.inserted += done.inserted;
    stored.updated += done.updated;
    stored.skipped += done.skipped;
    stored.handled += done.handled;
    stored.to_process.insert(stored.to_process.end(),
                             std::make_move_iterator(done.to_process.begin()),
                             std::make_move_iterator(done.to_process.end()));
    // Handled messages are the front of the part: if 300 of 500 were handled, the last 200 are
    // dropped here and stay unacknowledged and unlogged.
    part.resize(done.handled);
    // Only now that their records are committed may the files leave the queue: a process
    // killed before this point finds them there again, and stores each once.
    source.Acknowledge(owner, part);
    {
      std::lock_guard lock(mutex_);
      last_run_[name] = Now();
    }
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (part[i].Category != MessageCategory::kDiscard) continue;
      // The rules run parallel to the whole message list, so the part's offset is added: index 3
      // in the second part of 500 uses rule 503.
      log_.RaiseSwallowing(DiscardLine(name, part[i], discard_rules[from + i]));
    }
    if (done.handled < count) return;  // the account changed: the rest waits
  }
}

int CollectorService::RunCycleAsync(const CancellationToken& token) {
  token.ThrowIfCancelled();
  // The exchange tests and sets in one step, so of two simultaneous callers just one goes on. The
  // guard is created after this check, since a caller turned away must not clear the flag of the
  // running cycle.
  if (cycle_busy_.exchange(true)) return 0;
  struct Release {
    std::atomic<bool>& busy;
    ~Release() { busy.store(false); }
  } release{cycle_busy_};

  std::shared_ptr<const std::vector<std::shared_ptr<IMessageSource>>> sources;
  {
    // Held just for the copy: Store locks the same non-recursive mutex later in the cycle.
    std::lock_guard lock(mutex_);
    sources = sources_;
  }
  int total = 0;
  for (const auto& source : *sources) {
    if (token.IsCancellationRequested()) break;
    // Asked again for each source, as the account can change during a cycle.
    const std::optional<std::string> owner = memory_->CurrentOwnerId();
    if (!owner || owner->empty()) {
      if (!signed_out_logged_) log_.RaiseSwallowing(kSignedOutText);
      signed_out_logged_ = true;
      break;
    }
    signed_out_logged_ = false;
    std::string name;
    Stored stored;
    std::size_t collected = 0;
    bool cancelled = false;
    try {
      name = source->Name();
      std::vector<CollectedMessage> batch = source->CollectAsync(*owner, token);
      if (batch.empty()) {
        log_.RaiseSwallowing(name + kNothingNewText);
        continue;
      }
      std::vector<std::string> discard_rules;
      for (CollectedMessage& m : batch) {
        AnalysisResult verdict = analyzer_.Analyze(m);
        m.Category = verdict.Category;
        m.Tags = std::move(verdict.Tags);
        m.Entities = std::move(verdict.Entities);
        discard_rules.push_back(std::move(verdict.DiscardRule));
      }
      collected = batch.size();
      Store(*source, name, *owner, batch, discard_rules, stored);
      std::string line = name + ": collected " + std::to_string(collected) + ", inserted " +
                         std::to_string(stored.inserted) + ", skipped " +
                         std::to_string(stored.skipped);
      if (stored.updated > 0) line += ", updated " + std::to_string(stored.updated);
      if (stored.handled < collected) {
        line += ", " + std::to_string(collected - stored.handled) +
                " left for later (the account changed)";
      }
      log_.RaiseSwallowing(line);
    } catch (const OperationCancelled&) {
      // Noted rather than rethrown, so records stored before the cancellation are still handed to
      // processing before the loop ends.
      cancelled = true;
    } catch (...) {
      // The batches stored before the failure stay stored, and their files acknowledged.
      std::string line = "Collecting from " + name + " failed";
      if (stored.handled > 0) {
        line += " after " + std::to_string(stored.handled) + " of " + std::to_string(collected) +
                " messages";
      }
      log_.RaiseSwallowing(line + ": " + MessageOf(std::current_exception()));
    }
    // The records are processed once the source's batches are stored (or what was stored
    // before a failure): processing them meanwhile would compete with the storing for the
    // database.
    total += stored.inserted;
    memory_->ProcessStoredRecords(stored.to_process);
    if (cancelled) break;
  }
  return total;
}

}  // namespace engram
