#pragma once
// The records a chat message is answered with: first the records that match the message (the
// best vector hits, then the text matches), then the newest records, together a few more
// when the message asks about recent things. When that gathers nothing (no ready record, or
// every search failed), the text matches or else the best keyword matches are taken. The
// records that match the message are its sources; the others are only context.

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "storage/item.h"
#include "vectors/vector_store.h"

namespace engram {

class ItemRepository;

struct ChatContext {
  std::vector<Item> Records;                // in the order gathered
  std::unordered_set<std::string> Matched;  // ids of the records that match the message

  // The nearest vector hits of a text, at most k.
  using VectorSearch =
      std::function<std::vector<VectorStore::SearchHit>(const std::string& text, int k)>;

  // Gathers the context of a message. A failed vector or text search, or a failed read of the
  // newest records, is logged and leaves out what it would have added; when nothing was
  // gathered, the last resort throws what the repository throws.
  static ChatContext Gather(const ItemRepository& repo, const VectorSearch& search_vectors,
                            const std::string& message);
};

}  // namespace engram
