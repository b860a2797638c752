#pragma once
// The settings routes, the AI connection test and sync. A save is all or nothing: every present
// key is read and checked before any setting changes, and a settings file that cannot be
// written takes the in-memory change back, so memory and disk never disagree. A saved change
// reaches the AI client, the reminder service and the sync loop as start-up would set them.

#include "util/json_fwd.h"
#include "web/api_router.h"

namespace engram {

class ApiContext;

class SettingsRoutes {
 public:
  explicit SettingsRoutes(const ApiContext& context) : context_(context) {}

  HttpResponse Read(const ApiCall& call) const;
  HttpResponse Save(const ApiCall& call) const;
  HttpResponse AiPingAsync(const ApiCall& call) const;
  // The sync service's status; enabled false with a reason while there is none.
  HttpResponse SyncStatus(const ApiCall& call) const;
  HttpResponse SyncNowAsync(const ApiCall& call) const;

 private:
  Json SettingsJson() const;

  const ApiContext& context_;
};

}  // namespace engram
