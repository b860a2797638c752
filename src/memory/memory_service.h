#pragma once
// The hub of the memory subsystem: where every capture enters, and the background pipeline
// that fills a new record's metadata (AI extraction with a rule-based fallback) and embeds it
// into the current user's vector workspace.
//
// A MemoryService must be owned by a std::shared_ptr: its background tasks hold one, so the
// service outlives every task it started.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/callback_list.h"
#include "util/cancellation.h"
#include "util/instant.h"

namespace engram {

class AiService;
class AppConfig;
class Executor;
class ItemRepository;
class SyncStore;
class VectorStore;
struct CivilTime;
struct Item;

// One member of the AI's extraction answer, reduced to what processing reads of it.
struct AiAnswerValue {
  enum class Kind { kString, kArray, kOther };
  Kind kind = Kind::kOther;
  std::string text;                  // kString: the string
  std::vector<std::string> strings;  // kArray: the elements that are strings, in order
  bool operator==(const AiAnswerValue&) const = default;
};
// The AI's answer: member name to value; of repeated names the last one wins.
using AiAnswer = std::map<std::string, AiAnswerValue>;

// Time budgets of the background pipeline. The defaults are the real values; tests shrink them.
struct MemoryServiceOptions {
  std::chrono::milliseconds text_ai_budget{4000};
  std::chrono::milliseconds image_ai_budget{15000};
  std::chrono::milliseconds first_vectorize_budget{2000};
  std::chrono::milliseconds retry_budget{15000};
  std::chrono::milliseconds retry_pause{3000};
  std::chrono::milliseconds second_retry_budget{20000};
  std::chrono::milliseconds upgrade_ai_budget{30000};
  std::chrono::milliseconds upgrade_vectorize_budget{10000};
  // Source of "now" for new records and prompts; null means the system clock.
  std::shared_ptr<Clock> clock;
  // Pool for the background tasks; null means Executor::Shared().
  Executor* executor = nullptr;
  // The signed-in user's id, nothing while nobody is signed in; read on every use. The
  // account state lives in a library beside this one, so start-up passes it in here
  // (AuthService::CurrentUserId); null means nobody is ever signed in.
  std::function<std::optional<std::string>()> current_user;
  // The AI client; null means a new one over the settings.
  std::shared_ptr<AiService> ai;
};

class MemoryService : public std::enable_shared_from_this<MemoryService> {
 public:
  // The metadata of one record before clamping.
  struct Merged {
    std::string Title;
    std::string Summary;
    std::vector<std::string> Tags;
    std::vector<std::string> People;
    std::string EventDate;
    std::string Todo;
    std::string ExtractedText;  // text the AI read from an attached image
    bool operator==(const Merged&) const = default;
  };

  // Fixed texts shared with the rest of the system. A capture is stored with kStatusPending
  // and the index statuses are those of storage/item.h.
  static constexpr const char* kPlaceholderTitle = "New memory";
  static constexpr const char* kDefaultTitle = "Untitled";
  static constexpr const char* kIndexTimeoutError = "Vectorizing timed out";
  static constexpr const char* kEmptyCaptureError = "Nothing to save: enter some text or attach an image.";
  static constexpr const char* kImageTooLargeError = "The image is larger than 12 MB.";
  static constexpr const char* kImageFailedError = "The image could not be saved.";
  static constexpr const char* kUploadsFolderName = "uploads";
  // The vector workspace while nobody is signed in.
  static constexpr const char* kDefaultWorkspaceId = "default";
  // Format of the current date-time in AI instructions (strftime, local time).
  static constexpr const char* kPromptDateTimeFormat = "%Y-%m-%d %H:%M";
  static constexpr std::size_t kMaxImageBytes = 12'582'912;  // 12 MiB; exactly this is accepted

  // The five category words, the only tags a processed record keeps. Roles by position:
  // 0 first fallback pattern, 1 the default category, 2 third pattern, 3 fourth pattern,
  // 4 the meeting category (second pattern).
  static const std::vector<std::string>& TagVocabulary();

  // Creates the repositories, the vector store, the AI client and the uploads folder (mode
  // 0700). Throws when the folder cannot be created.
  MemoryService(const std::string& data_dir, std::shared_ptr<AppConfig> config,
                MemoryServiceOptions options = {});
  ~MemoryService();
  MemoryService(const MemoryService&) = delete;
  MemoryService& operator=(const MemoryService&) = delete;

  ItemRepository& Repo() const { return *repo_; }
  VectorStore& Vectors() const { return *vectors_; }
  AiService& Ai() const { return *ai_; }
  SyncStore& Sync() const { return *sync_; }
  const std::string& UploadsDir() const { return uploads_dir_; }
  const std::shared_ptr<ItemRepository>& RepoPtr() const { return repo_; }
  const std::shared_ptr<VectorStore>& VectorsPtr() const { return vectors_; }
  const std::shared_ptr<AiService>& AiPtr() const { return ai_; }
  const std::shared_ptr<SyncStore>& SyncPtr() const { return sync_; }

  // The vector workspace of the current user, or the default workspace while nobody is
  // signed in. Read anew on every call.
  std::string WorkspaceId() const;
  // The signed-in user's id as it is; the owner stamped on new records.
  std::optional<std::string> CurrentOwnerId() const;

  // Raised with a record id when its metadata or vectors were settled, on the pool thread
  // that settled them.
  CallbackList<const std::string&>& ItemProcessed() { return item_processed_; }

  void InvalidateSearchCache() const;

  // Stores a capture of text and/or an image file (read only; it stays the caller's) as a new
  // record, starts its processing in the background and returns it at once. A null path is
  // a text-only capture. On refusal returns nothing with error set; a database failure
  // throws.
  std::optional<Item> Ingest(std::optional<std::string_view> text, const std::optional<std::string>& image_path,
                             std::string& error);

  // Name the local API gives a temporary copy of an upload (a prefix, then the uploaded
  // name). Capture removes the prefix again when it keeps the file name.
  static std::string UploadTempFileName(std::string_view uploaded_name);
  // The file name a capture keeps: the last path component without the upload prefix, or
  // the last component unchanged when nothing else would remain.
  static std::string CleanFileName(std::string_view path);
  // Writes an upload's bytes to a private folder of the data directory (folder 0700, file
  // 0600) under UploadTempFileName and returns the path; the caller removes it after Ingest.
  // Throws when the file cannot be written.
  std::string StageUpload(std::string_view uploaded_name, std::string_view bytes);

  // ---- Processing (runs on the pool; never throws to anybody) ----
  void ProcessAsync(const std::string& id, const CancellationToken& token = CancellationToken::None());
  // Asks the AI for the record's metadata. Nothing when the reply held no JSON object.
  // Throws when the call fails, the reply's object is malformed or the token fires.
  std::optional<AiAnswer> AiExtractAsync(const Item& item, const CancellationToken& token);
  // Merges the answer over the fallback, clamps, stores and announces. Fields that somebody
  // else changed since `item` was read keep their new values. False when the record is gone.
  bool ApplyMetadata(Item& item, const std::optional<AiAnswer>& answer);

  // ---- Vectorizing ----
  bool TryVectorizeAsync(const Item& item, std::chrono::milliseconds budget,
                         const CancellationToken& token = CancellationToken::None());
  void VectorizeWithRetryAsync(const std::string& id);
  void UpgradeAsync(const std::string& id);

  // ---- Pure pieces of processing ----
  static Merged FallbackMetadata(std::string_view content, const std::optional<std::string>& file_name);
  static Merged Merge(const Merged& fallback, const std::optional<AiAnswer>& answer);
  // Vocabulary words of incoming, then of existing, each once, at most 8; the default
  // category when none survives.
  static std::vector<std::string> NormalizeTags(const std::vector<std::string>& incoming,
                                                const std::vector<std::string>& existing);
  // At most max_length UTF-16 code units, never splitting a code point.
  static std::string Truncate(std::string_view s, std::size_t max_length);
  static std::string WeekdayCn(int day_of_week);  // 0 = Sunday
  // The text part of the extraction request for a record with this content, at local time now.
  static std::string BuildExtractionPrompt(std::string_view content, Instant now);
  // The JSON object of a reply: first '{' to last '}'. Nothing when there is none; throws
  // when that text is not a JSON object.
  static std::optional<AiAnswer> ParseAiAnswer(std::string_view reply);

  // Waits until no background task of this service runs; true when that happened in time.
  bool WaitForBackgroundWork(std::chrono::milliseconds timeout);

 private:
  void StartBackground(std::function<void(MemoryService&)> work);
  Instant Now() const;
  void RequestSync() const;

  std::shared_ptr<AppConfig> config_;
  MemoryServiceOptions options_;
  std::shared_ptr<ItemRepository> repo_;
  std::shared_ptr<SyncStore> sync_;
  std::shared_ptr<VectorStore> vectors_;
  std::shared_ptr<AiService> ai_;
  std::string data_dir_;
  std::string uploads_dir_;
  CallbackList<const std::string&> item_processed_;

  std::mutex background_mutex_;
  std::condition_variable background_done_;
  std::size_t background_running_ = 0;
};

}  // namespace engram
