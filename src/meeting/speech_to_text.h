#pragma once
// The two speech-to-text roles of a recording. ISpeechToTextService turns one recorded WAV
// segment into text (segment mode); IStreamingSpeechToText takes live PCM chunks and reports
// the unfinished text and every finished sentence while the meeting runs (streaming mode).
//
// Failure kinds shared by both: InvalidOperation (util/error.h) for what a retry cannot cure
// (AI not enabled, no session token in proxy mode, credentials refused with 401 or 403, a
// service error code that is final); HttpError (util/http_client.h, also its subclasses
// WebSocketHandshakeRejected and WebSocketClosed) for what may pass (no connection, a deadline,
// a dropped connection, a task the service failed); OperationCancelled when the caller's token
// ends the call. Only HttpError is worth retrying.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "meeting/meeting_records.h"
#include "settings/callback_list.h"
#include "util/cancellation.h"

namespace engram {

// One chunk of 16-bit little-endian mono PCM, shared (never copied) between the recorder and
// the clients that send it.
using PcmChunk = std::shared_ptr<const std::string>;

// One sentence of a WAV file and where it ends, in milliseconds from the file's first sample,
// when the service said.
struct RecognizedSentence {
  std::string text;
  std::optional<std::int64_t> end_ms;
};

class ISpeechToTextService {
 public:
  virtual ~ISpeechToTextService() = default;
  // The recognised text of one complete WAV file, one sentence a line; "" for silence or for
  // input too short to be a WAV file. Blocks the calling thread; throws the kinds above.
  virtual std::string TranscribeAsync(const std::string& wav, const std::string& language,
                                      const CancellationToken& token) = 0;
  // The same as sentences in order, non-blank, each with its end where known (the lines of
  // TranscribeAsync, without ends, unless a client knows better).
  virtual std::vector<RecognizedSentence> TranscribeSentencesAsync(const std::string& wav,
                                                                   const std::string& language,
                                                                   const CancellationToken& token);
};

class IStreamingSpeechToText {
 public:
  virtual ~IStreamingSpeechToText() = default;

  // The current unfinished text (all open sentences joined; may be "").
  CallbackList<const std::string&> PartialText;
  // One finished, non-blank sentence.
  CallbackList<const TranscriptSegment&> SentenceFinalized;
  // A failure of the running stream; the stream carries on only where its own contract says.
  CallbackList<const std::exception_ptr&> Error;

  // Connects and starts the task; returns once the service confirmed it. Throws the kinds
  // above. A second call does nothing.
  virtual void StartAsync(const std::string& language, const CancellationToken& token) = 0;
  // Queues a chunk for sending; never blocks, never throws; null or empty chunks, and chunks
  // before the start or after the stop, are dropped.
  virtual void Push(PcmChunk pcm) = 0;
  // Sends what is queued, ends the task, waits (bounded) for its last results, closes. Reports
  // nothing to the caller; the token only shortens the waits.
  virtual void StopAsync(const CancellationToken& token) = 0;
  // StopAsync without a token, then releases the connection. Safe to call more than once.
  virtual void DisposeAsync() = 0;
  // How much of the pushed audio (bytes from the first chunk, dropped chunks counted) has had
  // its text delivered through SentenceFinalized, in order: no later sentence is about audio
  // before this position. Once StopAsync returned it is final, and the audio from here on
  // never had its text delivered (the owner may transcribe it another way).
  virtual std::int64_t TranscribedBytes() const = 0;
};

}  // namespace engram
