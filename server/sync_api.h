#pragma once
// The sync request of the account server (POST /api/sync, docs/account-server.md "Sync"): reads
// and checks a WireRequest, runs the round on the ledger and writes the WireResponse. A request
// that fails a check is refused whole, before anything is stored. Every reply states the
// per-entry limits (MaxEntryBytes, MaxFileBytes), and a 413 for one entry names it (Entry, Id,
// Bytes and the limit it passed), so that a device holds that entry back and sends the rest.
// Safe from several threads.

#include <cstddef>
#include <cstdint>

#include "account_store.h"
#include "http_server.h"
#include "sync_ledger.h"

namespace engram::server {

class SyncApi {
 public:
  static constexpr const char* kPath = "/api/sync";
  static constexpr std::size_t kBodyLimit = 64u * 1024 * 1024;
  static constexpr std::size_t kMaxFileBytes = 12u * 1024 * 1024;
  static constexpr std::size_t kMaxEntryJson = 8u * 1024 * 1024;  // the default per-entry limit
  static constexpr std::size_t kMaxAvatarText = 2u * 1024 * 1024;
  static constexpr std::size_t kMaxProfileJson = 3u * 1024 * 1024;
  static constexpr std::size_t kMaxIdLength = 200;

  // max_entry_bytes: the most JSON one item, chat message or relation (as the device sends
  // it, compact), or one file without its data, may take.
  SyncApi(AccountStore& accounts, SyncLedger& ledger, std::size_t max_entry_bytes = kMaxEntryJson);

  HttpReply Handle(const HttpRequest& request);

 private:
  AccountStore& accounts_;
  SyncLedger& ledger_;
  std::size_t max_entry_bytes_;
};

}  // namespace engram::server
