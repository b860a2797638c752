/*
 * Keeps one row per source and path in collected_files, which Find reads and Record writes. Each
 * call opens its own connection, so nothing holds between a Find and a later Record; ownership is
 * therefore checked inside Record's single statement. StateText and ParseState must stay in step,
 * or a stored state reads back as claimed.
 */
#include "storage/collected_files.h"

#include "storage/db.h"
#include "storage/sqlite.h"

namespace engram {
namespace {

// Stored state names, from this fixed list only.
constexpr const char* kClaimedText = "claimed";
constexpr const char* kStoredText = "stored";
constexpr const char* kUnusableText = "unusable";

const char* StateText(CollectedFile::State state) {
  switch (state) {
    case CollectedFile::State::kClaimed:
      return kClaimedText;
    case CollectedFile::State::kStored:
      return kStoredText;
    case CollectedFile::State::kUnusable:
      return kUnusableText;
  }
  // Reached only by a value outside the enum.
  return kClaimedText;
}

// An unknown text reads as claimed: the file is read again, which loses nothing.
CollectedFile::State ParseState(const std::string& text) {
  if (text == kStoredText) return CollectedFile::State::kStored;
  if (text == kUnusableText) return CollectedFile::State::kUnusable;
  return CollectedFile::State::kClaimed;
}

}  // namespace

// Finds the row whoever owns it: the caller must compare UserId, which is empty after an erase.
std::optional<CollectedFile> CollectedFiles::Find(const std::string& source,
                                                  const std::string& path) {
  auto c = Db::Open();
  auto st = c.Prepare(
      "SELECT user_id, modified, size, fingerprint, state FROM collected_files WHERE source = "
      ":source AND path = :path");
  st.Bind(":source", source).Bind(":path", path);
  if (!st.Step()) return std::nullopt;
  CollectedFile file;
  file.UserId = st.Text(0);
  file.Modified = st.Int64(1);
  file.Size = st.Int64(2);
  file.Fingerprint = st.Text(3);
  file.Progress = ParseState(st.Text(4));
  return file;
}

void CollectedFiles::Record(const std::string& source, const std::string& path,
                            const CollectedFile& file) {
  auto c = Db::Open();
  // The SET leaves out user_id, so the first insert fixes the owner. If "a" owns the row, a call
  // for "b" conflicts, fails the WHERE and changes nothing, without an error. A row with an empty
  // user_id likewise refuses every non-empty one.
  auto st = c.Prepare(
      "INSERT INTO collected_files (source, path, user_id, modified, size, fingerprint, state) "
      "VALUES (:source, :path, :uid, :modified, :size, :fingerprint, :state) "
      "ON CONFLICT(source, path) DO UPDATE SET modified = excluded.modified, size = excluded.size, "
      "fingerprint = excluded.fingerprint, state = excluded.state WHERE collected_files.user_id = "
      "excluded.user_id");
  st.Bind(":source", source).Bind(":path", path).Bind(":uid", file.UserId);
  st.Bind(":modified", file.Modified).Bind(":size", file.Size);
  st.Bind(":fingerprint", file.Fingerprint).Bind(":state", StateText(file.Progress));
  st.Run();
}

}  // namespace engram
