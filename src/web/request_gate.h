#pragma once
// The checks every API request passes before any route runs, as far as they need nothing
// but the request, the launch's local token and the port the server bound: the local token
// (header or cookie), a loopback Host with our port, a loopback Origin with our port, and a
// JSON body for POST and PATCH. The signed-in-user check stays with the API.

#include <optional>
#include <string>
#include <string_view>

#include "web/http_request.h"
#include "web/http_response.h"

namespace engram {

// How the page hands back the local token: the header on API calls, the cookie that the
// first static answer sets, and the query parameter of the page's first URL.
inline constexpr std::string_view kLocalTokenHeader = "X-Engram-Token";
inline constexpr std::string_view kLocalTokenCookie = "engram_token";
inline constexpr std::string_view kLocalTokenQuery = "token";

// Gate answers, shared with the AI relay and the mail proxy.
inline constexpr std::string_view kMissingTokenMessage = "Missing or wrong local token.";
inline constexpr std::string_view kForeignHostMessage = "Requests must be sent to a loopback host.";
inline constexpr std::string_view kForeignOriginMessage = "Requests from other origins are not allowed.";
inline constexpr std::string_view kJsonRequiredMessage = "Content-Type must be application/json.";

// True when the token header, or a cookie named kLocalTokenCookie, carries exactly
// expected_token (compared in constant time). A token in the query does not count. An
// empty expected token matches nothing.
bool HasLocalToken(const HttpRequest& request, std::string_view expected_token);

// True when host (a Host field value) is 127.0.0.1, localhost or [::1], in any letter case,
// followed by ":" and exactly port. No port, another port, 0.0.0.0 or any other name (a
// DNS-rebinding name among them) is refused.
bool IsLoopbackHost(std::optional<std::string_view> host, int port);

// True when origin, trimmed, parses as an absolute URI with an authority,
//   scheme "://" host [":" port] [path, query or fragment]
// whose host is 127.0.0.1 or localhost (any letter case) or an IPv6 literal of the loopback
// address ([::1], or a longer spelling of it). Refused besides any other host: text that is
// not such a URI ("null", which sandboxed frames send, and "127.0.0.1:5174" among them), a
// bad scheme, an authority with userinfo ("http://evil@127.0.0.1" as well as
// "http://localhost@evil"), an unclosed IP literal, and a port that is not all digits or
// above 65535. The scheme and the port's value are not compared with the server's: a page
// on another loopback port passes (the token still has to be right).
bool IsLoopbackOrigin(std::string_view origin);

// True when the content type names the JSON media type (any letter case, parameters allowed).
bool IsJsonContentType(std::optional<std::string_view> content_type);

// The path routes are matched on: the request path without trailing slashes.
std::string RoutingPath(std::string_view path);

// Runs the checks in order (token 401, Host 403, Origin 403 when present and not empty,
// JSON content type 415 for POST and PATCH unless json_body_exempt) and returns the answer of
// the first that fails; nothing when the request passes.
std::optional<HttpResponse> CheckRequestGate(const HttpRequest& request, std::string_view expected_token,
                                             int port, bool json_body_exempt);

// The Set-Cookie value that hands the local token to the page.
std::string LocalTokenCookieValue(std::string_view token);

}  // namespace engram
