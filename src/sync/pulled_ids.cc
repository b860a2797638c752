#include "sync/pulled_ids.h"

#include <algorithm>
#include <string>
#include <vector>

#include "storage/record_id.h"
#include "util/json.h"
#include "util/log.h"

namespace engram {
namespace {

// The id as one log-safe text: quoted and escaped, cut to a readable length.
std::string Shown(const std::string& id) {
  return DumpJson(Json(id.size() > 80 ? id.substr(0, 80) + "..." : id));
}

template <typename Entry, typename BadId>
int DropIf(std::vector<Entry>& entries, const char* what, BadId bad_id) {
  auto gone = std::remove_if(entries.begin(), entries.end(), [&](const Entry& e) {
    const std::string* id = bad_id(e);
    if (!id) return false;
    LogInfo(std::string("Sync entry refused: the ") + what + " id " + Shown(*id) +
            " is not a record id (1 to 200 letters, digits, '-' or '_')");
    return true;
  });
  int dropped = static_cast<int>(entries.end() - gone);
  entries.erase(gone, entries.end());
  return dropped;
}

}  // namespace

int DropEntriesWithInvalidIds(WireResponse& response) {
  auto item_id = [](const WireItem& w) -> const std::string* {
    return IsValidRecordId(w.Id) ? nullptr : &w.Id;
  };
  // A relation's ends name records too; absent ends are left to the relation's own checks.
  auto relation_id = [](const WireRelation& w) -> const std::string* {
    if (!IsValidRecordId(w.RelationId)) return &w.RelationId;
    for (const std::string* end : {&w.FromRecordId, &w.ToRecordId})
      if (!end->empty() && !IsValidRecordId(*end)) return end;
    return nullptr;
  };
  return DropIf(response.Items, "record", item_id) + DropIf(response.KeptItems, "record", item_id) +
         DropIf(response.Relations, "relation", relation_id) +
         DropIf(response.KeptRelations, "relation", relation_id);
}

}  // namespace engram
