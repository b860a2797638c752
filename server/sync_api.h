#pragma once
// The sync request of the account server (POST /api/sync, docs/account-server.md "Sync"): reads
// and checks a WireRequest, runs the round on the ledger and writes the WireResponse. A request
// that fails a check is refused whole, before anything is stored. Safe from several threads.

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
  static constexpr std::size_t kMaxEntryJson = 8u * 1024 * 1024;
  static constexpr std::size_t kMaxAvatarText = 2u * 1024 * 1024;
  static constexpr std::size_t kMaxProfileJson = 3u * 1024 * 1024;
  static constexpr std::size_t kMaxIdLength = 200;

  SyncApi(AccountStore& accounts, SyncLedger& ledger);

  HttpReply Handle(const HttpRequest& request);

 private:
  AccountStore& accounts_;
  SyncLedger& ledger_;
};

}  // namespace engram::server
