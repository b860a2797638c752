/*
 * Answers the state, start and stop routes from the recording that App::Recording() gives, passing
 * its StateJson on as raw JSON; start and stop share Command and differ only in the command text.
 */
#include "web/meeting_routes.h"

#include "settings/app.h"
#include "settings/recording_control.h"
#include "web/local_api.h"

namespace engram {
namespace {

HttpResponse Command(const char* command) {
  // Fetched once and kept for both calls, so the command and the state in the reply concern the
  // same object.
  auto recording = App::Recording();
  if (!recording) return HttpResponse::Error(503, LocalApi::kMeetingUnavailableMessage);
  recording->HandleCommand(command);
  return HttpResponse::JsonRaw(recording->StateJson(), 202);
}

}  // namespace

HttpResponse MeetingRoutes::State(const ApiCall&) const {
  auto recording = App::Recording();
  if (!recording) return HttpResponse::Error(503, LocalApi::kMeetingUnavailableMessage);
  return HttpResponse::JsonRaw(recording->StateJson());
}

HttpResponse MeetingRoutes::Start(const ApiCall&) const {
  return Command(RecordingControl::kStartCommand);
}

HttpResponse MeetingRoutes::Stop(const ApiCall&) const {
  return Command(RecordingControl::kStopCommand);
}

}  // namespace engram
