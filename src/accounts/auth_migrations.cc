// Start-up migrations that hand data from before accounts existed to the local user.

#include <filesystem>
#include <system_error>

#include "accounts/auth_service.h"
#include "memory/memory_service.h"
#include "storage/db.h"
#include "util/log.h"
#include "vectors/vector_store.h"

namespace engram {

// Ownerless means either NULL or an empty string. Rows claimed once no longer match, so running
// this again touches only rows that have turned up since.
void AuthService::ClaimLegacyItems() {
  Connection c = Db::Open();
  auto st = c.Prepare("UPDATE items SET user_id = ?1 WHERE user_id IS NULL OR user_id = ''");
  st.Bind(1, kLocalUserId);
  st.Run();
  int changed = c.Changes();
  if (changed > 0)
    LogInfo("Claimed " + std::to_string(changed) + " records without owner for the local user");
}

void AuthService::MigrateVectorWorkspace(const std::string& data_dir) {
  namespace fs = std::filesystem;
  const fs::path dir = VectorStore::DirectoryIn(data_dir);
  for (const char* suffix :
       {VectorStore::kVectorsSuffix, VectorStore::kLegacyVectorsSuffix, VectorStore::kMetaSuffix}) {
    // The try sits inside the loop, so a failure on one suffix is logged and the remaining
    // suffixes are still tried.
    try {
      fs::path from = dir / (std::string(MemoryService::kDefaultWorkspaceId) + suffix);
      fs::path to = dir / (std::string(kLocalUserId) + suffix);
      // An existing target wins and the source is left where it is. After a successful move the
      // source is gone, so the next start finds nothing to do.
      if (fs::exists(from) && !fs::exists(to)) {
        fs::rename(from, to);
        LogInfo(std::string("Moved the default vector workspace file ") + suffix + " to " +
                kLocalUserId);
      }
    } catch (const std::exception& e) {
      LogInfo(std::string("Vector workspace migration failed: ") + suffix + " | " + e.what());
    }
  }
}

}  // namespace engram
