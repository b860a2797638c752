#include "util/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace engram {

namespace {

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw HttpError("libcurl could not be initialised", false);
  });
}

bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One transfer's handles. The multi handle owns the connection cache that a later transfer
// on the same pair reuses.
struct HandlePair {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<CURLM, MultiDeleter> multi;
};

// State shared with libcurl's callbacks for one transfer.
struct Transfer {
  HttpClientResponse response;
  const CancellationToken* token = nullptr;
  std::size_t max_body = 0;  // 0: no limit
  bool too_large = false;
  int head_status = 0;     // of the response whose head is being read
  bool head_done = false;  // the head of a final (not 1xx) response has been read whole
};

using SteadyClock = std::chrono::steady_clock;

// The limits a transfer is watched for beside libcurl's own: the wait for the answer's head
// once the request is sent, and a request or body that stalls. Checked between polls.
class TransferWatch {
 public:
  TransferWatch(const HttpClientRequest& request, CURL* easy)
      : easy_(easy),
        head_timeout_(request.head_timeout),
        low_speed_(request.low_speed_bytes > 0 && request.low_speed_time.count() > 0
                       ? request.low_speed_bytes
                       : 0),
        window_(request.low_speed_time),
        window_start_(SteadyClock::now()) {}

  // Throws HttpError (timed out) when a limit is passed. Gives how long the next poll may wait.
  std::chrono::milliseconds Check(const Transfer& t) {
    const auto now = SteadyClock::now();
    curl_off_t sent = 0, to_send = -1, received = 0;
    curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &to_send);
    curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &received);
    const bool request_sent = to_send <= 0 || sent >= to_send;
    const Phase phase = t.head_done    ? Phase::kBody
                        : request_sent ? Phase::kWaiting
                                       : Phase::kSending;
    const curl_off_t moved = sent + received;
    if (phase != phase_) {
      phase_ = phase;
      window_start_ = phase_start_ = now;
      window_bytes_ = moved;
    }
    auto wait = std::chrono::milliseconds(1000);
    if (phase_ == Phase::kWaiting && head_timeout_.count() > 0) {
      const auto left = phase_start_ + head_timeout_ - now;
      if (left <= SteadyClock::duration::zero())
        throw HttpError("HTTP request timed out: no answer within " +
                            std::to_string(head_timeout_.count()) + " ms of sending it",
                        true);
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    if (phase_ != Phase::kWaiting && low_speed_ > 0 && now - window_start_ >= window_) {
      if (moved - window_bytes_ < static_cast<curl_off_t>(low_speed_) * window_.count())
        throw HttpError("HTTP transfer stalled: less than " + std::to_string(low_speed_) +
                            " bytes per second for " + std::to_string(window_.count()) + " s",
                        true);
      window_start_ = now;
      window_bytes_ = moved;
    }
    return wait;
  }

 private:
  enum class Phase { kSending, kWaiting, kBody };
  CURL* easy_;
  std::chrono::milliseconds head_timeout_;
  long low_speed_;
  std::chrono::seconds window_;
  Phase phase_ = Phase::kSending;
  SteadyClock::time_point phase_start_ = SteadyClock::now();
  SteadyClock::time_point window_start_;
  curl_off_t window_bytes_ = 0;
};

}  // namespace

std::string ByteSizeText(std::size_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  for (value /= 1024; unit + 1 < std::size(kUnits) && value >= 1024; ++unit) value /= 1024;
  char text[32];
  if (value == static_cast<double>(static_cast<std::uint64_t>(value)))
    std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(value),
                  kUnits[unit]);
  else
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

namespace {

HttpFailure FailureOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::kTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpFailure::kNoSuchHost;
    case CURLE_COULDNT_CONNECT:
      return HttpFailure::kNoConnection;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return HttpFailure::kBrokenOff;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpFailure::kNotHttp;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HttpFailure::kInsecure;
    default:
      return HttpFailure::kOther;
  }
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->max_body && t->response.body.size() + size * count > t->max_body) {
    t->too_large = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  t->response.body.append(data, size * count);
  return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim 1xx): start its headers afresh.
    t->response.headers.clear();
    auto space = line.find(' ');
    t->head_status = space == std::string_view::npos
                         ? 0
                         : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    return size * count;
  }
  if (TrimOws(line).empty()) {
    // The blank line ends a head; an interim 1xx is followed by another.
    if (t->head_status >= 200) t->head_done = true;
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(TrimOws(line.substr(0, colon))),
                                     std::string(TrimOws(line.substr(colon + 1))));
  }
  return size * count;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->token->IsCancellationRequested() ? 1 : 0;
}

void Check(CURLcode code) {
  if (code != CURLE_OK)
    throw HttpError(std::string("HTTP request set-up failed: ") + curl_easy_strerror(code), false);
}

}  // namespace

struct HttpClient::HandlePool {
  // Idle pairs beyond this are closed: enough for the few requests in flight at once.
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex lock;
  std::vector<HandlePair> idle;

  HandlePair Take() {
    {
      std::lock_guard guard(lock);
      if (!idle.empty()) {
        HandlePair pair = std::move(idle.back());
        idle.pop_back();
        return pair;
      }
    }
    HandlePair pair{std::unique_ptr<CURL, EasyDeleter>(curl_easy_init()),
                    std::unique_ptr<CURLM, MultiDeleter>(curl_multi_init())};
    if (!pair.easy || !pair.multi)
      throw HttpError("HTTP request set-up failed: out of memory", false);
    return pair;
  }

  // Options are cleared so that nothing of one request (headers, body, credentials) carries
  // over; open connections stay in the multi handle's cache.
  void Give(HandlePair pair) {
    curl_easy_reset(pair.easy.get());
    std::lock_guard guard(lock);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(pair));
  }
};

std::optional<UrlTarget> ReadUrlTarget(const std::string& url) {
  GlobalInitOnce();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return std::nullopt;
  // The flags libcurl itself parses a transfer's URL with.
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  for (char& c : *scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return UrlTarget{std::move(*scheme), std::move(*host)};
}

bool IsLoopbackHost(std::string_view host) {
  if (AsciiEqualsIgnoreCase(host, "localhost")) return true;
  std::string text(host);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    in6_addr address{};
    return ::inet_pton(AF_INET6, text.substr(1, text.size() - 2).c_str(), &address) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&address);
  }
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

HttpBodyTooLarge::HttpBodyTooLarge(std::size_t limit)
    : HttpError("the answer is larger than " + ByteSizeText(limit), HttpFailure::kTooLarge),
      limit_(limit) {}

std::string HttpFailureReason(const HttpError& error) {
  switch (error.Failure()) {
    case HttpFailure::kTimedOut:
      return "it did not answer in time";
    case HttpFailure::kNoSuchHost:
      return "its address could not be found (is this computer offline?)";
    case HttpFailure::kNoConnection:
      return "nothing answers at its address";
    case HttpFailure::kBrokenOff:
      return "the connection broke off before its answer was complete";
    case HttpFailure::kNotHttp:
      return "what answers at its address does not speak HTTP";
    case HttpFailure::kInsecure:
      return "its secure connection could not be trusted (the certificate check failed)";
    case HttpFailure::kTooLarge:
      return std::string(error.what()) + ", more than it can legitimately be, so it was not read";
    case HttpFailure::kOther:
      break;
  }
  return error.what();
}

std::string HttpClientResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (AsciiEqualsIgnoreCase(k, name)) return v;
  return {};
}

HttpClient::HttpClient(std::chrono::milliseconds default_timeout,
                       std::chrono::milliseconds connect_timeout)
    : default_timeout_(default_timeout),
      connect_timeout_(connect_timeout),
      pool_(std::make_shared<HandlePool>()) {
  GlobalInitOnce();
}

HttpClientResponse HttpClient::Send(const HttpClientRequest& request,
                                    const CancellationToken& token) const {
  GlobalInitOnce();
  token.ThrowIfCancelled();

  // The pool outlives this call even if the client goes first.
  std::shared_ptr<HandlePool> pool = pool_;
  HandlePair pair = pool->Take();
  CURL* h = pair.easy.get();
  CURLM* multi = pair.multi.get();
  // A pair goes back to the pool only after a transfer that ran to its end; one that failed
  // half-way may leave its connection in an unknown state and is closed.
  bool reusable = false;
  struct GiveBack {
    std::shared_ptr<HandlePool>& pool;
    HandlePair& pair;
    bool& reusable;
    ~GiveBack() {
      if (reusable) pool->Give(std::move(pair));
    }
  } give_back{pool, pair, reusable};

  Transfer transfer;
  transfer.token = &token;
  transfer.max_body = request.max_body_bytes;

  Check(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
  Check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  Check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  // Verbose output would print request headers, tokens included.
  Check(curl_easy_setopt(h, CURLOPT_VERBOSE, 0L));
  Check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  Check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  // With a head time-out nothing bounds the whole exchange (0: no limit for libcurl).
  auto timeout = request.head_timeout.count() > 0 ? std::chrono::milliseconds(0)
                 : request.timeout.count() > 0    ? request.timeout
                                                  : default_timeout_;
  Check(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())));
  Check(
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count())));
  TransferWatch watch(request, h);

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (!next) throw HttpError("HTTP request set-up failed: out of memory", false);
    (void)header_list.release();
    header_list.reset(next);
  };
  for (const auto& [name, value] : request.headers) {
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      throw HttpError("HTTP request header is malformed: " + name, false);
    // "Name;" is libcurl's form for a header with an empty value.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  add_header("Expect:");
  Check(curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get()));

  // A followed redirect would send the request again, body and headers (a password, a token,
  // a key) included, to wherever the reply points: the 3xx reply comes back to the caller.
  Check(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));

  const std::string& method = request.method;
  if (method == "GET") {
    Check(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  } else if (method == "HEAD") {
    Check(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
  } else {
    if (method.empty() || method.find_first_of(" \r\n\t") != std::string::npos)
      throw HttpError("HTTP request method is malformed", false);
    Check(curl_easy_setopt(h, CURLOPT_POST, 1L));
    Check(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.body.size())));
    Check(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data()));
    if (method != "POST") Check(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()));
  }

  // A body announced larger than the limit is refused before a byte of it is read.
  if (request.max_body_bytes > 0)
    Check(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                           static_cast<curl_off_t>(request.max_body_bytes)));
  Check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody));
  Check(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer));
  Check(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader));
  Check(curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer));
  Check(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
  Check(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress));
  Check(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer));

  if (curl_multi_add_handle(multi, h) != CURLM_OK)
    throw HttpError("HTTP request set-up failed", false);

  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    // Wakes the poll below as soon as the token fires, so cancellation does not wait for
    // libcurl's next progress tick. Destroyed (and so finished) before the multi handle.
    CURLM* m = multi;
    std::optional<std::stop_callback<std::function<void()>>> wake;
    if (token.CanBeCancelled())
      wake.emplace(token.StopToken(), std::function<void()>([m] { curl_multi_wakeup(m); }));

    for (;;) {
      if (token.IsCancellationRequested()) {
        cancelled = true;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, h);
        throw HttpError(std::string("HTTP transfer failed: ") + curl_multi_strerror(mc), false);
      }
      int queued = 0;
      bool done = false;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      std::chrono::milliseconds wait;
      try {
        wait = watch.Check(transfer);
      } catch (const HttpError&) {
        curl_multi_remove_handle(m, h);
        throw;
      }
      mc = curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, h);
        throw HttpError(std::string("HTTP transfer failed: ") + curl_multi_strerror(mc), false);
      }
    }
  }
  curl_multi_remove_handle(multi, h);

  if (cancelled || result == CURLE_ABORTED_BY_CALLBACK) {
    if (token.IsCancellationRequested()) throw OperationCancelled();
  }
  if (transfer.too_large || result == CURLE_FILESIZE_EXCEEDED)
    throw HttpBodyTooLarge(request.max_body_bytes);
  if (result == CURLE_OPERATION_TIMEDOUT)
    throw HttpError("HTTP request timed out after " + std::to_string(timeout.count()) + " ms",
                    true);
  if (result != CURLE_OK)
    throw HttpError(std::string("HTTP request failed: ") + curl_easy_strerror(result),
                    FailureOf(result));

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  reusable = true;
  return std::move(transfer.response);
}

}  // namespace engram
