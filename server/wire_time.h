#pragma once
// Instants as the sync wire carries them: UTC ISO-8601 text with Z and up to seven fractional
// digits, trailing zeros dropped; text without a zone is read as UTC, Z or an offset as the
// moment it denotes.

#include <optional>
#include <string>

#include "util/instant.h"

namespace engram::server {

std::optional<Instant> ParseWireInstant(const std::string& text);
std::string FormatWireInstant(Instant t);

}  // namespace engram::server
