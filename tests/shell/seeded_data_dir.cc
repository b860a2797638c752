#include "seeded_data_dir.h"

#include <filesystem>

#include "accounts/auth_service.h"
#include "accounts/keychain.h"
#include "platform/secret_store.h"
#include "settings/app.h"
#include "settings/credential_store.h"
#include "storage/db.h"
#include "util/files.h"
#include "util/json.h"

namespace engram::testing {

// A signed-in account, as a previous run would have left it in the session file.
void SeedSession(const std::string& data_dir, const std::string& token, const std::string& user_id,
                 const std::string& username, const std::optional<std::string>& email) {
  App::ResetForTesting();
  App::SetDataDir(data_dir);
  Keychain::SetStore(SecretStore::Headless());
  Keychain::InstallKeyHooks();
  Db::Initialize(data_dir);
  AuthService::Initialize(data_dir);
  AuthService::SetKeepLoggedIn(true);
  AuthService::AcceptCloudSession(token, user_id, username, email,
                                  NowUtc() + std::chrono::hours(24 * 30));
  AuthService::ResetForTesting();
  CredentialStore::ResetForTesting();
  Keychain::ResetForTesting();
  Db::ResetForTesting();
  App::ResetForTesting();
}

void WriteSettings(const std::string& data_dir, const std::string& ai_base, const Json& changes) {
  Json s = Json::object();
  s["ApiKey"] = "test-key";
  s["BaseUrl"] = ai_base;
  s["AiUseProxy"] = false;
  s["SyncEnabled"] = false;
  s["ReminderEnabled"] = false;
  // No account server: the start-up session check must not reach whatever listens on the
  // default address and sign the seeded session out.
  s["AuthServerUrl"] = "";
  for (const auto& change : changes.items()) s[change.key()] = change.value();
  WriteFileAtomic(std::filesystem::path(data_dir) / "settings.json", DumpJson(s, 2));
}

}  // namespace engram::testing
