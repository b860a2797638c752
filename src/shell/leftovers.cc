#include "shell/leftovers.h"

#include <exception>
#include <functional>
#include <string>
#include <unordered_set>

#include "memory/memory_service.h"
#include "storage/db.h"
#include "storage/sqlite.h"
#include "util/files.h"
#include "util/log.h"
#include "vectors/vector_store.h"

namespace engram {
namespace {
namespace fs = std::filesystem;

// Where MemoryService::StageUpload puts an upload until capture has copied it.
constexpr const char* kIncomingFolderName = "incoming";

// Removes the regular files of dir, older than grace, for which keep says no. Returns how many
// went.
int RemoveOldFiles(const fs::path& dir, std::chrono::seconds grace,
                   const std::function<bool(const std::string&)>& keep) {
  const auto cutoff = fs::file_time_type::clock::now() - grace;
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_symlink(entry_ec) || !it->is_regular_file(entry_ec)) continue;
    const auto written = it->last_write_time(entry_ec);
    if (entry_ec || written > cutoff) continue;
    if (keep(it->path().filename().string())) continue;
    if (fs::remove(it->path(), entry_ec)) ++removed;
  }
  return removed;
}

// The names of the stored files that records refer to, each both as stored and as the one
// path component it resolves to; nothing when the records cannot be read.
std::optional<std::unordered_set<std::string>> ReferencedUploads() {
  try {
    auto c = Db::Open();
    auto st = c.Prepare(
        "SELECT DISTINCT stored_name FROM items WHERE stored_name IS NOT NULL AND stored_name <> "
        "''");
    std::unordered_set<std::string> names;
    while (st.Step()) {
      std::string name = st.Text(0);
      if (auto component = SafePathComponent(name)) names.insert(*component);
      names.insert(std::move(name));
    }
    return names;
  } catch (const std::exception& e) {
    LogInfo(std::string("Leftovers: the records could not be read, no upload is removed: ") +
            e.what());
    return std::nullopt;
  }
}

}  // namespace

LeftoverCounts RemoveLeftovers(const fs::path& data_dir, std::chrono::seconds grace) {
  LeftoverCounts counts;
  try {
    counts.temp_files = RemoveStaleTempFilesIn(data_dir) +
                        RemoveStaleTempFilesIn(VectorStore::DirectoryIn(data_dir));
    counts.staged_uploads = RemoveOldFiles(data_dir / kIncomingFolderName, grace,
                                           [](const std::string&) { return false; });
    if (auto referenced = ReferencedUploads()) {
      counts.orphan_uploads =
          RemoveOldFiles(data_dir / MemoryService::kUploadsFolderName, grace,
                         [&](const std::string& name) { return referenced->count(name) > 0; });
    }
  } catch (const std::exception& e) {
    LogInfo(std::string("Leftovers: sweep stopped: ") + e.what());
  }
  if (counts.temp_files + counts.staged_uploads + counts.orphan_uploads > 0) {
    LogInfo("Leftovers removed: " + std::to_string(counts.temp_files) + " temporary files, " +
            std::to_string(counts.staged_uploads) + " staged uploads, " +
            std::to_string(counts.orphan_uploads) + " uploads no record refers to");
  }
  return counts;
}

}  // namespace engram
