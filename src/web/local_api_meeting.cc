// The meeting routes: the page in a browser follows a recording through them (the desktop
// window gets the same state pushed instead).

#include "settings/app.h"
#include "settings/recording_control.h"
#include "web/local_api.h"

namespace engram {

HttpResponse LocalApi::MeetingState() const {
  auto recording = App::Recording();
  if (!recording) return HttpResponse::Error(503, kMeetingUnavailableMessage);
  return HttpResponse::JsonRaw(recording->StateJson());
}

// Starting and stopping run in the background; the reply is the state as the command left it
// (busy while it runs), and the page follows on with the state route.
HttpResponse LocalApi::MeetingCommand(const char* command) const {
  auto recording = App::Recording();
  if (!recording) return HttpResponse::Error(503, kMeetingUnavailableMessage);
  recording->HandleCommand(command);
  return HttpResponse::JsonRaw(recording->StateJson(), 202);
}

}  // namespace engram
