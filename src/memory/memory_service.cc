// Construction, the members everybody uses, capture, and the background task plumbing.

#include "memory/memory_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "ai/ai_service.h"
#include "memory/image_service.h"
#include "memory/memory_log.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "storage/db.h"
#include "storage/item.h"
#include "storage/item_repository.h"
#include "storage/storage_refusal.h"
#include "storage/sync_store.h"
#include "util/cancellation.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/executor.h"
#include "util/files.h"
#include "util/log.h"
#include "util/regex.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "vectors/vector_store.h"

namespace engram {
namespace {

// Turns text or an image file into a stored pending record and runs the follow-up work on pool
// threads. Ingest writes the image, then inserts the row, and only then starts processing, which
// is given just the record id. Background work is counted before it is posted and uncounted when
// it ends; WaitForBackgroundWork watches that count, and the task that brings it to zero releases
// the waiting clean-ups. AI work goes through a lane of limited width, other work straight to the
// executor. Tasks hold a shared pointer to the service, so none can be started from the
// constructor.
constexpr const char* kUploadTempPrefix = "engram-upload-";
constexpr const char* kIncomingFolderName = "incoming";
constexpr int kSyncDelayMs = 2500;

// Reads at most max_bytes + 1 bytes, so that an oversized file is recognised without being
// held in memory whole. Throws std::runtime_error when the file cannot be read.
std::string ReadCapped(const std::string& path, std::size_t max_bytes) {
  if (path.empty()) throw std::runtime_error("no image path was given");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  std::string data;
  if (!ReadAll(fd.get(), data, max_bytes)) {
    // Copied first, since building the message may itself change errno.
    const int err = errno;
    throw std::runtime_error("cannot read " + path + ": " + std::strerror(err));
  }
  return data;
}

}  // namespace

MemoryService::MemoryService(const std::string& data_dir, std::shared_ptr<AppConfig> config,
                             MemoryServiceOptions options)
    : config_(std::move(config)), options_(std::move(options)) {
  // Must be settled before the AI client below is built from it.
  if (!config_) config_ = App::Config();
  repo_ = std::make_shared<ItemRepository>();
  sync_ = std::make_shared<SyncStore>();
  vectors_ = std::make_shared<VectorStore>(data_dir);
  ai_ = options_.ai ? options_.ai : std::make_shared<AiService>(config_);
  data_dir_ = data_dir;
  uploads_dir_ = (fs::path(data_dir) / kUploadsFolderName).string();
  EnsurePrivateDirectory(uploads_dir_);
  retry_delay_ = options_.vector_retry_delay;
  ai_lane_ = std::make_unique<BoundedLane>(
      options_.executor ? *options_.executor : Executor::Shared(), options_.ai_concurrency);
}

MemoryService::~MemoryService() {
  retry_timer_.Cancel();
  upgrade_timer_.Cancel();
  // The AI client can be shared and outlive this service, so the handler must be taken off its
  // list. Zero means that no subscription was made.
  if (resumed_subscription_) ai_->Backoff().Resumed().Remove(resumed_subscription_);
}

Instant MemoryService::Now() const {
  return Db::ServerTimeAt(options_.clock ? options_.clock->Now() : NowUtc());
}

std::optional<std::string> MemoryService::CurrentOwnerId() const {
  return options_.current_user ? options_.current_user() : std::nullopt;
}

std::string MemoryService::WorkspaceId() const {
  auto user = CurrentOwnerId();
  return user ? *user : std::string(kDefaultWorkspaceId);
}

void MemoryService::InvalidateSearchCache() const {
  if (auto cache = App::SearchCache()) cache->InvalidateCache();
}

std::function<bool(const std::string&)> MemoryService::LiveRecords() {
  return [](const std::string& id) { return ItemRepository::RowExists(id); };
}

void MemoryService::RequestSync() const {
  if (auto sync = App::SyncRequests()) sync->RequestSync(kSyncDelayMs);
}

std::string MemoryService::UploadTempFileName(std::string_view uploaded_name) {
  return kUploadTempPrefix + NewGuidN() + "-" + std::string(uploaded_name);
}

std::string MemoryService::CleanFileName(std::string_view path) {
  // Undoes UploadTempFileName and must change together with it: "engram-upload-", 32 lowercase hex
  // digits and "-cat.png" give "cat.png". The anchor leaves the same text alone further inside a
  // name.
  static const Regex prefix(std::string("^") + kUploadTempPrefix + "[0-9a-f]{32}-");
  std::size_t slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  std::string cleaned = prefix.ReplaceAll(name, "");
  // An upload with an empty name consists of the prefix alone; the full name is then better than
  // none.
  return IsBlank(cleaned) ? name : cleaned;
}

std::string MemoryService::StageUpload(std::string_view bytes) {
  fs::path incoming = fs::path(data_dir_) / kIncomingFolderName;
  EnsurePrivateDirectory(incoming);
  // This name has no hyphen after the digits, so CleanFileName would not shorten it; the uploaded
  // name has to reach Ingest as file_name.
  fs::path path = incoming / (kUploadTempPrefix + NewGuidN());
  WriteFileAtomic(path, bytes, 0600);
  return path.string();
}

std::optional<Item> MemoryService::Ingest(std::optional<std::string_view> text,
                                          const std::optional<std::string>& image_path,
                                          std::string& error,
                                          std::optional<std::string_view> file_name) {
  error.clear();
  CaptureRefusal refusal;
  std::optional<Item> item = Ingest(text, image_path, refusal, file_name);
  if (!item) error = std::move(refusal.message);
  return item;
}

std::optional<Item> MemoryService::Ingest(std::optional<std::string_view> text,
                                          const std::optional<std::string>& image_path,
                                          CaptureRefusal& refusal,
                                          std::optional<std::string_view> file_name) {
  auto refuse = [&](CaptureRefusal::Kind kind, std::string message) {
    refusal = CaptureRefusal{kind, std::move(message)};
    return std::nullopt;
  };
  // Text of white space alone counts as no text, but an image may come without any.
  std::string body = Trim(text.value_or(std::string_view()));
  if (body.empty() && !image_path) return refuse(CaptureRefusal::Kind::kEmpty, kEmptyCaptureError);

  // Stored, shown and exported as the same text: bytes that are not UTF-8 become U+FFFD once, here.
  body = SanitizeUtf8(body);
  Item item;
  // Drawn before the image is handled, because the stored file is named after it.
  item.Id = NewGuid();
  if (image_path) {
    try {
      std::string bytes = ReadCapped(*image_path, kMaxImageBytes);
      // ReadCapped may return one byte more than the limit, which is how an oversized file shows:
      // 12'582'912 bytes pass, 12'582'913 are refused.
      if (bytes.size() > kMaxImageBytes)
        return refuse(CaptureRefusal::Kind::kImageTooLarge, kImageTooLargeError);
      // The result's Bytes only view the local buffer, so nothing but its type and extension is
      // kept.
      auto image = ImageService::Process(bytes);
      std::string stored_name = item.Id + image.Extension;
      auto target = ResolveInside(uploads_dir_, stored_name);
      if (!target) throw std::runtime_error("unusable stored name " + stored_name);
      // Written before the row is inserted, so a row does not name a file whose writing failed.
      WriteFileAtomic(*target, bytes, 0600);
      item.StoredName = stored_name;
      item.MimeType = image.MimeType;
      item.FileName =
          SanitizeUtf8(file_name ? std::string(*file_name) : CleanFileName(*image_path));
    } catch (const InvalidImageData& e) {
      // This handler has to stand before the general one, which would otherwise catch the same
      // error and report it as an image that could not be stored.
      LogInfo(std::string("[Capture] image rejected: ") + e.what());
      return refuse(e.reason() == InvalidImageData::Reason::kTooShort
                        ? CaptureRefusal::Kind::kImageTooShort
                        : CaptureRefusal::Kind::kImageFormat,
                    e.what());
    } catch (const std::exception& e) {
      // A full or read-only disk is no fault of the image: the caller tells the user so.
      if (StorageRefusalOf(e) != StorageRefusal::kNone) throw;
      // The log gets the error's type and text, the user a fixed sentence.
      LogInfo("[Capture] image failed: " + ErrorTypeName(e) + ": " + e.what());
      return refuse(CaptureRefusal::Kind::kImageNotStored, kImageFailedError);
    }
  }

  item.Title = kPlaceholderTitle;
  item.Content = body;
  // Recovery looks for this status, so a capture whose processing is cut off is taken up again
  // later.
  item.Status = kStatusPending;
  item.CreatedAt = item.UpdatedAt = Db::Floor(Now());
  item.UserId = CurrentOwnerId();
  // The row must be there before the task starts, since the task knows only the id.
  repo_->Insert(item);

  InvalidateSearchCache();
  std::string id = item.Id;
  StartAiWork([id](MemoryService& self) { self.ProcessAsync(id, self.stop_.Token()); });
  RequestSync();
  return item;
}

void MemoryService::LogDroppedWork(const std::string& message) {
  {
    std::lock_guard lock(dropped_mutex_);
    // Checked before inserting, so the set stops growing at 64 messages; a 65th different one is
    // not logged.
    if (dropped_kinds_.size() >= kMaxDroppedKinds) return;
    if (!dropped_kinds_.insert(message).second) return;
  }
  LogWarning("background work failed: " + message);
}

void MemoryService::StartBackground(std::function<void(MemoryService&)> work) {
  {
    // Counted before posting, so a wait that begins right after this call already sees the work.
    std::lock_guard lock(background_mutex_);
    ++background_running_;
  }
  PostCountedBackground(std::move(work));
}

void MemoryService::StartAiWork(std::function<void(MemoryService&)> work) {
  {
    std::lock_guard lock(background_mutex_);
    ++background_running_;
  }
  PostCountedBackground(std::move(work), /*ai_work=*/true);
}

void MemoryService::PostCountedBackground(std::function<void(MemoryService&)> work, bool ai_work) {
  // Throws std::bad_weak_ptr when no shared pointer owns the service.
  auto self = shared_from_this();
  // The last task to end hands the count straight to the clean-ups waiting for the drain, so
  // nobody sees the work finished while they are still due.
  auto finish = [self] {
    std::vector<std::function<void(MemoryService&)>> waiting;
    {
      std::lock_guard lock(self->background_mutex_);
      --self->background_running_;
      if (self->background_running_ == 0) {
        waiting.swap(self->after_background_);
        // Raised under the same lock that saw zero: with two clean-ups waiting the count goes from
        // 1 to 0 to 2, and a waiter cannot observe the zero between.
        self->background_running_ += waiting.size();
      }
    }
    self->background_done_.notify_all();
    // Posted after the lock is released, because a failing post calls finish, which takes the same
    // mutex again.
    for (auto& clean_up : waiting) self->PostCountedBackground(std::move(clean_up));
  };
  auto task = [self, work = std::move(work), finish] {
    try {
      work(*self);
    } catch (const OperationCancelled&) {
      // Stopping, or a budget spent: the work is taken up again where it is due.
    } catch (...) {
      self->LogDroppedWork(MessageOf(std::current_exception()));
    }
    // Reached after success, cancellation and failure alike; a missed call would leave the count
    // above zero and the clean-ups waiting.
    finish();
  };
  try {
    if (ai_work) {
      ai_lane_->Post(std::move(task));
    } else {
      (options_.executor ? *options_.executor : Executor::Shared()).Post(std::move(task));
    }
  } catch (...) {
    // The task was not accepted and will not call finish itself, so its count is taken back here
    // before the caller gets the error.
    finish();
    throw;
  }
}

bool MemoryService::WaitForBackgroundWork(std::chrono::milliseconds timeout) {
  std::unique_lock lock(background_mutex_);
  // Returns at once when nothing runs. On a timeout the result is the condition as it stands then,
  // so work that ends at the last moment still gives true.
  return background_done_.wait_for(lock, timeout, [this] { return background_running_ == 0; });
}

}  // namespace engram
