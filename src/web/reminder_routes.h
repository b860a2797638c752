#pragma once
// The reminder routes: the signed-in user's open to-dos grouped by category, done, snooze, and
// the due reminders that wait for the page (DueNotices).
// They call the reminder service directly, beside a reminder run that may be in progress, and
// answer as if reminders were off while start-up has set no reminder service.

#include "web/api_router.h"

namespace engram {

class ApiContext;

class ReminderRoutes {
 public:
  explicit ReminderRoutes(const ApiContext& context) : context_(context) {}

  HttpResponse List(const ApiCall& call) const;
  HttpResponse Done(const ApiCall& call) const;
  HttpResponse Snooze(const ApiCall& call) const;
  // The signed-in user's due reminders that no desktop notification showed and that are still
  // open; answering one (Done, Snooze) takes it away.
  HttpResponse Due(const ApiCall& call) const;

 private:
  const ApiContext& context_;
};

}  // namespace engram
