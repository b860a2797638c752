#pragma once
// What the last automatic tidy pass did, kept per user so that the page can show which records
// it removed, and when, after the fact (also after a restart). One entry, replaced by every
// completed pass; an unreadable entry reads as none.

#include <optional>
#include <string>
#include <vector>

#include "util/instant.h"
#include "util/json_fwd.h"

namespace engram {

class SyncStore;

struct TidyPass {
  struct Removed {
    std::string Id;
    std::string Title;
    Instant RemovedAt = ZeroInstant();
  };
  Instant At = ZeroInstant();  // when the pass completed
  int ChatRemoved = 0;
  std::vector<Removed> Records;
};

class TidyLog {
 public:
  // Stores the pass for the store's scope user; a failure is logged and stores nothing.
  static void Save(const SyncStore& store, const TidyPass& pass);
  // The last pass stored for the store's scope user.
  static std::optional<TidyPass> Last(const SyncStore& store);
  // The pass as the digest carries it: at, chat_removed and records (id, title, removed_at);
  // null for none.
  static Json ToJson(const std::optional<TidyPass>& pass);
};

}  // namespace engram
