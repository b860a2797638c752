#pragma once
// Where the collector finds messages: a meeting-notes folder whose text files become meeting
// messages, and an SMS drop folder into which another program writes one JSON file per text
// message. Every name read from a folder passes the outside-name check, and only regular
// files are read, never through a link (a link could point anywhere). A folder that another
// user can write to (or that belongs to another user) is not read at all: its files could be
// swapped for links, or hard links, to any file of ours.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "memory/collected_message.h"
#include "util/cancellation.h"
#include "util/files.h"
#include "util/instant.h"

namespace engram {

// The largest record the account server takes in a sync round (its limit per entry). A file
// collected into a larger record could be stored but never synced.
inline constexpr std::uint64_t kLargestSyncableRecordBytes = 8u * 1024 * 1024;

class IMessageSource {
 public:
  virtual ~IMessageSource() = default;
  // Stable name: keys the collector's last-run stamps and becomes the Source of its messages.
  virtual std::string Name() const = 0;
  virtual MessageType Type() const = 0;
  // Whether the source can be read now.
  virtual bool TestConnectionAsync(const CancellationToken& token) = 0;
  // The messages to store for the account owner (the one signed in): those it has not had
  // yet. Throws OperationCancelled when the token fires.
  virtual std::vector<CollectedMessage> CollectAsync(const std::string& owner,
                                                     const CancellationToken& token) = 0;
  // Called with the leading messages of a collected batch once they are dealt with for owner
  // (stored, found stored already, or discarded), never earlier, so that none is lost to a
  // failed store; the rest of the batch is collected again later.
  virtual void Acknowledge(const std::string& owner, const std::vector<CollectedMessage>& handled) {
    (void)owner;
    (void)handled;
  }

  // Where the source reports files it could not use; without a receiver, the app log.
  void SetProblemLog(std::function<void(const std::string&)> log);

 protected:
  void ReportProblem(const std::string& text) const;

 private:
  mutable std::mutex log_mutex_;
  std::function<void(const std::string&)> problem_log_;
};

struct MeetingSourceOptions {
  // A file modified less than this long ago may still be being written: it waits for a later
  // pass. (A file whose time lies further ahead than this is read: its clock is off.)
  std::chrono::milliseconds quiet_period{std::chrono::seconds(60)};
};

// A file belongs to the account that first collected it (storage/collected_files.h): no other
// account collects it, and when its content changes its record follows for that account.
class LocalFileMeetingSource : public IMessageSource {
 public:
  // Metadata keys of its messages. The last three are the file's state as read, for the
  // acknowledgement.
  static constexpr const char* kPathKey = "path";
  static constexpr const char* kFileNameKey = "file_name";
  static constexpr const char* kSizeKey = "size_kib";
  static constexpr const char* kFingerprintKey = "fingerprint";
  static constexpr const char* kModifiedKey = "modified";
  static constexpr const char* kBytesKey = "size_bytes";
  // A larger file is not read: it is reported and passed over until it changes. Its record
  // must be able to sync.
  static constexpr std::uint64_t kMaxFileBytes = kLargestSyncableRecordBytes;

  // A blank pattern is the default meeting-notes pattern of the settings. The pattern matches
  // names in any letter case.
  LocalFileMeetingSource(std::string watch_folder, std::string file_pattern, bool recursive,
                         MeetingSourceOptions options = {});

  std::string Name() const override;
  MessageType Type() const override { return MessageType::kMeeting; }
  bool TestConnectionAsync(const CancellationToken& token) override;
  // Every matching file that has been quiet for a while and that owner has not collected as
  // it is now, unless another account collected it, read whole as UTF-8 or UTF-16 text, its
  // line ends made "\n". A file that is larger than kMaxFileBytes (never read), that is not
  // such text, that holds no text, or whose name cannot be used, is reported once and passed
  // over until it changes; one that cannot be read is reported and tried again next time.
  // Files are never changed or moved.
  std::vector<CollectedMessage> CollectAsync(const std::string& owner,
                                             const CancellationToken& token) override;
  // Notes the files of the messages as collected for owner, as they were read.
  void Acknowledge(const std::string& owner, const std::vector<CollectedMessage>& handled) override;

 private:
  std::optional<CollectedMessage> ReadFile(const std::string& owner, const fs::path& path);

  std::string watch_folder_;
  std::string file_pattern_;
  bool recursive_;
  MeetingSourceOptions options_;
};

struct SmsSourceOptions {
  // A file that cannot be read or lacks a sender or text is set aside once it is this old; a
  // younger one may still be being written and is read again next time.
  std::chrono::milliseconds broken_file_grace{std::chrono::seconds(60)};
};

// A message is identified by what it says (sender, time and text), so the same message
// dropped twice, under any names, is one record, and another message under a name used before
// is a message of its own. Files are never replaced in the processed and failed folders: a
// name taken there gets a number.
class LocalFileQueueSmsSource : public IMessageSource {
 public:
  // The queue's files, directly in the drop folder, in any letter case; names starting with a
  // dot (a writer's temporary files) are passed over.
  static constexpr const char* kFilePattern = "*.json";
  // Sub-folders of the drop folder: handled files (unless deleted), and files set aside.
  static constexpr const char* kProcessedFolder = "processed";
  static constexpr const char* kFailedFolder = "failed";
  static constexpr const char* kSubjectPrefix = "SMS from ";
  // Metadata keys of its messages.
  static constexpr const char* kPathKey = "path";
  static constexpr const char* kOperatorKey = "operator";
  // A text message is small: a larger file is set aside unread.
  static constexpr std::uint64_t kMaxFileBytes = 1u * 1024 * 1024;

  LocalFileQueueSmsSource(std::string drop_folder, bool delete_after_process,
                          SmsSourceOptions options = {});

  std::string Name() const override;
  MessageType Type() const override { return MessageType::kSms; }
  bool TestConnectionAsync(const CancellationToken& token) override;
  // One message per usable queue file (UTF-8, or UTF-16 with a byte-order mark), for whoever
  // is signed in, in the order of the file names: the folder is a queue. Files stay in place
  // until Acknowledge. A file larger than kMaxFileBytes is set aside at once, unread. A file
  // without a sender, text or time, or that is not a JSON object of the queue's members, or
  // whose name cannot be used, is set aside once it is old enough.
  std::vector<CollectedMessage> CollectAsync(const std::string& owner,
                                             const CancellationToken& token) override;
  // Deletes the messages' files, or moves them into the processed folder. The processed and
  // failed folders are used only when they are folders of ours that only we can write, never
  // through a link; otherwise the files stay in the queue and the refusal is reported.
  void Acknowledge(const std::string& owner, const std::vector<CollectedMessage>& handled) override;

  // A queue file's message time: milliseconds when greater than 10^11, else seconds, since the
  // Unix epoch; nothing when it lies outside years 1 to 9999.
  static std::optional<Instant> FromUnixTimestamp(std::int64_t value);
  // The identity of a message within the folder: a digest of its sender, time and text.
  static std::string MessageIdentity(const std::string& from, Instant occurred,
                                     const std::string& body);

 private:
  void SetAside(const fs::path& path, const std::string& reason) const;
  // Reports that the processed folder cannot be used, once until the reason changes.
  void ReportProcessedRefused(const std::string& why);

  std::string drop_folder_;
  bool delete_after_process_;
  SmsSourceOptions options_;
  std::mutex refusal_mutex_;
  std::string processed_refusal_;  // under refusal_mutex_: the last reported, empty when usable
};

}  // namespace engram
