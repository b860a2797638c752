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
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/callback_list.h"
#include "util/cancellation.h"
#include "util/instant.h"
#include "util/timers.h"

namespace engram {

class AiService;
class AppConfig;
class BoundedLane;
struct ChatMessage;
class Executor;
class ItemRepository;
class SyncStore;
struct Tombstone;
class VectorStore;
struct CivilTime;
struct Item;
struct CollectedMessage;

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
  // Background tasks that call the AI (processing, its retry and upgrade, re-embedding a
  // record) run this many at a time; the others wait in a queue, holding no thread.
  std::size_t ai_concurrency = 4;
  // The signed-in user's id, nothing while nobody is signed in; read on every use. The
  // account state lives in a library beside this one, so start-up passes it in here
  // (AuthService::CurrentUserId); null means nobody is ever signed in.
  std::function<std::optional<std::string>()> current_user;
  // The AI client; null means a new one over the settings.
  std::shared_ptr<AiService> ai;
  // How the start-up backfill batches its vector-file writes (see VectorStore::BatchLimits).
  std::size_t backfill_batch_records = 64;
  std::chrono::milliseconds backfill_batch_delay{10000};
  // The clean-up after an account wipe sweeps the wiped workspace once more when the vector
  // work that was already running has ended, or after this long, whichever comes first.
  std::chrono::milliseconds wipe_sweep_wait{60000};
  // Records per backfill batch (the start-up cap); further batches follow until none is left.
  std::size_t backfill_limit = 500;  // MemoryService::kBackfillLimit
  // After a vectorizing failure, records without vectors are tried again this long later; the
  // wait doubles up to the maximum while the AI keeps failing and starts over once it answers.
  std::chrono::milliseconds vector_retry_delay{60000};
  std::chrono::milliseconds vector_retry_max_delay{1800000};
  // When the AI becomes usable (AiAvailabilityChanged) a pass runs at once; while it still fails,
  // this many more follow this far apart before the back-off above takes over again.
  int vector_quick_retries = 3;
  std::chrono::milliseconds vector_quick_retry_delay{10000};
};

// A merge that cannot be done as asked; the message is the sentence the page shows.
class MergeRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
  static constexpr const char* kEmptyCaptureError =
      "Nothing to save: enter some text or attach an image.";
  static constexpr const char* kImageTooLargeError = "The image is larger than 12 MiB.";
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

  // The vector workspace of the current user, or the default workspace while nobody is
  // signed in. Read anew on every call.
  std::string WorkspaceId() const;
  // The signed-in user's id as it is; the owner stamped on new records.
  std::optional<std::string> CurrentOwnerId() const;

  // Raised with a record id when its metadata or vectors were settled, on the pool thread
  // that settled them.
  CallbackList<const std::string&>& ItemProcessed() { return item_processed_; }

  void InvalidateSearchCache() const;

  // Why Ingest refused a capture, and the text that tells the user.
  struct CaptureRefusal {
    enum class Kind {
      kEmpty,           // no text and no image (kEmptyCaptureError)
      kImageTooLarge,   // over kMaxImageBytes (kImageTooLargeError)
      kImageTooShort,   // too few bytes to be an image
      kImageFormat,     // no image format this system accepts
      kImageNotStored,  // the image could not be written (kImageFailedError)
    };
    Kind kind = Kind::kEmpty;
    std::string message;
  };
  // Stores a capture of text and/or an image file (read only; it stays the caller's) as a new
  // record, starts its processing in the background and returns it at once. A null path is
  // a text-only capture. file_name is the name the record keeps for the image; without it the
  // name is taken from the path (CleanFileName). On refusal returns nothing with refusal set; a
  // database failure throws, and so does a disk that is full or cannot be written (see
  // StorageRefusalOf), also while the image is stored.
  std::optional<Item> Ingest(std::optional<std::string_view> text,
                             const std::optional<std::string>& image_path, CaptureRefusal& refusal,
                             std::optional<std::string_view> file_name = std::nullopt);
  // The same with the refusal's text alone in error (cleared first).
  std::optional<Item> Ingest(std::optional<std::string_view> text,
                             const std::optional<std::string>& image_path, std::string& error,
                             std::optional<std::string_view> file_name = std::nullopt);

  // Name the local API gives a temporary copy of an upload (a prefix, then the uploaded
  // name). Capture removes the prefix again when it keeps the file name.
  static std::string UploadTempFileName(std::string_view uploaded_name);
  // The file name a capture keeps: the last path component without the upload prefix, or
  // the last component unchanged when nothing else would remain.
  static std::string CleanFileName(std::string_view path);
  // Writes an upload's bytes to a private folder of the data directory (folder 0700, file
  // 0600) under a short name of our own, never the uploaded one (that may pass the file
  // system's 255-byte limit), and returns the path; the caller removes it after Ingest and
  // passes the uploaded name to Ingest itself. Throws when the file cannot be written.
  std::string StageUpload(std::string_view bytes);

  // ---- Processing (runs on the pool; never throws to anybody) ----
  // While the AI client backs off (AiService::Backoff) the record gets its rule-based values at
  // once and its upgrade waits for the AI to answer again. A cancelled token leaves the record
  // in the capture status, for the recovery of the next start.
  void ProcessAsync(const std::string& id,
                    const CancellationToken& token = CancellationToken::None());
  // For a change of the signed-in account: queues for processing the records of the account now
  // in scope that are still in the capture status (a sign-out cut their processing off), oldest
  // first, with the other AI work. A record whose processing is under way is looked at again
  // when that run ends. Returns at once; a failure is logged.
  void ResumeProcessing();
  // Asks the AI for the record's metadata. Nothing when the reply held no JSON object.
  // Throws when the call fails, the reply's object is malformed or the token fires.
  std::optional<AiAnswer> AiExtractAsync(const Item& item, const CancellationToken& token);
  // Merges the answer over the fallback (of the record as stored now), clamps, stores every
  // field the user has not edited, and announces; `item` becomes the stored record. False
  // when the record is gone.
  bool ApplyMetadata(Item& item, const std::optional<AiAnswer>& answer);

  // ---- Vectorizing ----
  // No embedding is tried while the AI is off (AiService::Enabled false): the record keeps its
  // index status (pending: found by full text only) until AiAvailabilityChanged embeds it.
  bool TryVectorizeAsync(const Item& item, std::chrono::milliseconds budget,
                         const CancellationToken& token = CancellationToken::None());
  void VectorizeWithRetryAsync(const std::string& id);
  // Asks the AI again for a record that got its values by rules. When the AI client backs off
  // (or falls into it on this call), the record waits for the AI: one waiting upgrade checks
  // the service each time the back-off allows, and they all go once it answers.
  void UpgradeAsync(const std::string& id);
  // Records whose upgrade waits for the AI to answer again.
  std::size_t WaitingUpgrades() const;

  // ---- Pure pieces of processing ----
  static Merged FallbackMetadata(std::string_view content,
                                 const std::optional<std::string>& file_name);
  static Merged Merge(const Merged& fallback, const std::optional<AiAnswer>& answer);
  // Vocabulary words of incoming, then of existing, each once, at most 8; the default
  // category when none survives.
  static std::vector<std::string> NormalizeTags(const std::vector<std::string>& incoming,
                                                const std::vector<std::string>& existing);
  // At most max_length UTF-16 code units, never splitting a code point.
  static std::string Truncate(std::string_view s, std::size_t max_length);
  // The text part of the extraction request for a record with this content, at local time now.
  static std::string BuildExtractionPrompt(std::string_view content, Instant now);
  // The JSON object of a reply: first '{' to last '}'. Nothing when there is none; throws
  // when that text is not a JSON object.
  static std::optional<AiAnswer> ParseAiAnswer(std::string_view reply);

  // ---- Merge ----
  // Merges the records of the first five ids (of the current user), taken in the order of
  // the ids, into one new record through the AI, with fixed rules for every value the AI
  // leaves empty; moves the sources' relations to the new record (no duplicates, no link to
  // itself), deletes the sources as Delete does, embeds the new record before returning and
  // gives it. An AI content that leaves out text of the sources (fewer than half as many
  // non-white-space characters as their contents together, or fewer than half of one
  // source's distinct words) counts as empty, so the sources' texts are kept joined instead.
  // Nothing when fewer than two records are found; MergeRefused (kMergeFileRefusal) when one
  // of them holds a file. Either way nothing is written. The token reaches only the AI call.
  // Repository errors throw.
  std::optional<Item> MergeAsync(const std::vector<std::string>& ids,
                                 const CancellationToken& token = CancellationToken::None());
  static constexpr const char* kMergeFileRefusal =
      "Records with an image or file cannot be merged: their files would be lost. Nothing was "
      "changed.";
  static constexpr std::size_t kMaxMergeSources = 5;
  static constexpr const char* kMergedOrigin = "merge";
  static constexpr const char* kMergedSourcePrefix = "merge:";
  static constexpr const char* kMergedSourceSeparator = ",";
  // The system and user messages of a merge request for these sources, in this order.
  static std::vector<ChatMessage> BuildMergeMessages(const std::vector<Item>& sources);

  // ---- Edits, deletions and remote changes ----
  // Saves the seven editable fields (title, summary, content, tags, people, event date,
  // to-do) of the record named by item.Id as the user's edit, re-embeds it in the background
  // and asks for a sync. Only fields whose value differs from the row as read just before
  // writing are written; each written field joins the record's EditedFields, which no
  // background writer writes again. Database errors throw.
  void Update(const Item& item);
  // As Update, writing only the fields in which `edited` differs from `original` (the row as
  // the caller read it): a field the caller did not change is never written, so a background
  // write that landed meanwhile survives.
  void Update(const Item& edited, const Item& original);
  // As Update, writing exactly the named fields (kEditableFields names; another name throws
  // std::invalid_argument) with their values in `edited`, changed or not: the user stated them.
  void UpdateFields(const Item& edited, const std::vector<std::string>& fields);
  // Deletes the record: a tombstone for sync (signed in with an account only), the row, its
  // relations (ended as a user's removal ends one, so sync carries it), the stored file, its
  // vectors (in the background) and a sync request. A tombstone or relation failure is
  // logged; a failure deleting the row throws.
  void Delete(const Item& item);
  // A record pulled by sync, weighed against the local row by the sync rule
  // (ItemRepository::UpsertSynced). True when written; a written ready record is re-embedded
  // in the background, a written pending one is processed here.
  bool ApplyRemoteItem(const Item& item);
  // ApplyRemoteItem of each record in order, written in one transaction (one page of a sync
  // answer). Gives, per record, whether it was written. The written ready records are
  // embedded by one background pass, not a task each; records pulled while a pass runs join
  // the next pass. Database errors throw and write none of them. With adopt_through (the
  // server's verdict on records this device pushed), see ItemRepository::UpsertSynced.
  std::vector<bool> ApplyRemoteItems(std::vector<Item> items,
                                     std::optional<std::int64_t> adopt_through = std::nullopt);
  // A deletion pulled by sync: the row, the stored file and the vectors; nothing when the
  // current user has no such record.
  void ApplyRemoteDelete(const std::string& id);
  // As above, unless the user edited the record here after the deletion (or, for a merge's
  // deletion, in a way the merge did not see) or it holds a local change numbered above
  // unchanged_through (see ItemRepository::DeleteSynced). True when deleted.
  bool ApplyRemoteDelete(const std::string& id, const std::optional<Tombstone>& deletion,
                         std::optional<std::int64_t> unchanged_through);
  // Erases everything of the current user on this device: every row of the account in the
  // database (EraseAccountRows: records, relations, chat, feedback, tombstones, sync marks,
  // reminder state), the records' stored files and the user's vector workspace files; gives
  // the number of records erased. Database errors throw, and then nothing is erased.
  int BurnAll();
  // The built-in local user: records deleted as this user get no tombstone.
  static constexpr const char* kLocalUserId = "local";

  // ---- Backfill and demo records ----
  // Brings the current workspace in line with the item table: resets stale indexing states,
  // removes the chunks of records that no longer exist, embeds the newest ready records (at
  // most backfill_limit, kBackfillLimit by default) one after the other, then every other
  // ready record without vectors in further batches of that size until none is left. Throws
  // OperationCancelled when the token is cancelled before it starts; a cancellation that
  // reaches it later ends it quietly, without a summary line for the batch it stopped.
  void BackfillVectorsAsync(const CancellationToken& token = CancellationToken::None());
  static constexpr int kBackfillLimit = 500;

  // ---- Recovery of work an earlier run left unfinished ----
  // Starts in the background: the records left in the capture status are processed again
  // (RecoverPendingAsync), then the backfill brings the vectors in line. A recovery still
  // running is cancelled first; after StopBackground this does nothing.
  void StartRecovery();
  // Queues for processing again the records of the current user left in the capture status by
  // a run that was cut short (stored before this call: newer captures have their own task),
  // oldest first, to run a few at a time with the other AI work. Gives how many were queued.
  // `then` runs once all of them are done (at once when there are none), also when the token
  // fires meanwhile: the records not reached keep their status. Throws OperationCancelled when
  // cancelled before it starts (`then` does not run).
  int RecoverPendingAsync(const CancellationToken& token,
                          std::function<void(MemoryService&)> then = nullptr);
  // One retry pass over ready records without vectors (index pending or failed, or marked
  // indexed but missing from the workspace file): one record first, the rest in batches only
  // when that one is stored. True when none is left without vectors.
  bool RetryVectorsAsync(const CancellationToken& token);
  // Cancels the recovery, the vector retry, processing not yet done and the waits of the retry
  // and upgrade tasks; no recovery, retry or upgrade starts afterwards. Called when the app
  // stops.
  void StopBackground();
  // Told when the AI may have become usable (an API key saved, a sign-in, the account server's
  // AI proxy turned on). When it is, the records without vectors are embedded now rather than
  // when the retry's back-off ends, with vector_quick_retries more passes should the service not
  // answer yet. Returns at once; nothing happens while the AI is off.
  void AiAvailabilityChanged();
  // Writes the five demonstration records that the current user does not have yet, embeds
  // them in the background and gives how many were written.
  int SeedDemo();
  static constexpr const char* kDemoOrigin = "demo";
  static constexpr const char* kDemoSourcePrefix = "demo:";

  // ---- Collected messages ----
  struct MessageIngest {
    int inserted = 0;
    int updated = 0;  // records of meeting files whose content changed
    int skipped = 0;  // discarded, or stored already as they are
    // How many leading messages were dealt with; the rest wait for a later pass.
    std::size_t handled = 0;
    // The records to process, when the caller starts their processing itself.
    std::vector<std::string> to_process;
  };
  // Stores each message as a capture of the account owner and starts its processing: a new
  // message as a new record, a meeting file whose record holds other content by updating that
  // content (unless the user edited it) and processing it again; discarded messages and those
  // stored already are skipped. Stops before the first message met while owner is no longer
  // the signed-in account (or the records are not yet scoped to it): that one and the rest are
  // not stored. The record id is derived from the owner, Source and SourceId, so the same
  // message collected again, also concurrently, is stored once per account. The new records of
  // the list are stored in one write transaction, so callers pass a few hundred messages at a
  // time. A database failure throws: none of the new records is stored (a meeting record
  // updated before it stays, without processing; recovery picks it up).
  // With start_processing false, the records stored are left unprocessed, their ids in
  // to_process, for the caller to hand to ProcessStoredRecords once it has stored what it has
  // (a collector storing a large pass in batches does not race its own processing).
  MessageIngest IngestMessages(const std::vector<CollectedMessage>& messages,
                               const std::string& owner, bool start_processing = true);
  // Starts the background processing of records stored without it.
  void ProcessStoredRecords(const std::vector<std::string>& ids);
  // The record id of a collected message: 32 hex digits of SHA-256 over the user and the key.
  static std::string MessageRecordId(const std::optional<std::string>& user_id,
                                     std::string_view message_key);
  // Source + ':' + SourceId: the record's source id.
  static std::string MessageKey(const CollectedMessage& message);
  // Subject, sender and recipient lines, body; a placeholder when all are empty.
  static std::string MessageToContent(const CollectedMessage& message);
  // The message's own tags, then the labels of its type and category; no repeats, at most 8.
  static std::vector<std::string> MessageToTags(const CollectedMessage& message);
  // For the to-do category only: the subject (or, when blank, the body) up to its first
  // stop character after the first position, at most 200 characters.
  static std::optional<std::string> MessageToTodo(const CollectedMessage& message);
  static constexpr const char* kEmptyMessageContent = "(empty message)";

  // ---- Meeting notes ----
  // Who recorded a meeting and the key that names it, both fixed when the recording starts.
  struct MeetingNoteOrigin {
    std::optional<std::string> owner;  // the account signed in at the start
    std::string key;                   // the record's source id
    Instant start = ZeroInstant();
  };
  // Stores a finished recording as one ready record of the account that recorded it (also
  // when another one, or nobody, is signed in by now): the trimmed transcript as content, the
  // topic read from the summary (else the transcript's first line) as title, the meeting
  // category as its one tag, created at the recording's start; then embeds it in the
  // background (no AI extraction, no sync request, no reminder tick). The same recording (same
  // owner and key) stored again gives the stored record and writes nothing. An empty
  // transcript gives nothing with error set; a database failure throws.
  std::optional<Item> IngestMeetingNote(const std::optional<std::string>& full_transcript,
                                        const std::optional<std::string>& summary,
                                        const MeetingNoteOrigin& origin, std::string& error);
  // The stored note of a recording (of its account), or nothing when there is none (never
  // stored, or deleted since).
  std::optional<Item> GetMeetingNote(const MeetingNoteOrigin& origin) const;
  // Updates a stored note in place, as the recording's later work allows: its content with a
  // fuller transcript, its title with the topic of a summary (when it has a usable one).
  // Fields the user edited are left as they are; the note is embedded again in the background.
  // Gives the note as stored after, or nothing when it is gone. A database failure throws.
  std::optional<Item> UpdateMeetingNote(const MeetingNoteOrigin& origin,
                                        const std::optional<std::string>& full_transcript,
                                        const std::optional<std::string>& summary);
  // A new meeting key: kMeetingKeyPrefix + this device's id (kept per account in the sync
  // store) + the start as a UTC instant to the millisecond + a random part, so no two
  // recordings share one, on any device of the account or in a repeated local hour. Keys of
  // recordings stored before (the prefix and a local time) stay as they are.
  std::string NewMeetingKey(Instant start) const;
  // 32 hex digits of SHA-256 over kMeetingIdPrefix, the user and the meeting key, so two
  // accounts of one device never share a meeting record id.
  static std::string MeetingRecordId(const std::optional<std::string>& user_id,
                                     std::string_view meeting_key);
  static constexpr const char* kMeetingEmptyTranscriptError =
      "The meeting has no transcript to save.";
  static constexpr const char* kMeetingOrigin = "meeting";
  static constexpr const char* kMeetingKeyPrefix =
      "meeting:";  // the meeting-notes source's prefix too
  static constexpr const char* kMeetingIdPrefix = "meeting-note:";
  static constexpr const char* kMeetingDeviceKey = "meeting_device";  // sync-store meta key
  static constexpr std::size_t kMeetingTitleLength = 60;
  // The label of the topic line that the meeting summaries are asked to write ("Topic: ...").
  static constexpr const char* kMeetingTopicLabel = "Topic";

  // Text rules that read a meeting summary (Markdown from the AI) and a transcript.
  // The first line with content, without list and speaker marks, cut before its first
  // sentence stop after the first character.
  static std::string FirstTranscriptLine(std::string_view text);
  // The value of the topic line (after its colon, or the next line with content); empty when
  // there is none or it is not a usable topic.
  static std::string ExtractMeetingTopic(std::string_view summary);
  // The first usable to-do of the to-do section (the label is ItemRepository::kTodoFilter).
  static std::string ExtractMeetingTodo(std::string_view summary);
  // Markdown marks (heading, list, emphasis, quotes) taken off a line.
  static std::string CleanMarkdown(std::string_view text);
  static bool IsTopic(std::string_view text);
  static bool IsTodo(std::string_view text);
  // True when the text only says that there is nothing ("None", "Not mentioned", ...).
  static bool SaysNothing(std::string_view text);

  // Waits until no background task of this service runs; true when that happened in time.
  bool WaitForBackgroundWork(std::chrono::milliseconds timeout);

 private:
  void StartBackground(std::function<void(MemoryService&)> work);
  // One run of ProcessAsync's work.
  void ProcessRecord(const std::string& id, const CancellationToken& token);
  // StartBackground for work that calls the AI: it runs in the AI lane, a few at a time.
  void StartAiWork(std::function<void(MemoryService&)> work);
  // Keeps the record's upgrade until the AI answers again.
  void DeferUpgrade(const std::string& id);
  // Arms the check of the waiting upgrades for when the back-off lets one through.
  void ArmUpgradeCheckLocked();
  // Starts waiting upgrades: all of them once the AI answers again, otherwise one, as the check.
  void ResumeUpgrades(bool all);
  // Subscribes once to the AI back-off's end (upgrade_mutex_ held).
  void WatchAiResumedLocked();
  // The steps of BackfillVectorsAsync; cancellation throws from wherever it is noticed.
  void BackfillVectorsCore(const CancellationToken& token);
  // Marks pending the indexed records whose stored vectors are of another embedding model or
  // vector length than the AI gives now, so that the backfill and the vector retry embed them
  // again (and the page shows them as waiting); gives how many. Also asks the vector store,
  // once, to say when the vector length changes.
  int MarkStaleVectors(const std::string& workspace);
  std::size_t BackfillLimit() const;
  // Ids of the ready records in scope without vectors in the workspace (index status not
  // indexed, or indexed but missing from the file), newest first, leaving out those in `skip`.
  std::vector<std::string> RecordsWithoutVectors(const std::string& workspace,
                                                 const std::set<std::string>& skip) const;
  // Embeds those records in batches of BackfillLimit, each once (ids go to `attempted`),
  // until none is left; stops early when the workspace changes. Gives the number that failed.
  int EmbedRecordsWithoutVectors(const std::string& workspace, std::set<std::string>& attempted,
                                 const CancellationToken& token, const std::string& label);
  // Embeds the records as one backfill batch, records each outcome, adds their ids to
  // `attempted` and writes one summary line under `label`. Gives the number that failed.
  int EmbedBatch(const std::string& workspace, const std::vector<Item>& records,
                 const CancellationToken& token, std::set<std::string>& attempted,
                 const std::string& label);
  // Adds pulled record ids to the next embedding pass and starts that pass unless one is
  // queued or running.
  void QueuePulledVectors(const std::vector<std::string>& ids);
  // The pass: embeds the queued records as stored when it runs, in backfill batches, until
  // none is queued. Without an AI it leaves them to the vector retry.
  void EmbedPulledRecords();
  // Arms the vector retry timer unless it is armed or a pass runs (which then arms it again).
  void ScheduleVectorRetry();
  void ArmVectorRetryLocked(std::chrono::milliseconds delay);  // under retry_mutex_
  void RunVectorRetry(std::uint64_t generation);
  // Stores the failed status with why. A store that refuses it is logged, not thrown: the
  // record keeps the status it had, and the caller goes on with the failure it handles.
  static void MarkIndexFailed(const ItemRepository& repo, const std::string& id,
                              const std::string& why);
  // How one embedding attempt of a record ended.
  enum class VectorAttempt { kStored, kNoAi, kTimedOut, kFailed };
  // One attempt under a budget; writes the indexed or failed status (a failure's own message),
  // nothing when it timed out or the AI is off.
  VectorAttempt AttemptVectorize(const Item& item, std::chrono::milliseconds budget,
                                 const CancellationToken& token);
  // The background vector refresh of one record, re-read from the store inside the task
  // (nothing happens when the row is gone); on failure `report` gets the error message.
  void StartVectorRefresh(const std::string& id, std::function<void(const std::string&)> report);
  // The background vector refresh of a record as built (not re-read).
  void StartVectorRefresh(const Item& item, std::function<void(const std::string&)> report);
  // The background vector removal of one record; on failure `report` gets the error message.
  void StartVectorRemoval(const std::string& id, std::function<void(const std::string&)> report);
  // Embeds the record now and records the outcome: a failed status with the error on failure,
  // no status at all while the AI is off.
  VectorAttempt RefreshVectorsNow(const Item& item, std::string* error);
  // Delete, and for a merge's source (merged_into set) the deletion that remembers what the
  // merge saw: a source edited here since the merge read it is kept (false) with its links.
  bool DeleteRecord(const Item& item, const std::optional<std::string>& merged_into);
  // Links the merged record as each source was linked, for the merge.
  void CarryRelations(const std::vector<Item>& sources, const std::string& merged_id);
  // Ends the live relations of the record; a failure is logged.
  void EndRelationsOf(const std::string& id);
  // Removes a stored upload by name, only inside the uploads folder and never a folder.
  void RemoveStoredFile(const std::optional<std::string>& stored_name) const;
  // The clean-up of a wiped workspace: waits (bounded) until no background task but such
  // clean-ups runs, then removes every chunk of a record the wiped user no longer has.
  void SweepWipedWorkspace(const std::string& workspace, const std::optional<std::string>& user_id);
  // Starts the clean-ups waiting in after_background_, if any.
  void StartWaitingCleanUps();
  // StartBackground for work already counted in background_running_; in the AI lane when
  // ai_work is set.
  void PostCountedBackground(std::function<void(MemoryService&)> work, bool ai_work = false);
  // Logs the failure that ended a background task, once per message: each step logs what it
  // wants known, and a fault every task meets (a full disk) must not fill the log.
  void LogDroppedWork(const std::string& message);
  Instant Now() const;
  void RequestSync() const;
  // The check every vector write of this service passes: an embedding that finishes after its
  // record was deleted stores nothing, since the removal the deletion started may have run.
  static std::function<bool(const std::string&)> LiveRecords();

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
  // Clean-ups after a wipe that wait for the background work to drain; under background_mutex_.
  // No pool thread waits for them: the last background task to end starts them, or a timer.
  std::vector<std::function<void(MemoryService&)>> after_background_;
  // The failures LogDroppedWork has logged; past the cap, none more.
  static constexpr std::size_t kMaxDroppedKinds = 64;
  std::mutex dropped_mutex_;
  std::set<std::string> dropped_kinds_;

  CancellationSource stop_;  // StopBackground
  std::mutex recovery_mutex_;
  std::shared_ptr<CancellationSource> recovery_;  // the running recovery, under recovery_mutex_
  std::mutex retry_mutex_;                        // guards the retry state below
  TimerHandle retry_timer_;
  bool retry_armed_ = false;
  bool retry_running_ = false;
  bool retry_again_ = false;  // a failure was noticed while a pass ran
  std::chrono::milliseconds retry_delay_{0};
  std::unique_ptr<BoundedLane> ai_lane_;
  mutable std::mutex upgrade_mutex_;  // guards the upgrade state below
  std::set<std::string> upgrades_waiting_;
  TimerHandle upgrade_timer_;
  bool upgrade_check_armed_ = false;
  SubscriptionId resumed_subscription_ = 0;  // on the AI client's back-off, once needed
  int quick_retries_ = 0;                    // short waits left (AiAvailabilityChanged)
  std::uint64_t retry_generation_ = 0;     // the armed timer's; an older timer's firing is ignored
  std::once_flag length_watch_;            // the vector store's length handler is set
  std::mutex processing_mutex_;            // guards the two below
  std::map<std::string, int> processing_;  // runs of ProcessAsync under way, per record
  std::set<std::string> resume_after_;     // looked at again when their runs end
  std::mutex pulled_mutex_;                // guards the two below
  std::set<std::string> pulled_;           // pulled records waiting for the embedding pass
  bool pulled_pass_ = false;               // a pass is queued or running
};

}  // namespace engram
