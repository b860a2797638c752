#include "memory/message_sources.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "settings/app_config.h"
#include "storage/collected_files.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace engram {
namespace {

// The oldest and newest Unix times the store can hold (years 1 and 9999).
constexpr std::int64_t kMinUnixSeconds = -62'135'596'800;
constexpr std::int64_t kMaxUnixSeconds = 253'402'300'799;
constexpr std::int64_t kMillisecondsAbove = 100'000'000'000;  // 10^11

Instant ModifiedTime(const fs::file_time_type& t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::time_point_cast<Ticks>(sys);
}

// The name as it may be used, or nothing when it fails the outside-name check.
bool IsSafeName(const std::string& name) {
  auto safe = SafePathComponent(name);
  return safe && *safe == name;
}

// In any letter case: "NOTES.TXT" is a meeting file and "SMS.JSON" a queue file.
bool MatchesPattern(const std::string& pattern, const std::string& name) {
  return ::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD | FNM_CASEFOLD) == 0;
}

// A name as it may appear in a log line or as a file name of ours: control characters and
// backslashes become "_", bytes that are not UTF-8 U+FFFD.
std::string PrintableName(const std::string& name) {
  std::string out = SanitizeUtf8(name);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\') c = '_';
  }
  return IsSafeName(out) ? out : std::string("unnamed");
}

// Why another user could put files (or links) into the folder of st, or nothing when only we
// (or root) can.
std::optional<std::string> OthersCanWrite(const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return "it belongs to another user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "other users can write to it";
  return std::nullopt;
}

// The same for a folder by path. Such a folder is not read: what it holds could be made to lead
// anywhere.
std::optional<std::string> OthersCanWrite(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;  // not there: nothing is read anyway
  return OthersCanWrite(st);
}

// The text of the error in errno.
std::string ErrnoText() { return std::error_code(errno, std::generic_category()).message(); }

// The sub-folder name of the open folder parent, created private when missing, opened as the
// folder above it is read: not through a link, and only when it is a folder that only we can
// write. Gives its descriptor, or -1 with why set.
int OpenOwnSubFolder(int parent, const char* name, std::string& why) {
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
    why = ErrnoText();
    return -1;
  }
  UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0) {
    const int error = errno;
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        why = "it is a link";
        return -1;
      }
      if (!S_ISDIR(st.st_mode)) {
        why = "it is not a folder";
        return -1;
      }
    }
    why = std::error_code(error, std::generic_category()).message();
    return -1;
  }
  if (::fstat(fd.get(), &st) != 0) {
    why = ErrnoText();
    return -1;
  }
  if (auto refused = OthersCanWrite(st)) {
    why = *refused;
    return -1;
  }
  return fd.release();
}

// "1 MiB": a size limit, a whole number of MiB.
std::string LimitText(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// "2,147,483,648 bytes": a file's size, exact.
std::string SizeText(std::uint64_t bytes) {
  std::string digits = std::to_string(bytes);
  for (std::size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits + " bytes";
}

enum class Read { kRead, kAbsent, kUnreadable, kTooLarge };

// A regular file at path, not through a link, whole when it holds at most max_bytes. Its size
// is taken from the open file before anything is read: a larger file is not read at all (nor
// one that grows past the limit while being read). size is the size found.
Read ReadAtMost(const fs::path& path, std::uint64_t max_bytes, std::string& bytes,
                std::uint64_t& size) {
  bytes.clear();
  size = 0;
  // O_NONBLOCK so that a FIFO at the path is refused instead of waiting for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) return errno == ENOENT ? Read::kAbsent : Read::kUnreadable;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Read::kUnreadable;
  size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return Read::kTooLarge;
  bytes.reserve(static_cast<std::size_t>(size));
  if (!ReadAll(fd.get(), bytes, static_cast<std::size_t>(max_bytes))) {
    bytes.clear();
    return Read::kUnreadable;
  }
  if (bytes.size() > max_bytes) {
    size = bytes.size();
    bytes.clear();
    return Read::kTooLarge;
  }
  return Read::kRead;
}

// "\r\n" and a lone "\r" become "\n".
std::string NormalizeLineEnds(std::string text) {
  if (text.find('\r') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return out;
}

// Regular files only: a link may lead out of the folder.
bool IsPlainFile(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::regular;
}

std::string FormatKib(std::uintmax_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / 1024.0);
  return buf;
}

// A queue file's members, matched by name without regard to case; the first of a name wins.
struct SmsPayload {
  std::string From;
  std::string Body;
  std::optional<std::int64_t> TimestampUtc;  // nothing when missing or null
  std::string Operator;
};

// Nothing when the text is not a JSON object or a member has the wrong kind.
std::optional<SmsPayload> ParsePayload(const std::string& text, std::string& why) {
  auto json = TryParseJson(text);
  if (!json || !json->is_object()) {
    why = "not a JSON object";
    return std::nullopt;
  }
  SmsPayload p;
  bool seen_from = false, seen_body = false, seen_time = false, seen_operator = false;
  auto text_member = [&](const Json& v, std::string& out, const char* name) {
    if (v.is_null()) return true;
    if (!v.is_string()) {
      why = std::string(name) + " is not text";
      return false;
    }
    out = v.get<std::string>();
    return true;
  };
  for (auto it = json->begin(); it != json->end(); ++it) {
    const std::string& key = it.key();
    if (!seen_from && EqualsIgnoreCase(key, "From")) {
      seen_from = true;
      if (!text_member(it.value(), p.From, "From")) return std::nullopt;
    } else if (!seen_body && EqualsIgnoreCase(key, "Body")) {
      seen_body = true;
      if (!text_member(it.value(), p.Body, "Body")) return std::nullopt;
    } else if (!seen_operator && EqualsIgnoreCase(key, "Operator")) {
      seen_operator = true;
      if (!text_member(it.value(), p.Operator, "Operator")) return std::nullopt;
    } else if (!seen_time && EqualsIgnoreCase(key, "TimestampUtc")) {
      seen_time = true;
      if (it.value().is_null()) continue;
      p.TimestampUtc = AsInt64(it.value());
      if (!p.TimestampUtc) {
        why = "TimestampUtc is not a whole number";
        return std::nullopt;
      }
    }
  }
  return p;
}

}  // namespace

// ---- IMessageSource ----

void IMessageSource::SetProblemLog(std::function<void(const std::string&)> log) {
  std::lock_guard lock(log_mutex_);
  problem_log_ = std::move(log);
}

void IMessageSource::ReportProblem(const std::string& text) const {
  std::function<void(const std::string&)> log;
  {
    std::lock_guard lock(log_mutex_);
    log = problem_log_;
  }
  if (log) {
    log(text);
  } else {
    LogInfo(text);
  }
}

// ---- Meeting-notes folder ----

LocalFileMeetingSource::LocalFileMeetingSource(std::string watch_folder, std::string file_pattern,
                                               bool recursive, MeetingSourceOptions options)
    : watch_folder_(std::move(watch_folder)),
      file_pattern_(IsBlank(file_pattern) ? std::string(Settings::kDefaultMeetingPattern)
                                          : std::move(file_pattern)),
      recursive_(recursive),
      options_(options) {}

std::string LocalFileMeetingSource::Name() const {
  return std::string(kMeetingSourcePrefix) + watch_folder_;
}

bool LocalFileMeetingSource::TestConnectionAsync(const CancellationToken&) {
  std::error_code ec;
  return fs::is_directory(watch_folder_, ec) && !OthersCanWrite(watch_folder_);
}

std::vector<CollectedMessage> LocalFileMeetingSource::CollectAsync(const std::string& owner,
                                                                   const CancellationToken& token) {
  std::vector<CollectedMessage> out;
  std::error_code ec;
  if (!fs::is_directory(watch_folder_, ec)) return out;
  if (auto why = OthersCanWrite(watch_folder_)) {
    ReportProblem("Meeting notes: not reading " + watch_folder_ + ": " + *why);
    return out;
  }

  // The listing first, so that reading does not race the iterator.
  std::vector<fs::path> files;
  auto consider = [&](const fs::directory_entry& entry) {
    if (IsPlainFile(entry) && MatchesPattern(file_pattern_, entry.path().filename().string())) {
      files.push_back(entry.path());
    }
  };
  const auto opts = fs::directory_options::skip_permission_denied;
  if (recursive_) {
    fs::recursive_directory_iterator it(watch_folder_, opts, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
      if (ec) return {};
      // A folder whose name fails the check, or that others can write, is not entered.
      if (it->is_directory(ec)) {
        if (!IsSafeName(it->path().filename().string())) {
          it.disable_recursion_pending();
          continue;
        }
        if (auto why = OthersCanWrite(it->path())) {
          ReportProblem("Meeting notes: not reading " + it->path().string() + ": " + *why);
          it.disable_recursion_pending();
          continue;
        }
      }
      consider(*it);
    }
    if (ec) return {};
  } else {
    fs::directory_iterator it(watch_folder_, opts, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
      if (ec) return {};
      consider(*it);
    }
    if (ec) return {};
  }

  for (const fs::path& path : files) {
    token.ThrowIfCancelled();
    if (auto m = ReadFile(owner, path)) out.push_back(std::move(*m));
  }
  return out;
}

std::optional<CollectedMessage> LocalFileMeetingSource::ReadFile(const std::string& owner,
                                                                 const fs::path& path) {
  std::error_code ec;
  const auto write_time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;  // gone since the listing
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  const Instant modified = ModifiedTime(write_time);
  const auto quiet = std::chrono::duration_cast<Ticks>(options_.quiet_period);
  const Instant now = NowUtc();
  if (modified > now - quiet && modified <= now + quiet)
    return std::nullopt;  // may still be being written

  const std::string name = Name();
  const std::optional<CollectedFile> known = CollectedFiles::Find(name, path.string());
  if (known && known->UserId != owner) return std::nullopt;  // another account's
  CollectedFile state{owner, write_time.time_since_epoch().count(), static_cast<std::int64_t>(size),
                      "", CollectedFile::State::kClaimed};
  const bool settled = known && known->Progress != CollectedFile::State::kClaimed;
  if (settled && known->Modified == state.Modified && known->Size == state.Size)
    return std::nullopt;

  const std::string file_name = path.filename().string();
  auto unusable = [&](const std::string& why) {
    state.Progress = CollectedFile::State::kUnusable;
    CollectedFiles::Record(name, path.string(), state);
    ReportProblem("Meeting notes: " + PrintableName(file_name) + " " + why + " (in " +
                  path.parent_path().string() + "); it is passed over until it changes");
  };
  if (!IsSafeName(file_name)) {
    unusable("has a name that cannot be used");
    return std::nullopt;
  }
  auto too_large = [&](std::uint64_t bytes, const char* what) {
    unusable("is larger than " + LimitText(kMaxFileBytes) + " (" + SizeText(bytes) + what +
             "), the most a record may hold to sync");
  };
  if (size > kMaxFileBytes) {
    too_large(size, "");
    return std::nullopt;
  }
  std::string bytes;
  std::uint64_t opened_size = 0;
  // Listed as a plain file; a link put in its place since is not followed.
  const Read read = ReadAtMost(path, kMaxFileBytes, bytes, opened_size);
  if (read == Read::kAbsent) return std::nullopt;
  if (read == Read::kTooLarge) {
    state.Size = static_cast<std::int64_t>(opened_size);
    too_large(opened_size, "");
    return std::nullopt;
  }
  if (read != Read::kRead) {
    ReportProblem("Meeting notes: could not read " + path.string());
    return std::nullopt;
  }
  state.Fingerprint = Sha256Hex(bytes);
  if (settled && known->Fingerprint == state.Fingerprint) {
    // Touched, not changed: only its time and size are noted.
    state.Progress = known->Progress;
    CollectedFiles::Record(name, path.string(), state);
    return std::nullopt;
  }
  std::optional<std::string> text = DecodeTextFile(bytes);
  bytes = std::string();
  if (!text) {
    unusable("is not UTF-8 text, nor UTF-16 with a byte-order mark");
    return std::nullopt;
  }
  *text = NormalizeLineEnds(std::move(*text));
  if (IsBlank(*text)) {
    unusable("holds no text");
    return std::nullopt;
  }
  if (text->size() > kMaxFileBytes) {  // UTF-16 can grow as UTF-8
    too_large(text->size(), " as UTF-8");
    return std::nullopt;
  }
  // Claimed before it is stored: if the process ends in between, no other account gets it,
  // and this one reads it again.
  CollectedFiles::Record(name, path.string(), state);

  CollectedMessage m;
  m.Type = MessageType::kMeeting;
  m.Source = name;
  m.SourceId = path.string();
  m.Subject = path.stem().string();
  m.Body = std::move(*text);
  m.OccurredAt = modified;
  m.Metadata[kPathKey] = path.string();
  m.Metadata[kFileNameKey] = file_name;
  m.Metadata[kSizeKey] = FormatKib(size);
  m.Metadata[kFingerprintKey] = state.Fingerprint;
  m.Metadata[kModifiedKey] = std::to_string(state.Modified);
  m.Metadata[kBytesKey] = std::to_string(state.Size);
  return m;
}

void LocalFileMeetingSource::Acknowledge(const std::string& owner,
                                         const std::vector<CollectedMessage>& handled) {
  const std::string name = Name();
  for (const CollectedMessage& m : handled) {
    auto field = [&](const char* key) {
      auto it = m.Metadata.find(key);
      return it == m.Metadata.end() ? std::string() : it->second;
    };
    if (m.Source != name || field(kFingerprintKey).empty()) continue;
    CollectedFile state{owner, 0, 0, field(kFingerprintKey), CollectedFile::State::kStored};
    try {
      state.Modified = std::stoll(field(kModifiedKey));
      state.Size = std::stoll(field(kBytesKey));
    } catch (const std::exception&) {
      continue;  // not a message of ours: left claimed, so it is read again
    }
    CollectedFiles::Record(name, m.SourceId, state);
  }
}

// ---- SMS drop folder ----

LocalFileQueueSmsSource::LocalFileQueueSmsSource(std::string drop_folder, bool delete_after_process,
                                                 SmsSourceOptions options)
    : drop_folder_(std::move(drop_folder)),
      delete_after_process_(delete_after_process),
      options_(options) {}

std::string LocalFileQueueSmsSource::Name() const {
  return std::string(kSmsSourcePrefix) + drop_folder_;
}

bool LocalFileQueueSmsSource::TestConnectionAsync(const CancellationToken&) {
  std::error_code ec;
  return fs::is_directory(drop_folder_, ec) && !OthersCanWrite(drop_folder_);
}

std::optional<Instant> LocalFileQueueSmsSource::FromUnixTimestamp(std::int64_t value) {
  const Instant epoch{};
  if (value > kMillisecondsAbove) {
    if (value > kMaxUnixSeconds * 1000) return std::nullopt;
    return epoch + std::chrono::duration_cast<Ticks>(std::chrono::milliseconds(value));
  }
  if (value < kMinUnixSeconds || value > kMaxUnixSeconds) return std::nullopt;
  return epoch + std::chrono::duration_cast<Ticks>(std::chrono::seconds(value));
}

std::string LocalFileQueueSmsSource::MessageIdentity(const std::string& from, Instant occurred,
                                                     const std::string& body) {
  // The parts as a JSON array: no text can make two messages read alike.
  Json parts = Json::array({from, occurred.time_since_epoch().count(), body});
  return Sha256Hex(DumpJson(parts)).substr(0, 32);
}

std::vector<CollectedMessage> LocalFileQueueSmsSource::CollectAsync(
    const std::string&, const CancellationToken& token) {
  std::vector<CollectedMessage> out;
  std::error_code ec;
  if (!fs::is_directory(drop_folder_, ec)) return out;
  if (auto why = OthersCanWrite(drop_folder_)) {
    ReportProblem("Text messages: not reading " + drop_folder_ + ": " + *why);
    return out;
  }

  std::vector<fs::path> files;
  fs::directory_iterator it(drop_folder_, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) return {};
    if (IsPlainFile(*it) && MatchesPattern(kFilePattern, it->path().filename().string()))
      files.push_back(it->path());
  }
  if (ec) return {};
  // In the order of the names: the order the writer numbered them in, often.
  std::sort(files.begin(), files.end());

  for (const fs::path& path : files) {
    token.ThrowIfCancelled();
    std::string bytes;
    std::uint64_t size = 0;
    std::optional<std::string> text;
    std::string why;
    std::optional<SmsPayload> payload;
    std::optional<Instant> occurred;
    Read read = Read::kUnreadable;
    if (!IsSafeName(path.filename().string())) {
      why = "its name cannot be used";
    } else if ((read = ReadAtMost(path, kMaxFileBytes, bytes, size)) == Read::kAbsent) {
      continue;  // gone since the listing; a link put in its place since is not followed
    } else if (read == Read::kTooLarge) {
      // Not read, and set aside at once: a file only grows while it is being written.
      SetAside(path, "it is larger than " + LimitText(kMaxFileBytes) + " (" + SizeText(size) +
                         "), too large for a text message");
      continue;
    } else if (read != Read::kRead) {
      why = "it could not be read";
    } else if (!(text = DecodeTextFile(bytes))) {
      why = "it is not UTF-8 text, nor UTF-16 with a byte-order mark";
    } else if (!(payload = ParsePayload(*text, why))) {
      // why is set
    } else if (IsBlank(payload->From) || IsBlank(payload->Body)) {
      why = "it has no sender or no text";
    } else if (!payload->TimestampUtc) {
      why = "it has no TimestampUtc";
    } else if (!(occurred = FromUnixTimestamp(*payload->TimestampUtc))) {
      why = "its time is out of range";
    }
    if (!why.empty()) {
      // A young file may be half written; an old one will not get better.
      std::error_code time_ec;
      auto write_time = fs::last_write_time(path, time_ec);
      if (!time_ec && NowUtc() - ModifiedTime(write_time) >= options_.broken_file_grace)
        SetAside(path, why);
      continue;
    }
    CollectedMessage m;
    m.Type = MessageType::kSms;
    m.Source = Name();
    m.SourceId = MessageIdentity(payload->From, *occurred, payload->Body);
    m.From = payload->From;
    m.Subject = std::string(kSubjectPrefix) + payload->From;
    m.Body = payload->Body;
    m.OccurredAt = *occurred;
    m.Metadata[kPathKey] = path.string();
    if (!payload->Operator.empty()) m.Metadata[kOperatorKey] = payload->Operator;
    out.push_back(std::move(m));
  }
  return out;
}

void LocalFileQueueSmsSource::Acknowledge(const std::string&,
                                          const std::vector<CollectedMessage>& handled) {
  const std::string name_of_source = Name();
  std::vector<std::string> names;
  for (const CollectedMessage& m : handled) {
    if (m.Source != name_of_source) continue;
    auto path_it = m.Metadata.find(kPathKey);
    if (path_it == m.Metadata.end()) continue;
    std::string name = fs::path(path_it->second).filename().string();
    if (ResolveInside(drop_folder_, name)) names.push_back(std::move(name));
  }
  if (names.empty()) return;
  UniqueFd drop(::open(drop_folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (drop.get() < 0) {
    const std::string error = ErrnoText();
    ReportProblem("Text messages: could not open " + drop_folder_ + ": " + error);
    return;
  }
  if (delete_after_process_) {
    for (const std::string& name : names) {
      if (::unlinkat(drop.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        const std::string error = ErrnoText();
        ReportProblem("Text messages: could not delete " +
                      (fs::path(drop_folder_) / name).string() + ": " + error);
      }
    }
    return;
  }
  std::string why;
  UniqueFd processed(OpenOwnSubFolder(drop.get(), kProcessedFolder, why));
  if (processed.get() < 0) {
    ReportProcessedRefused(why);
    return;
  }
  ReportProcessedRefused("");
  for (const std::string& name : names) {
    std::error_code ec;
    MoveWithoutReplacingAt(drop.get(), name, processed.get(), name, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      ReportProblem("Text messages: could not move " + (fs::path(drop_folder_) / name).string() +
                    ": " + ec.message());
    }
  }
}

void LocalFileQueueSmsSource::ReportProcessedRefused(const std::string& why) {
  {
    std::lock_guard lock(refusal_mutex_);
    if (why == processed_refusal_) return;
    processed_refusal_ = why;
  }
  if (why.empty()) return;
  ReportProblem("Text messages: not moving handled files into " +
                (fs::path(drop_folder_) / kProcessedFolder).string() + ": " + why +
                "; they stay in the queue");
}

// path is as listed: directly in the drop folder, its name possibly one we would not make.
void LocalFileQueueSmsSource::SetAside(const fs::path& path, const std::string& reason) const {
  const std::string name = PrintableName(path.filename().string());
  const fs::path failed = fs::path(drop_folder_) / kFailedFolder;
  std::string why;
  std::optional<std::string> kept_as;
  UniqueFd drop(::open(drop_folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (drop.get() < 0) {
    why = ErrnoText();
  } else if (UniqueFd folder(OpenOwnSubFolder(drop.get(), kFailedFolder, why)); folder.get() >= 0) {
    std::error_code ec;
    kept_as = MoveWithoutReplacingAt(drop.get(), path.filename().string(), folder.get(), name, ec);
    if (!kept_as) why = ec.message();
  } else {
    why = failed.string() + ": " + why;
  }
  if (!kept_as) {
    ReportProblem("Text messages: " + name + " is unusable (" + reason +
                  ") and could not be set aside: " + why);
    return;
  }
  ReportProblem("Text messages: set aside " + name + " in " + failed.string() +
                (*kept_as != name ? " as " + *kept_as : std::string()) + ": " + reason);
}

}  // namespace engram
