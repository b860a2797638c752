#pragma once
// The JSON type by name only, for headers that pass it around: nlohmann's full header stays in
// the .cc files that read or build documents (they include util/json.h).

#include <nlohmann/json_fwd.hpp>

namespace engram {

using Json = nlohmann::ordered_json;

}  // namespace engram
