#pragma once
// Where the collector finds messages: a meeting-notes folder whose text files become meeting
// messages, and an SMS drop folder into which another program writes one JSON file per text
// message. Every name read from a folder passes the outside-name check, and only regular
// files are read, never through a link (a link could point anywhere). A folder that another
// user can write to (or that belongs to another user) is not read at all: its files could be
// swapped for links, or hard links, to any file of ours.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "memory/collected_message.h"
#include "util/cancellation.h"
#include "util/instant.h"

namespace engram {

class IMessageSource {
 public:
  virtual ~IMessageSource() = default;
  // Stable name: keys the collector's last-run stamps and becomes the Source of its messages.
  virtual std::string Name() const = 0;
  virtual MessageType Type() const = 0;
  // Whether the source can be read now.
  virtual bool TestConnectionAsync(const CancellationToken& token) = 0;
  // The messages that are new since the given time (for a source that uses it). Throws
  // OperationCancelled when the token fires.
  virtual std::vector<CollectedMessage> CollectAsync(std::optional<Instant> since, const CancellationToken& token) = 0;
  // Called once the records of a collected batch are stored: a queue source takes the
  // batch's messages out of its queue now, never earlier, so none is lost to a failed store.
  virtual void Acknowledge(const std::vector<CollectedMessage>& stored) { (void)stored; }

  // Where the source reports files it could not use; without a receiver, the app log.
  void SetProblemLog(std::function<void(const std::string&)> log);

 protected:
  void ReportProblem(const std::string& text) const;

 private:
  mutable std::mutex log_mutex_;
  std::function<void(const std::string&)> problem_log_;
};

class LocalFileMeetingSource : public IMessageSource {
 public:
  // Metadata keys of its messages.
  static constexpr const char* kPathKey = "path";
  static constexpr const char* kFileNameKey = "file_name";
  static constexpr const char* kSizeKey = "size_kib";

  // A blank pattern is the default meeting-notes pattern of the settings.
  LocalFileMeetingSource(std::string watch_folder, std::string file_pattern, bool recursive);

  std::string Name() const override;
  MessageType Type() const override { return MessageType::kMeeting; }
  bool TestConnectionAsync(const CancellationToken& token) override;
  // Every matching file modified after since, read whole; a file that cannot be read is
  // skipped and reported. Files are never changed or moved.
  std::vector<CollectedMessage> CollectAsync(std::optional<Instant> since, const CancellationToken& token) override;

  const std::string& WatchFolder() const { return watch_folder_; }
  const std::string& FilePattern() const { return file_pattern_; }
  bool Recursive() const { return recursive_; }

 private:
  std::string watch_folder_;
  std::string file_pattern_;
  bool recursive_;
};

struct SmsSourceOptions {
  // A file that cannot be read or lacks a sender or text is set aside once it is this old; a
  // younger one may still be being written and is read again next time.
  std::chrono::milliseconds broken_file_grace{std::chrono::seconds(60)};
};

class LocalFileQueueSmsSource : public IMessageSource {
 public:
  // The queue's files, directly in the drop folder; names starting with a dot (a writer's
  // temporary files) are passed over.
  static constexpr const char* kFilePattern = "*.json";
  // Sub-folders of the drop folder: handled files (unless deleted), and files set aside.
  static constexpr const char* kProcessedFolder = "processed";
  static constexpr const char* kFailedFolder = "failed";
  static constexpr const char* kSubjectPrefix = "SMS from ";
  // Metadata keys of its messages.
  static constexpr const char* kPathKey = "path";
  static constexpr const char* kOperatorKey = "operator";

  LocalFileQueueSmsSource(std::string drop_folder, bool delete_after_process, SmsSourceOptions options = {});

  std::string Name() const override;
  MessageType Type() const override { return MessageType::kSms; }
  bool TestConnectionAsync(const CancellationToken& token) override;
  // One message per usable queue file; the folder is a queue, so since is ignored. Files
  // stay in place until Acknowledge.
  std::vector<CollectedMessage> CollectAsync(std::optional<Instant> since, const CancellationToken& token) override;
  // Deletes the messages' files, or moves them into the processed folder (replacing a file
  // of the same name there).
  void Acknowledge(const std::vector<CollectedMessage>& stored) override;

  const std::string& DropFolder() const { return drop_folder_; }
  bool DeleteAfterProcess() const { return delete_after_process_; }

  // A queue file's message time: milliseconds when greater than 10^11, else seconds, since the
  // Unix epoch; nothing when it lies outside years 1 to 9999.
  static std::optional<Instant> FromUnixTimestamp(std::int64_t value);

 private:
  void SetAside(const std::string& path, const std::string& reason) const;

  std::string drop_folder_;
  bool delete_after_process_;
  SmsSourceOptions options_;
};

}  // namespace engram
