#pragma once
// What the sync routes and the settings route ask of the sync service. The service lives above
// the web layer and implements this without it; start-up hands it to LocalApi::SetSync. Every
// member may run on any thread, at the same time as a sync run.

#include <optional>
#include <string>

namespace engram {

class SyncPort {
 public:
  virtual ~SyncPort() = default;
  // A signed-in account that may sync, and an account server to sync with.
  virtual bool Enabled() const = 0;
  virtual bool IsSyncing() const = 0;
  virtual std::optional<std::string> LastError() const = 0;
  // The status reply: a JSON object as text.
  virtual std::string SnapshotJson() const = 0;
  // One run on the calling thread; false when it could not run (not Enabled, another run in
  // progress) or its last round failed. Never throws.
  virtual bool SyncOnce() = 0;
  // The periodic loop's period; a running loop keeps its old one until Start.
  virtual void SetIntervalMinutes(int minutes) = 0;
  // Starts or restarts the periodic loop (its first run one period from now).
  virtual void Start() = 0;
  // Ends the periodic loop and cancels a pending or running run.
  virtual void Stop() = 0;
  virtual void RequestSync(int delay_ms) = 0;
};

}  // namespace engram
