#pragma once
// Prepares a data folder for the real executable: settings pointing at a fake AI service and
// a signed-in account in the session file, as an earlier run would have left them.

#include <string>

#include "util/json.h"

namespace engram::testing {

void SeedSession(const std::string& data_dir);
// AI at ai_base with a key, no proxy, sync, reminders or account server; `changes` replace or add
// settings on top of these.
void WriteSettings(const std::string& data_dir, const std::string& ai_base, const Json& changes = Json::object());

}  // namespace engram::testing
