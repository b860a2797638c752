/*
 * Passes each call of the settings interface straight to the shared sync service and keeps no
 * state but the pointer. Shared ownership means the service lives at least as long as this port.
 */
#pragma once
// The sync service as the local API's routes see it (settings/sync_port.h).

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "settings/sync_port.h"
#include "sync/sync_service.h"

namespace engram {

class SyncApiPort final : public SyncPort {
 public:
  // `sync` must not be null, as the methods use it unchecked.
  explicit SyncApiPort(std::shared_ptr<SyncService> sync) : sync_(std::move(sync)) {}

  bool Enabled() const override { return sync_->Enabled(); }
  bool IsSyncing() const override { return sync_->IsSyncing(); }
  std::optional<std::string> LastError() const override { return sync_->LastError(); }
  std::string SnapshotJson() const override { return sync_->SnapshotJson(); }
  // The result is whatever SyncOnceAsync returns.
  bool SyncOnce() override { return sync_->SyncOnceAsync(); }
  void SetIntervalMinutes(int minutes) override { sync_->SetIntervalMinutes(minutes); }
  void Start() override { sync_->Start(); }
  void Stop() override { sync_->Stop(); }
  void RequestSync(int delay_ms) override { sync_->RequestSync(delay_ms); }

 private:
  std::shared_ptr<SyncService> sync_;
};

}  // namespace engram
