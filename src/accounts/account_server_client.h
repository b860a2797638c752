#pragma once
// The account server's wire format as AuthService speaks it: the requests' paths and
// keys, one shared HTTP client, and strict readers of the replies. Private to accounts/.

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "util/cancellation.h"
#include "util/http_client.h"
#include "util/instant.h"
#include "util/json_fwd.h"

namespace engram::account_server {

inline constexpr std::string_view kLoginPath = "/api/auth/login";
inline constexpr std::string_view kRegisterPath = "/api/auth/register";
inline constexpr std::string_view kSendCodePath = "/api/auth/send-code";
inline constexpr std::string_view kVerifyCodePath = "/api/auth/verify-code";
inline constexpr std::string_view kDeletePath = "/api/auth/delete";
inline constexpr std::string_view kLogoutPath = "/api/auth/logout";
inline constexpr std::string_view kSessionPath = "/api/auth/session";
inline constexpr std::string_view kServerInfoPath = "/api/server/info";

// Reply keys; the user keys are the users table's column names.
inline constexpr std::string_view kSuccessKey = "success";
inline constexpr std::string_view kErrorKey = "error";
inline constexpr std::string_view kIdKey = "id";
inline constexpr std::string_view kUsernameKey = "username";
inline constexpr std::string_view kEmailKey = "email";
inline constexpr std::string_view kTokenKey = "token";
inline constexpr std::string_view kExpiresAtKey = "expires_at";
// Sign-in and registration: the device's proof for its next sign-in, which that sign-in shows
// in the header.
inline constexpr std::string_view kDeviceProofKey = "device_proof";
inline constexpr std::string_view kDeviceProofHeader = "X-Engram-Device-Proof";
// Server information: what the AI and speech-to-text proxies offer.
inline constexpr std::string_view kAiKey = "ai";
inline constexpr std::string_view kSpeechToTextKey = "speech_to_text";

inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(15);
// The largest answer to an account request that is read: each is a small JSON object (a
// sign-in's is a few hundred bytes). A larger one fails the request unread.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;

void SetTimeout(std::chrono::milliseconds timeout);

// One exchange; body empty sends none. token, when set, goes as a bearer token; headers are
// added as given. Throws HttpError on a transport failure or time-out, HttpBodyTooLarge for an
// answer over max_reply_bytes.
HttpClientResponse Send(std::string_view method, const std::string& base, std::string_view path,
                        const std::optional<Json>& body,
                        const std::optional<std::string>& token = std::nullopt,
                        const CancellationToken& cancel = CancellationToken::None(),
                        const HttpHeaders& headers = {},
                        std::size_t max_reply_bytes = kMaxReplyBytes);

// A failed exchange in words for the person: network_prefix and what went wrong on the way
// ("Could not reach the account server: nothing answers at its address"), or, for an answer
// over its limit, a sentence of its own; network_prefix and the error's text for anything else.
std::string FailureText(const std::exception& error, std::string_view network_prefix);

// The reply body as a JSON object; throws std::runtime_error for anything else.
Json ParseReply(const HttpClientResponse& reply);
// The success flag: false when absent; throws when present but not a JSON boolean.
bool StrictSuccess(const Json& root);
// True only for a JSON true; any other kind is false.
bool LenientSuccess(const Json& root);
// A string member; nothing when absent or null; throws for another kind.
std::optional<std::string> StrictText(const Json& root, std::string_view key);
// A string member, nothing for any other kind or when absent.
std::optional<std::string> LenientText(const Json& root, std::string_view key);
// A string member that parses as a date-time (no zone: local time), in UTC.
std::optional<Instant> ReadTime(const Json& root, std::string_view key);

}  // namespace engram::account_server
