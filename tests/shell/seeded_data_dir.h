#pragma once
// Prepares a data folder for the real executable: settings pointing at a fake AI service and
// a signed-in account in the session file, as an earlier run would have left them.

#include <string>

namespace engram::testing {

void SeedSession(const std::string& data_dir);
void WriteSettings(const std::string& data_dir, const std::string& ai_base);

}  // namespace engram::testing
