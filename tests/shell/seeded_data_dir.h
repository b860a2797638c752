#pragma once
// Prepares a data folder for the real executable: settings pointing at a fake AI service and
// a signed-in account in the session file, as an earlier run would have left them.

#include <optional>
#include <string>

#include "util/json.h"

namespace engram::testing {

// A remembered session of the account user_id with that token, valid for thirty days.
void SeedSession(const std::string& data_dir, const std::string& token = "session-token-1",
                 const std::string& user_id = "user-1", const std::string& username = "Tester",
                 const std::optional<std::string>& email = std::nullopt);
// AI at ai_base with a key, no proxy, sync, reminders or account server; `changes` replace or add
// settings on top of these.
void WriteSettings(const std::string& data_dir, const std::string& ai_base,
                   const Json& changes = Json::object());

}  // namespace engram::testing
