#include "memory/message_sources.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "settings/app.h"
#include "settings/app_config.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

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

bool MatchesPattern(const std::string& pattern, const std::string& name) {
  return ::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0;
}

// Why another user could put files (or links) into folder, or nothing when only we (or root)
// can. Such a folder is not read: what it holds could be made to lead anywhere.
std::optional<std::string> OthersCanWrite(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;  // not there: nothing is read anyway
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return "it belongs to another user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "other users can write to it";
  return std::nullopt;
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
  std::int64_t TimestampUtc = 0;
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
      auto value = AsInt64(it.value());
      if (!value) {
        why = "TimestampUtc is not a whole number";
        return std::nullopt;
      }
      p.TimestampUtc = *value;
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
    App::LogInfo(text);
  }
}

// ---- Meeting-notes folder ----

LocalFileMeetingSource::LocalFileMeetingSource(std::string watch_folder, std::string file_pattern, bool recursive)
    : watch_folder_(std::move(watch_folder)),
      file_pattern_(IsBlank(file_pattern) ? std::string(Settings::kDefaultMeetingPattern) : std::move(file_pattern)),
      recursive_(recursive) {}

std::string LocalFileMeetingSource::Name() const { return std::string(kMeetingSourcePrefix) + watch_folder_; }

bool LocalFileMeetingSource::TestConnectionAsync(const CancellationToken&) {
  std::error_code ec;
  return fs::is_directory(watch_folder_, ec) && !OthersCanWrite(watch_folder_);
}

std::vector<CollectedMessage> LocalFileMeetingSource::CollectAsync(std::optional<Instant> since,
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
    std::string name = entry.path().filename().string();
    if (!IsPlainFile(entry) || !MatchesPattern(file_pattern_, name)) return;
    if (!IsSafeName(name)) {
      ReportProblem("Meeting notes: passed over a file with an unusable name in " + watch_folder_);
      return;
    }
    files.push_back(entry.path());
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
    std::error_code time_ec;
    auto write_time = fs::last_write_time(path, time_ec);
    if (time_ec) continue;  // gone since the listing
    Instant modified = ModifiedTime(write_time);
    if (since && modified <= *since) continue;
    std::string body;
    // Listed as a plain file; a link put in its place since is not followed.
    FileRead read = ReadFileIfPresent(path, body, Links::kRefuse);
    if (read == FileRead::kAbsent) continue;
    if (read != FileRead::kRead) {
      ReportProblem("Meeting notes: could not read " + path.string());
      continue;
    }
    CollectedMessage m;
    m.Type = MessageType::kMeeting;
    m.Source = Name();
    m.SourceId = path.string();
    m.Subject = path.stem().string();
    m.Body = std::move(body);
    m.OccurredAt = modified;
    m.Metadata[kPathKey] = path.string();
    m.Metadata[kFileNameKey] = path.filename().string();
    m.Metadata[kSizeKey] = FormatKib(m.Body.size());
    out.push_back(std::move(m));
  }
  return out;
}

// ---- SMS drop folder ----

LocalFileQueueSmsSource::LocalFileQueueSmsSource(std::string drop_folder, bool delete_after_process,
                                                 SmsSourceOptions options)
    : drop_folder_(std::move(drop_folder)), delete_after_process_(delete_after_process), options_(options) {}

std::string LocalFileQueueSmsSource::Name() const { return std::string(kSmsSourcePrefix) + drop_folder_; }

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

std::vector<CollectedMessage> LocalFileQueueSmsSource::CollectAsync(std::optional<Instant>,
                                                                    const CancellationToken& token) {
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
    std::string name = it->path().filename().string();
    if (!IsPlainFile(*it) || !MatchesPattern(kFilePattern, name)) continue;
    auto inside = ResolveInside(drop_folder_, name);
    if (!inside || !IsSafeName(name)) {
      ReportProblem("Text messages: passed over a file with an unusable name in " + drop_folder_);
      continue;
    }
    files.push_back(*inside);
  }
  if (ec) return {};

  for (const fs::path& path : files) {
    token.ThrowIfCancelled();
    std::string text;
    // Listed as a plain file; a link put in its place since is not followed.
    FileRead read = ReadFileIfPresent(path, text, Links::kRefuse);
    if (read == FileRead::kAbsent) continue;
    std::string why;
    std::optional<SmsPayload> payload;
    std::optional<Instant> occurred;
    if (read != FileRead::kRead) {
      why = "it could not be read";
    } else if (!(payload = ParsePayload(text, why))) {
      // why is set
    } else if (payload->From.empty() || payload->Body.empty()) {
      why = "it has no sender or no text";
    } else if (!(occurred = FromUnixTimestamp(payload->TimestampUtc))) {
      why = "its time is out of range";
    }
    if (!why.empty()) {
      // A young file may be half written; an old one will not get better.
      std::error_code time_ec;
      auto write_time = fs::last_write_time(path, time_ec);
      if (!time_ec && NowUtc() - ModifiedTime(write_time) >= options_.broken_file_grace) SetAside(path.string(), why);
      continue;
    }
    CollectedMessage m;
    m.Type = MessageType::kSms;
    m.Source = Name();
    m.SourceId = path.stem().string();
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

void LocalFileQueueSmsSource::Acknowledge(const std::vector<CollectedMessage>& stored) {
  const std::string name_of_source = Name();
  for (const CollectedMessage& m : stored) {
    if (m.Source != name_of_source) continue;
    auto path_it = m.Metadata.find(kPathKey);
    if (path_it == m.Metadata.end()) continue;
    const std::string name = fs::path(path_it->second).filename().string();
    auto path = ResolveInside(drop_folder_, name);
    if (!path) continue;
    std::error_code ec;
    if (delete_after_process_) {
      fs::remove(*path, ec);
      if (ec) ReportProblem("Text messages: could not delete " + path->string() + ": " + ec.message());
      continue;
    }
    const fs::path processed = fs::path(drop_folder_) / kProcessedFolder;
    fs::create_directories(processed, ec);
    auto target = ResolveInside(processed, name);
    if (!target) continue;
    ec.clear();
    fs::rename(*path, *target, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      ReportProblem("Text messages: could not move " + path->string() + ": " + ec.message());
    }
  }
}

void LocalFileQueueSmsSource::SetAside(const std::string& path, const std::string& reason) const {
  const std::string name = fs::path(path).filename().string();
  std::error_code ec;
  const fs::path failed = fs::path(drop_folder_) / kFailedFolder;
  fs::create_directories(failed, ec);
  auto source = ResolveInside(drop_folder_, name);
  auto target = ResolveInside(failed, name);
  if (source && target && !ec) fs::rename(*source, *target, ec);
  if (!source || !target || ec) {
    ReportProblem("Text messages: " + name + " is unusable (" + reason + ") and could not be set aside" +
                  (ec ? ": " + ec.message() : std::string()));
    return;
  }
  ReportProblem("Text messages: set aside " + name + " in " + failed.string() + ": " + reason);
}

}  // namespace engram
