#include "memory/collector_service.h"

#include <algorithm>
#include <stdexcept>

#include "memory/memory_service.h"
#include "util/error.h"

namespace engram {
namespace {

// Outside text on one log line.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return text;
}

// Names the message by its subject and file, never by its text: a one-time code is a secret.
std::string DiscardLine(const std::string& source, const CollectedMessage& m,
                        const std::string& rule) {
  std::string line = source + ": discarded " + OneLine(m.Subject);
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
  CallbackList<const std::string&>* log = &log_;
  for (const auto& s : sources) {
    if (!s) continue;
    // The weak pointer keeps a source that outlives us from raising into a dead list.
    s->SetProblemLog([weak, log](const std::string& line) {
      if (auto self = weak.lock()) log->RaiseSwallowing(line);
    });
  }
  sources.erase(std::remove(sources.begin(), sources.end(), nullptr), sources.end());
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

int CollectorService::RunCycleAsync(const CancellationToken& token) {
  token.ThrowIfCancelled();
  if (cycle_busy_.exchange(true)) return 0;
  struct Release {
    std::atomic<bool>& busy;
    ~Release() { busy.store(false); }
  } release{cycle_busy_};

  std::shared_ptr<const std::vector<std::shared_ptr<IMessageSource>>> sources;
  {
    std::lock_guard lock(mutex_);
    sources = sources_;
  }
  int total = 0;
  for (const auto& source : *sources) {
    if (token.IsCancellationRequested()) break;
    const std::optional<std::string> owner = memory_->CurrentOwnerId();
    if (!owner || owner->empty()) {
      if (!signed_out_logged_) log_.RaiseSwallowing(kSignedOutText);
      signed_out_logged_ = true;
      break;
    }
    signed_out_logged_ = false;
    std::string name;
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
      const std::size_t collected = batch.size();
      const MemoryService::MessageIngest done = memory_->IngestMessages(batch, *owner);
      batch.resize(done.handled);
      source->Acknowledge(*owner, batch);
      {
        std::lock_guard lock(mutex_);
        last_run_[name] = Now();
      }
      total += done.inserted;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (batch[i].Category != MessageCategory::kDiscard) continue;
        log_.RaiseSwallowing(DiscardLine(name, batch[i], discard_rules[i]));
      }
      std::string line = name + ": collected " + std::to_string(collected) + ", inserted " +
                         std::to_string(done.inserted) + ", skipped " +
                         std::to_string(done.skipped);
      if (done.updated > 0) line += ", updated " + std::to_string(done.updated);
      if (done.handled < collected) {
        line += ", " + std::to_string(collected - done.handled) +
                " left for later (the account changed)";
      }
      log_.RaiseSwallowing(line);
    } catch (const OperationCancelled&) {
      break;
    } catch (const std::exception& e) {
      log_.RaiseSwallowing("Collecting from " + name + " failed: " + e.what());
    } catch (...) {
      log_.RaiseSwallowing("Collecting from " + name + " failed: unknown error");
    }
  }
  return total;
}

}  // namespace engram
