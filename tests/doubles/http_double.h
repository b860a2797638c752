#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 (port chosen by the system) that stands in for an
// outside service in tests: it records every request and answers from a queue of scripted
// replies, then from a handler (default: 404).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace engram::testing {

struct RecordedRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names lowercased
  std::string body;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  std::string Path() const { return target.substr(0, target.find('?')); }
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // wait before answering
  bool close_without_reply = false;    // drop the connection instead of answering
  bool truncate_body = false;          // announce the full length, send half, close
  // A slow link: the head goes at once, the body in pieces of this many bytes, body_pace
  // apart (0: the body goes whole).
  std::size_t body_piece_bytes = 0;
  std::chrono::milliseconds body_pace{0};
  // A stalled link: the head and half the body go, then nothing until the double shuts down.
  bool stall_body = false;
  // A huge answer: after `body`, this many bytes of 'x', written a piece at a time (never held
  // whole) until done or the client closes. Its length is announced unless filler_unannounced,
  // when the body ends with the connection.
  std::uint64_t filler_bytes = 0;
  bool filler_unannounced = false;
};

// A reply with this status and body, the rest as ScriptedReply has it.
inline ScriptedReply Reply(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

class HttpDouble {
 public:
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

  HttpDouble();
  ~HttpDouble();
  HttpDouble(const HttpDouble&) = delete;
  HttpDouble& operator=(const HttpDouble&) = delete;

  void SetHandler(Handler handler);
  // Replies used in order, one per request, before the handler is asked.
  void Enqueue(ScriptedReply reply);
  std::string BaseUrl() const;  // "http://127.0.0.1:PORT"
  int Port() const;
  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  // Connections accepted so far (a client that keeps its connection alive opens one).
  std::size_t ConnectionCount() const;
  void ClearRequests();
  // Blocks until at least n requests arrived or the time is up; true when they did.
  bool WaitForRequests(std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace engram::testing
