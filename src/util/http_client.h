#pragma once
// The one HTTP client (libcurl): per-call time-outs, cancellation, TLS verification on,
// never a redirect followed (a 3xx comes back as the response), never verbose output.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/cancellation.h"

namespace engram {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // The whole exchange; zero means the client's default. Not used when head_timeout is set.
  std::chrono::milliseconds timeout{0};
  // When set, bounds only the wait for the answer's head once the request has been sent
  // whole; sending the request and reading the body are then bounded by the low-speed limit
  // and cancellation alone, so that a slow link finishes what keeps moving.
  std::chrono::milliseconds head_timeout{0};
  // Zero means no limit: a larger response body fails the call with HttpBodyTooLarge.
  std::size_t max_body_bytes = 0;
  // Zero means no limit: sending the request, or reading the answer's body, at less than
  // low_speed_bytes per second over a whole low_speed_time fails the call as timed out. The
  // wait between the two is not counted (the server may take its time to answer).
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
};

struct HttpClientResponse {
  int status = 0;
  HttpHeaders headers;  // names as received
  std::string body;
  // First header of that name, compared ignoring ASCII case; "" when absent.
  std::string Header(std::string_view name) const;
  bool IsSuccess() const { return status >= 200 && status < 300; }
};

// What kind of transport failure an HttpError is, for telling a person what happened.
enum class HttpFailure {
  kOther,
  kTimedOut,      // no answer (or no progress) within the time allowed
  kNoSuchHost,    // the host name does not resolve
  kNoConnection,  // nothing accepts a connection at the address
  kBrokenOff,     // the connection closed or failed before the answer was complete
  kNotHttp,       // what answered does not speak HTTP
  kInsecure,      // the TLS handshake or the certificate check failed
  kTooLarge,      // the answer's body passed the request's limit
};

// A transport failure: no connection, a time-out, a broken reply. Not thrown for HTTP
// error statuses, which come back as responses.
class HttpError : public std::runtime_error {
 public:
  HttpError(const std::string& what, bool timed_out)
      : std::runtime_error(what),
        failure_(timed_out ? HttpFailure::kTimedOut : HttpFailure::kOther) {}
  HttpError(const std::string& what, HttpFailure failure)
      : std::runtime_error(what), failure_(failure) {}
  bool TimedOut() const { return failure_ == HttpFailure::kTimedOut; }
  HttpFailure Failure() const { return failure_; }

 private:
  HttpFailure failure_;
};

// The response body passed HttpClientRequest::max_body_bytes; nothing of it is returned (a
// body announced larger by its Content-Length is not read at all).
class HttpBodyTooLarge : public HttpError {
 public:
  explicit HttpBodyTooLarge(std::size_t limit);
  std::size_t Limit() const { return limit_; }

 private:
  std::size_t limit_;
};

// A size in words: "64 KiB", "12 MiB", "1.5 GiB", "900 bytes" (binary units, labelled so; one
// decimal when not whole).
std::string ByteSizeText(std::size_t bytes);

// What went wrong, as a clause for a person that follows "Could not reach <who>: ", e.g.
// "nothing answers at its address".
std::string HttpFailureReason(const HttpError& error);

// Keeps a few idle libcurl handles, each with its own connection cache, so that requests to
// one host reuse open connections (keep-alive). Safe to use from several threads at once: a
// call takes an idle handle or makes one, and gives it back when the transfer ends.
class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds default_timeout = std::chrono::seconds(100),
                      std::chrono::milliseconds connect_timeout = std::chrono::seconds(10));
  // Throws HttpError on transport failure and OperationCancelled when the token fires.
  HttpClientResponse Send(const HttpClientRequest& request,
                          const CancellationToken& token = CancellationToken::None()) const;

 private:
  struct HandlePool;
  std::chrono::milliseconds default_timeout_;
  std::chrono::milliseconds connect_timeout_;
  std::shared_ptr<HandlePool> pool_;
};

// Where a request to url would go, read as HttpClient::Send reads it: by libcurl's own URL
// parser with the flags of a transfer, so that spellings such as "http:///host", "http:/host"
// or "http://a\@b" mean here exactly what they mean when the request is sent.
struct UrlTarget {
  std::string scheme;  // lower case
  std::string host;    // as the client connects to it: an IPv4 address written out, IPv6 in []
};
// Nothing when the client would refuse the URL.
std::optional<UrlTarget> ReadUrlTarget(const std::string& url);

// True for a host on this machine: 127.0.0.0/8, [::1] (in any spelling), localhost.
bool IsLoopbackHost(std::string_view host);

}  // namespace engram
