#pragma once
// The meeting routes: the page in a browser follows a recording through them (the desktop
// window gets the same state pushed instead). They answer 503 while no recording exists.

#include "web/api_router.h"

namespace engram {

class MeetingRoutes {
 public:
  HttpResponse State(const ApiCall& call) const;
  // Starting and stopping run in the background; the reply is the state as the command left
  // it (busy while it runs), and the page follows on with the state route.
  HttpResponse Start(const ApiCall& call) const;
  HttpResponse Stop(const ApiCall& call) const;
};

}  // namespace engram
