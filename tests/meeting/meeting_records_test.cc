/*
 * Checks how MeetingSettings::From turns the stored application settings into values a recording
 * can use. Each case edits a fresh Settings object, passes it through AppConfig and compares the
 * result. Numbers out of range are clamped, blank text falls back to defaults, and the sample rate
 * is kept raw beside an effective one.
 */
#include "meeting/meeting_records.h"

#include <gtest/gtest.h>

#include "settings/app_config.h"

namespace engram {
namespace {

// Starts from default Settings for each call, so a change made for one case cannot leak into the
// next.
MeetingSettings FromSettings(const std::function<void(Settings&)>& change) {
  Settings s;
  change(s);
  return MeetingSettings::From(std::make_shared<AppConfig>(s));
}

TEST(MeetingSettingsTest, UntouchedSettingsGiveTheDefaultsAndTheCadenceIsClamped) {
  struct Case {
    int segment_seconds, summarize_every;
    int want_segment, want_every;
  } cases[] = {{0, 0, 5, 1}, {500, 25, 120, 20}, {60, -3, 60, 1}, {5, 1, 5, 1}, {120, 20, 120, 20}};
  // Segment length is held to 5..120 seconds and cadence to 1..20 segments: 500 and 25 become 120
  // and 20, while 60 stays and -3 becomes 1.
  for (const auto& c : cases) {
    auto m = FromSettings([&](Settings& s) {
      s.MeetingSegmentSeconds = c.segment_seconds;
      s.MeetingSummarizeEvery = c.summarize_every;
    });
    EXPECT_EQ(m.SegmentDurationSeconds, c.want_segment) << c.segment_seconds;
    EXPECT_EQ(m.SummarizeEverySegments, c.want_every) << c.summarize_every;
  }

  // Settings nobody changed record at the usual rate, in 20-second segments, summarised every
  // second segment, from the system's default microphone.
  auto untouched = FromSettings([](Settings&) {});
  EXPECT_EQ(untouched.EffectiveSampleRate(), 16000);
  EXPECT_EQ(untouched.SegmentDurationSeconds, 20);
  EXPECT_EQ(untouched.SummarizeEverySegments, 2);
  EXPECT_EQ(untouched.MicrophoneDeviceNumber, -1);

  // Text made only of whitespace counts as unset.
  auto blank = FromSettings([](Settings& s) {
    s.MeetingLanguage = "   ";
    s.MeetingSttModel = "\t";
    s.MeetingSampleRate = 0;
    s.MicrophoneDeviceNumber = 3;
  });
  EXPECT_EQ(blank.Language, Settings::kDefaultMeetingLanguage);
  EXPECT_EQ(blank.SttModel, Settings::kDefaultMeetingSttModel);
  EXPECT_EQ(blank.SampleRate, 0);  // passed through; the recording itself runs at 16000
  EXPECT_EQ(blank.EffectiveSampleRate(), 16000);
  EXPECT_EQ(blank.MicrophoneDeviceNumber, 3);

  auto set = FromSettings([](Settings& s) {
    s.MeetingLanguage = "de";
    s.MeetingSttModel = "model-x";
    s.MeetingSampleRate = 8000;
  });
  EXPECT_EQ(set.Language, "de");
  EXPECT_EQ(set.SttModel, "model-x");
  EXPECT_EQ(set.EffectiveSampleRate(), 8000);
}

}  // namespace
}  // namespace engram
