#pragma once
// A row listed for sync together with the number of its last local change (Db::NextChangeSeq).

#include <cstdint>

namespace engram {

template <typename T>
struct Changed {
  T row;
  std::int64_t seq = 0;
};

}  // namespace engram
