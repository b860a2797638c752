/*
 * Keeps sign-in proofs in a JSON file whose order carries meaning: the entry written last stands
 * last. Keep and Forget read the whole file, change the list and write it back under one
 * process-wide mutex, so that two threads cannot lose each other's changes. For takes the same
 * mutex just for reading, then searches its own copy. Proofs pass through CredentialStore, which
 * seals them before writing and opens the one that matches.
 */
#include "accounts/device_proofs.h"

#include <mutex>
#include <vector>

#include "settings/credential_store.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {
namespace {

// One read-modify-write of the file at a time.
std::mutex& FileMutex() {
  static std::mutex* m = new std::mutex();  // outlives every pool thread at exit
  return *m;
}

struct Entry {
  std::string server;
  std::string user_id;
  std::string username;
  std::optional<std::string> email;
  std::string sealed;  // the proof, sealed text
};

// An empty data directory gives an empty path, which stands for no storage: Read then finds
// nothing, and Keep and Forget return early.
fs::path PathIn(const std::string& data_dir) {
  return data_dir.empty() ? fs::path() : fs::path(data_dir) / DeviceProofs::kFileName;
}

// The entries of the file, oldest first; none when it is missing or unreadable (a file that
// cannot be read only costs the next sign-in its proof).
std::vector<Entry> Read(const fs::path& path) {
  std::vector<Entry> entries;
  if (path.empty()) return entries;
  auto text = ReadFileBytes(path);
  auto root = text ? TryParseJson(*text) : std::nullopt;
  const Json* list = root && root->is_object() ? Member(*root, "Proofs") : nullptr;
  if (!list || !list->is_array()) return entries;
  for (const Json& item : *list) {
    if (!item.is_object()) continue;
    Entry e;
    auto server = GetString(item, "Server");
    auto user_id = GetString(item, "UserId");
    auto sealed = GetString(item, "Proof");
    // Incomplete entries and proofs that are not sealed text are skipped one by one, so the rest
    // stay usable. As Keep writes back only what was read here, skipped entries disappear from the
    // file at its next save.
    if (!server || !user_id || !sealed || !CredentialStore::IsSealedText(*sealed)) continue;
    e.server = *server;
    e.user_id = *user_id;
    e.username = GetString(item, "Username").value_or("");
    e.email = GetString(item, "Email");
    e.sealed = *sealed;
    entries.push_back(std::move(e));
  }
  return entries;
}

void Write(const fs::path& path, const std::vector<Entry>& entries) {
  Json list = Json::array();
  for (const Entry& e : entries) {
    Json item = Json::object();
    item["Server"] = e.server;
    item["UserId"] = e.user_id;
    item["Username"] = e.username;
    item["Email"] = e.email ? Json(*e.email) : Json(nullptr);
    item["Proof"] = e.sealed;
    list.push_back(std::move(item));
  }
  Json root = Json::object();
  root["Proofs"] = std::move(list);
  try {
    EnsurePrivateDirectory(path.parent_path());
    // The atomic write keeps a failure midway from leaving half a file, and mode 0600 limits
    // access to the owner.
    WriteFileAtomic(path, DumpJson(root, 2), 0600);
  } catch (const std::exception& e) {
    // The sign-in itself stands; only the next one goes without the proof.
    LogInfo(std::string("Accounts: the device proofs could not be saved: ") + e.what());
  }
}

}  // namespace

std::optional<std::string> DeviceProofs::For(const std::string& data_dir, const std::string& server,
                                             const std::string& account) {
  const std::string typed = Trim(account);
  if (typed.empty()) return std::nullopt;
  std::vector<Entry> entries;
  {
    std::lock_guard lock(FileMutex());
    entries = Read(PathIn(data_dir));
  }
  const std::string folded = FoldCase(typed);
  // Searches newest first: if two accounts of one server were known by the same name over time,
  // the later sign-in wins. Only that match is tried, so if it does not open, no older one is used
  // instead.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->server != server) continue;
    bool named = FoldCase(it->username) == folded ||
                 (it->email && ToLowerInvariant(*it->email) == ToLowerInvariant(typed));
    if (named) return CredentialStore::OpenSealedText(it->sealed);
  }
  return std::nullopt;
}

void DeviceProofs::Keep(const std::string& data_dir, const std::string& server, const User& user,
                        const std::string& proof) {
  fs::path path = PathIn(data_dir);
  if (path.empty() || IsBlank(proof) || user.Id.empty()) return;
  auto sealed = CredentialStore::SealText(proof);
  if (!sealed) return;
  std::lock_guard lock(FileMutex());
  std::vector<Entry> entries = Read(path);
  // Removing the old entry and appending the new one also moves the account to the end, which is
  // what makes the front of the list the oldest sign-in.
  std::erase_if(entries,
                [&](const Entry& e) { return e.server == server && e.user_id == user.Id; });
  entries.push_back(Entry{server, user.Id, user.Username, user.Email, *sealed});
  // With 21 entries the range covers just the first one, leaving the newest 20.
  if (entries.size() > kMaxKept) entries.erase(entries.begin(), entries.end() - kMaxKept);
  Write(path, entries);
}

void DeviceProofs::Forget(const std::string& data_dir, const std::string& user_id) {
  fs::path path = PathIn(data_dir);
  if (path.empty() || user_id.empty()) return;
  std::lock_guard lock(FileMutex());
  std::vector<Entry> entries = Read(path);
  // Matches by id on any server, and rewrites the file only if something was removed.
  auto gone = std::erase_if(entries, [&](const Entry& e) { return e.user_id == user_id; });
  if (gone) Write(path, entries);
}

}  // namespace engram
