/*
 * Posts one JSON request per mail and reduces the result to a success flag and a reason text.
 * SendAsync checks the key, sends through a process-wide client and maps exceptions to reasons; a
 * reply without success goes to ReadReason. That one pulls a message out of the body with
 * ExtractJsonString, then prefers a text from Localize, next the provider's own words, and last a
 * text for the status. The fields are set in the constructor and only read afterwards.
 */
#include "util/resend_email_service.h"

#include <typeinfo>

#include "util/http_client.h"
#include "util/json.h"
#include "util/text.h"

namespace engram {
namespace {

// Counted without the ellipsis: a message of 200 units is shown as at most 120 plus one, after the
// prefix.
constexpr std::size_t kMaxMessageUnits = 120;
constexpr const char* kEllipsis = "…";
constexpr const char* kProviderPrefix = "E-mail service: ";
constexpr const char* kStatusPrefix = "The e-mail service answered with status ";
constexpr const char* kStatusSuffix = ".";
constexpr const char* kTransportPrefix = "Could not reach the e-mail service (";
constexpr const char* kTransportSuffix = ").";
constexpr const char* kKeyRejected = "The e-mail service rejected the API key.";
constexpr const char* kRequestRejected = "The e-mail service rejected the request.";
constexpr const char* kTooManyRequests = "Too many e-mails were sent; please try again later.";

// Built on the first call and never deleted, so a mail sent while static objects are being
// destroyed still finds it. The timeout given here is the default; SendAsync puts its own on each
// request.
const HttpClient& SharedClient() {
  static const HttpClient* client = new HttpClient(ResendEmailService::kDefaultTimeout);
  return *client;
}

}  // namespace

ResendEmailService::ResendEmailService(const std::string& api_key, const std::string& from,
                                       std::string base_url, std::chrono::milliseconds timeout,
                                       Log log)
    : api_key_(Trim(api_key)), from_(Trim(from)), timeout_(timeout), log_(std::move(log)) {
  if (from_.empty()) from_ = kDefaultFrom;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // A base ending in "/v1//" has lost both slashes by now, so the endpoint ends in "/v1/emails".
  endpoint_ = base_url + "/emails";
}

// Despite its name it returns the finished result, not a future: the caller waits for the reply,
// the failure or the cancellation.
std::pair<bool, std::string> ResendEmailService::SendAsync(const std::string& to,
                                                           const std::string& subject,
                                                           const std::string& html,
                                                           const CancellationToken& token) const {
  if (api_key_.empty()) return {false, kNotConfigured};
  try {
    Json body = Json::object();
    body["from"] = from_;
    body["to"] = Json::array({Trim(to)});
    body["subject"] = subject;
    body["html"] = html;
    HttpClientRequest request;
    request.method = "POST";
    request.url = endpoint_;
    request.headers = {{"Authorization", "Bearer " + api_key_},
                       {"Content-Type", "application/json; charset=utf-8"}};
    request.body = DumpJson(body);
    request.timeout = timeout_;
    // The service answers a message id or a short error; anything larger is not read.
    request.max_body_bytes = 64 * 1024;
    HttpClientResponse response = SharedClient().Send(request, token);
    if (response.IsSuccess()) return {true, ""};
    return {false, ReadReason(response.status, response.body)};
  } catch (const OperationCancelled&) {
    // A cancelled send gives the same reason as a timeout, so callers cannot tell the two apart by
    // it.
    return {false, kTimedOut};
  } catch (const HttpError& e) {
    if (e.TimedOut()) return {false, kTimedOut};
    if (log_) log_(std::string("Resend transport error: ") + e.what());
    return {false, std::string(kTransportPrefix) + e.what() + kTransportSuffix};
  } catch (const std::exception& e) {
    // Handlers are tried in order, so this general one has to stay last. Type and text go to the
    // log alone; the user gets the generic reason.
    if (log_) log_(std::string("Resend error: ") + typeid(e).name() + ": " + e.what());
    return {false, kGenericFailure};
  }
}

std::string ResendEmailService::ReadReason(int status, const std::string& body) {
  std::string message;
  // A blank "message" counts as missing: {"message":"","error":"Not found"} yields "Not found".
  auto found = ExtractJsonString(body, "message");
  if (!found || IsBlank(*found)) found = ExtractJsonString(body, "error");
  message = Trim(found.value_or(""));
  if (auto known = Localize(message)) return *known;
  // The cut comes after Localize, which needs the whole message, since a cut could drop the
  // fragment it looks for.
  if (Utf16Length(message) > kMaxMessageUnits)
    message = CutUtf16(message, kMaxMessageUnits) + kEllipsis;
  if (!message.empty()) return kProviderPrefix + message;
  // Reached only when the body gave no text to show, for example when it is empty.
  switch (status) {
    case 401:
    case 403:
      return kKeyRejected;
    case 422:
      return kRequestRejected;
    case 429:
      return kTooManyRequests;
    default:
      return kStatusPrefix + std::to_string(status) + kStatusSuffix;
  }
}

std::optional<std::string> ResendEmailService::Localize(const std::string& message) {
  if (message.empty()) return std::nullopt;
  // The fragments are lower-case, so the message is lowered first. The order of the tests matters:
  // "The from domain is not verified" also contains "from", and would be blamed on the sender
  // address if that broad test came earlier.
  std::string m = ToLowerInvariant(message);
  auto has = [&](const char* fragment) { return m.find(fragment) != std::string::npos; };
  if (has("invalid api key") || (has("api key") && has("invalid")))
    return "The e-mail service does not accept the API key. Check the Resend API key in the "
           "settings.";
  if (has("domain is not verified") || has("verify a domain"))
    return "The sender's domain is not verified with the e-mail service.";
  if (has("only send testing emails") || has("own email address") || has("invalid `to`") ||
      has("recipient"))
    return "The e-mail service only delivers test mails to the account owner's own address; verify "
           "a domain to "
           "send to others.";
  if (has("rate limit") || has("too many requests") || has("daily quota"))
    return "The e-mail service is busy right now; please try again in a few minutes.";
  if (has("from") || has("sender"))
    return "The e-mail service does not accept the sender address. Check the sender in the "
           "settings.";
  return std::nullopt;
}

std::optional<std::string> ResendEmailService::ExtractJsonString(const std::string& text,
                                                                 const std::string& key) {
  if (text.empty()) return std::nullopt;
  // Finds the first place where key, colon and opening quote stand without spaces between them, at
  // whatever nesting depth.
  std::string needle = "\"" + key + "\":\"";
  auto pos = text.find(needle);
  if (pos == std::string::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = pos + needle.size(); i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') break;
    // Consuming the escaped character here keeps \" from ending the value.
    if (c == '\\' && i + 1 < text.size()) {
      char e = text[++i];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:
          out += e;
          break;  // quote, backslash, slash and anything else as itself
      }
      continue;
    }
    out += c;
  }
  // Also reached when the text ends before a closing quote; the part read so far is returned.
  return out;
}

}  // namespace engram
