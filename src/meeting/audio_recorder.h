#pragma once
// What the meeting-notes session sees of an audio recorder: start, stop, the segments it cuts
// and its errors (IAudioRecorder), and, for recorders that have them, the live PCM chunks
// (IPcmChunkSource). Events are raised on the recorder's own threads.

#include <exception>
#include <optional>
#include <string>

#include "meeting/meeting_records.h"
#include "meeting/speech_to_text.h"
#include "settings/callback_list.h"
#include "util/cancellation.h"

namespace engram {

class IAudioRecorder {
 public:
  virtual ~IAudioRecorder() = default;
  // Starts capturing; does nothing when already recording. Throws when capture cannot start.
  virtual void StartAsync(const CancellationToken& token) = 0;
  // Stops and gives the audio not yet delivered as a last segment; nothing when not
  // recording or when nothing is left.
  virtual std::optional<AudioSegment> StopAsync() = 0;
  // Stops without delivering anything; any state, any number of times.
  virtual void Dispose() = 0;
  virtual CallbackList<const AudioSegment&>& SegmentReady() = 0;
  virtual CallbackList<const std::exception_ptr&>& RecordingError() = 0;
};

class IPcmChunkSource {
 public:
  virtual ~IPcmChunkSource() = default;
  // Each chunk: 16-bit little-endian mono PCM at the recording's rate, an even byte count, a
  // fresh copy per chunk that handlers may keep.
  virtual CallbackList<const PcmChunk&>& PcmChunkReady() = 0;
};

}  // namespace engram
