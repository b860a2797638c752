#pragma once
// A stand-in for the speech-to-text service: a WebSocket server on 127.0.0.1 (port chosen by
// the system; ws://, or wss:// with a certificate for "localhost" made at start) that speaks the
// task protocol: run-task, task-started, result-generated (partials and finals), finish-task,
// task-finished, task-failed.
//
// Recognition is scripted by the audio itself: every audio byte is read as a character (a WAV
// file's 44-byte header is skipped), so a test "says" a sentence by sending its text as PCM;
// zero bytes are silence, heard but never text (a sample of two text bytes is loud, one of
// two zero bytes is quiet, as a level meter sees them).
// After each audio message the open sentence goes back as a partial result; every '.', '?'
// and '!' ends a sentence, which goes back as a final result; at finish-task the rest is sent as a
// final sentence, then task-finished. Partials are sent only for the streaming format ("pcm");
// whole files ("wav") get only final sentences. Results carry where their sentence lies in the
// task's audio (begin_time, end_time in milliseconds at the run-task's sample rate: the begin
// rounded down, the end up), as the real service does.
//
// Reading never waits for writing: delayed answers (start, results, finish) are sent from a
// timer while audio keeps coming in, in the order they were made.
//
// Each connection (one task) takes the next enqueued SttScript, else the default one; scripts
// add delays, failures, dropped connections and raw messages. Every task is recorded.
//
// Use: proxy mode with AiProxyBaseUrl = stt.HttpBase() and a session token makes the clients
// connect to ws://127.0.0.1:PORT/asr/ws; the double answers on every path.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace engram::testing {

struct SttScript {
  int refuse_status = 0;  // answer the upgrade with this HTTP status and body instead
  std::string refuse_body;
  bool drop_on_run_task = false;  // close the TCP connection when run-task arrives
  bool never_start = false;       // read run-task and answer nothing
  std::chrono::milliseconds start_delay{0};
  std::string fail_start_code;  // not empty: task-failed instead of task-started
  std::string fail_start_message;
  std::vector<std::string> before_start;       // raw texts sent before task-started
  bool echo = true;                            // recognise the audio as described above
  std::vector<std::string> results_on_finish;  // raw texts sent after finish-task, before the rest
  std::size_t drop_after_audio_bytes = 0;      // > 0: drop the connection once this much audio came
  std::string fail_on_finish_code;             // not empty: task-failed instead of task-finished
  std::string fail_on_finish_message;
  bool silent_on_finish = false;  // never answer finish-task (the connection stays open)
  bool drop_on_finish = false;    // close the TCP connection when finish-task arrives
  std::chrono::milliseconds finish_delay{0};
  std::size_t frame_size = 0;  // > 0: every message goes out in frames of at most this size
  std::chrono::milliseconds result_delay{0};  // every result goes out this much after its audio
  std::size_t fail_after_audio_bytes = 0;     // > 0: task-failed once this much audio came
  bool timing = true;                         // false: results carry no begin_time / end_time
  bool repeat_finals = false;   // every final result goes out twice, the same index both times
  bool reorder_finals = false;  // the finals of each two sentences go out in swapped order
};

// What one connection received.
struct SttTask {
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string run_task;                        // the run-task text, "" when none came
  std::string finish_task;                     // the finish-task text, "" when none came
  std::string audio;                           // audio bytes in order (WAV headers included)
  std::size_t audio_messages = 0;
  std::size_t audio_bytes_at_finish = 0;  // audio received before finish-task
  bool closed_by_client = false;          // the client sent a close frame
  bool ended = false;                     // the connection is over
  double server_cpu_seconds = 0;          // CPU the double spent on this connection (once ended)
  std::string Header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? std::string() : it->second;
  }
};

class FakeSttServer {
 public:
  static constexpr const char* kPath = "/api-ws/v1/inference";

  // With TLS the certificate names cert_name (and 127.0.0.1 when that is "localhost").
  // port 0: one the system chooses.
  explicit FakeSttServer(bool tls = false, const std::string& cert_name = "localhost",
                         unsigned short port = 0);
  ~FakeSttServer();  // drops every connection and joins its threads
  FakeSttServer(const FakeSttServer&) = delete;
  FakeSttServer& operator=(const FakeSttServer&) = delete;

  // "ws://127.0.0.1:PORT/api-ws/v1/inference", or "wss://localhost:PORT/..." with TLS.
  std::string Url() const;
  int Port() const;
  // "http://127.0.0.1:PORT": an AI proxy base whose speech-to-text URL is this server.
  std::string HttpBase() const;
  // With TLS: a PEM file holding the server's self-signed certificate, to trust.
  std::string CaFile() const;

  void Enqueue(SttScript script);
  void SetDefault(SttScript script);
  // Scripts enqueued and not yet taken by a connection are dropped.
  void ClearQueue();

  std::vector<SttTask> Tasks() const;
  std::size_t TaskCount() const;
  // Blocks until n tasks began (or ended); true when they did before the time was up.
  bool WaitForTasks(std::size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool WaitForEnded(std::size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Blocks until the audio of all tasks together holds at least n bytes.
  bool WaitForAudio(std::size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Drops every open connection at once (no close frame).
  void DropAll();
  // An outage: while down, every connection is dropped and every new one refused with 503.
  void SetDown(bool down);
  bool Down() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace engram::testing
