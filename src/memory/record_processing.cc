// Background processing of a captured record: AI extraction under a budget, the rule-based
// fallback, storing the merged values, then the first vectorizing attempt.

#include <chrono>
#include <optional>
#include <vector>

#include "ai/ai_service.h"
#include "memory/image_service.h"
#include "memory/memory_log.h"
#include "memory/memory_service.h"
#include "settings/app.h"
#include "storage/item.h"
#include "storage/item_repository.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {
namespace {

constexpr std::size_t kTitleLength = 120;
constexpr std::size_t kSummaryLength = 1000;
constexpr std::size_t kMaxPeople = 20;
constexpr int kMaxAnswerTokens = 500;
constexpr int kReminderDelayMs = 1500;

long long ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

bool HasText(const std::optional<std::string>& s) { return s && !IsBlank(*s); }

}  // namespace

void MemoryService::ProcessAsync(const std::string& id, const CancellationToken& token) {
  {
    std::lock_guard lock(processing_mutex_);
    ++processing_[id];
  }
  ProcessRecord(id, token);
  bool again = false;
  {
    std::lock_guard lock(processing_mutex_);
    if (--processing_[id] == 0) {
      processing_.erase(id);
      again = resume_after_.erase(id) > 0;
    }
  }
  // A resumption asked for while this run was under way: this run may have lost the record to
  // a sign-out after the request was made. One that stands processed needs nothing more.
  if (!again || token.IsCancellationRequested()) return;
  auto item = repo_->Get(id);
  if (item && item->Status == kStatusPending)
    StartAiWork([id](MemoryService& self) { self.ProcessAsync(id, self.stop_.Token()); });
}

void MemoryService::ResumeProcessing() {
  std::vector<Item> pending;
  try {
    pending = repo_->GetPending();
  } catch (const std::exception& e) {
    LogInfo(std::string("[Process] records left unprocessed not read: ") + e.what());
    return;
  }
  int queued = 0;
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {  // oldest first
    const std::string id = it->Id;
    {
      std::lock_guard lock(processing_mutex_);
      if (processing_.count(id)) {
        resume_after_.insert(id);
        continue;
      }
    }
    StartAiWork([id](MemoryService& self) { self.ProcessAsync(id, self.stop_.Token()); });
    ++queued;
  }
  if (queued > 0)
    LogInfo("[Process] processing " + std::to_string(queued) + " records left unprocessed");
}

void MemoryService::ProcessRecord(const std::string& id, const CancellationToken& token) {
  // Queued when the app began to stop: the record keeps its capture status for the next start.
  if (token.IsCancellationRequested()) return;
  auto item = repo_->Get(id);
  if (!item) return;

  std::optional<AiAnswer> answer;
  bool upgrade = false;
  const std::string prefix = "[Process] " + id + ": ";
  if (!ai_->Enabled()) {
    LogInfo(prefix + "AI is off, rule-based metadata");
  } else {
    bool has_image = HasText(item->StoredName);
    if (has_image && !ai_->VisionEnabled()) {
      LogInfo(prefix + "image analysis is off, rule-based metadata");
    } else {
      auto budget = has_image ? options_.image_ai_budget : options_.text_ai_budget;
      auto source = CancellationSource::Linked({token});
      source.CancelAfter(budget);
      auto start = std::chrono::steady_clock::now();
      try {
        answer = AiExtractAsync(*item, source.Token());
        if (answer) {
          LogInfo(prefix + "AI metadata in " + std::to_string(ElapsedMs(start)) + " ms");
        } else {
          upgrade = true;
          LogInfo(prefix + "AI reply held no JSON object after " +
                  std::to_string(ElapsedMs(start)) + " ms, rule-based metadata");
        }
      } catch (const AiUnavailable& e) {
        // The AI keeps failing: no budget is spent on it; the upgrade waits for it to answer.
        upgrade = true;
        LogInfo(prefix + e.what() + ", rule-based metadata");
      } catch (const OperationCancelled&) {
        if (token.IsCancellationRequested()) {
          // The app is stopping: the record keeps its capture status and is processed again
          // at the next start, with the AI.
          LogInfo(prefix + "AI call cancelled, left for the next start");
          return;
        }
        upgrade = true;
        LogInfo(prefix + "AI timed out after " + std::to_string(budget.count()) +
                " ms, rule-based metadata");
      } catch (const std::exception& e) {
        upgrade = true;
        LogWarning("processing " + id + ": " + e.what());
        LogInfo(prefix + "AI failed after " + std::to_string(ElapsedMs(start)) + " ms (" +
                ErrorTypeName(e) + ": " + e.what() + "), rule-based metadata");
      }
    }
  }

  if (!ApplyMetadata(*item, answer)) {
    // Deleted meanwhile, or its account signed out: then it is processed when that account
    // signs in again (ResumeProcessing).
    LogInfo(prefix + "the record is no longer there, nothing stored");
    return;
  }
  InvalidateSearchCache();

  VectorAttempt vectors = AttemptVectorize(*item, options_.first_vectorize_budget, token);
  // Once the caller has cancelled, the vectors are left to the backfill of the next start.
  if (token.IsCancellationRequested()) return;
  if (vectors == VectorAttempt::kTimedOut || vectors == VectorAttempt::kFailed) {
    // While the AI backs off, the retry task would only be refused: the vector retry, which
    // takes every record without vectors in one pass, embeds this one when the AI is back.
    if (ai_->Backoff().BackingOff()) {
      ScheduleVectorRetry();
    } else {
      StartAiWork([id](MemoryService& self) { self.VectorizeWithRetryAsync(id); });
    }
  }
  if (upgrade) StartAiWork([id](MemoryService& self) { self.UpgradeAsync(id); });
}

std::optional<AiAnswer> MemoryService::AiExtractAsync(const Item& item,
                                                      const CancellationToken& token) {
  const std::string prompt = BuildExtractionPrompt(item.Content, Now());
  Json parts = Json::array();
  parts.push_back(Json{{"type", "text"}, {"text", prompt}});
  if (item.StoredName) {
    // A stored name may come from another device; only a plain name inside the uploads
    // folder is ever read.
    if (auto path = ResolveInside(uploads_dir_, *item.StoredName);
        path && fs::is_regular_file(*path)) {
      if (auto bytes = ReadFileBytes(*path)) {
        std::string mime =
            item.MimeType ? *item.MimeType : std::string(ImageService::kJpegMimeType);
        parts.push_back(
            Json{{"type", "image_url"},
                 {"image_url", Json{{"url", "data:" + mime + ";base64," + Base64Encode(*bytes)}}}});
      }
    }
  }
  // Without an image the content is plain text: text-only services refuse a list of parts.
  Json content = parts.size() > 1 ? std::move(parts) : Json(prompt);
  std::string reply =
      ai_->ChatVisionAsync(DumpJson(content), /*json=*/true, kMaxAnswerTokens, token);
  return ParseAiAnswer(reply);
}

bool MemoryService::ApplyMetadata(Item& item, const std::optional<AiAnswer>& answer) {
  // The row as it stands: the fallback reads its text and the rules below its content and
  // to-do. Which fields the user edited is decided by the repository when it writes, so an
  // edit that lands after this read is kept too.
  auto current = repo_->Get(item.Id);
  if (!current) return false;
  Merged merged = Merge(FallbackMetadata(current->Content, current->FileName), answer);
  Item out = *current;

  if (!merged.ExtractedText.empty() &&
      out.Content.find(merged.ExtractedText) == std::string::npos) {
    out.Content =
        out.Content.empty() ? merged.ExtractedText : out.Content + "\n" + merged.ExtractedText;
  }
  out.Title = Truncate(merged.Title, kTitleLength);
  out.Summary = Truncate(merged.Summary, kSummaryLength);
  out.Tags = NormalizeTags(merged.Tags, current->Tags);
  out.People = merged.People;
  if (out.People.size() > kMaxPeople) out.People.resize(kMaxPeople);
  out.EventDate =
      IsBlank(merged.EventDate) ? std::nullopt : std::optional<std::string>(merged.EventDate);
  if (!IsBlank(merged.Todo)) {
    out.Todo = merged.Todo;
  } else if (!HasText(current->Todo)) {
    out.Todo = std::nullopt;
  }

  if (!repo_->UpdateProcessed(out)) return false;
  auto stored = repo_->Get(item.Id);
  if (!stored) return false;
  item = std::move(*stored);
  item_processed_.Raise(item.Id);
  RequestSync();
  if (HasText(item.Todo)) {
    if (auto reminders = App::ReminderTicks()) reminders->TickSoon(kReminderDelayMs);
  }
  return true;
}

}  // namespace engram
