/*
 * Builds the settings of one recording: the constructor fills in the default texts, and From
 * overlays the configured values, clamping numbers that are out of range and skipping blank texts.
 */
#include "meeting/meeting_records.h"

#include <algorithm>

#include "settings/app.h"
#include "settings/app_config.h"
#include "util/text.h"

namespace engram {

MeetingSettings::MeetingSettings()
    : Language(Settings::kDefaultMeetingLanguage), SttModel(Settings::kDefaultMeetingSttModel) {}

MeetingSettings MeetingSettings::From(const std::shared_ptr<AppConfig>& config) {
  auto source = config ? config : App::Config();
  // The fields are read from this one snapshot rather than from the configuration at different
  // moments.
  auto s = source->Snapshot();
  MeetingSettings m;
  m.SampleRate = s->MeetingSampleRate;
  m.SegmentDurationSeconds =
      std::clamp(s->MeetingSegmentSeconds, kMinSegmentSeconds, kMaxSegmentSeconds);
  m.SummarizeEverySegments =
      std::clamp(s->MeetingSummarizeEvery, kMinSummarizeEvery, kMaxSummarizeEvery);
  m.MicrophoneDeviceNumber = s->MicrophoneDeviceNumber;
  if (!IsBlank(s->MeetingLanguage)) m.Language = s->MeetingLanguage;
  if (!IsBlank(s->MeetingSttModel)) m.SttModel = s->MeetingSttModel;
  return m;
}

}  // namespace engram
