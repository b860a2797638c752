#pragma once
// The checks every API request passes before any route runs, as far as they need nothing
// but the request head, the launch's local token and the origin the server bound: the local
// token (header only), a loopback Host with our port, an Origin that is exactly ours when one
// is sent, and a JSON body for POST and PATCH. The signed-in-user check stays with the API.

#include <optional>
#include <string>
#include <string_view>

#include "web/http_request.h"
#include "web/http_response.h"

namespace engram {

// The page learns the local token from the query parameter of its first URL and sends it back
// in the header on every API call. It never travels as a cookie: a browser sends cookies to
// every port of the loopback host, so any local server would receive it.
inline constexpr std::string_view kLocalTokenHeader = "X-Engram-Token";
inline constexpr std::string_view kLocalTokenQuery = "token";

// Gate answers, shared with the AI relay and the mail proxy.
inline constexpr std::string_view kMissingTokenMessage = "Missing or wrong local token.";
inline constexpr std::string_view kForeignHostMessage = "Requests must be sent to a loopback host.";
inline constexpr std::string_view kForeignOriginMessage =
    "Requests from other origins are not allowed.";
inline constexpr std::string_view kJsonRequiredMessage = "Content-Type must be application/json.";

// True when the token header carries exactly expected_token (compared in constant time). A
// token in the query or in a cookie does not count. An empty expected token matches nothing.
bool HasLocalToken(const HttpRequest& request, std::string_view expected_token);

// True when host (a Host field value) is 127.0.0.1, localhost or [::1], in any letter case,
// followed by ":" and exactly port. No port, another port, 0.0.0.0 or any other name (a
// DNS-rebinding name among them) is refused.
bool IsLoopbackHost(std::optional<std::string_view> host, int port);

// True when origin is exactly own_origin (scheme, host and port, as a browser serialises
// it: "http://127.0.0.1:5174"); a trailing '/' of own_origin is ignored. Another port,
// scheme or loopback name, "null" (sandboxed frames) and any other text are refused.
bool IsOwnOrigin(std::string_view origin, std::string_view own_origin);

// True when the content type names the JSON media type (any letter case, parameters allowed).
bool IsJsonContentType(std::optional<std::string_view> content_type);

// The path routes are matched on: the request path without trailing slashes.
std::string RoutingPath(std::string_view path);

// What a request must match: the launch's token and the origin the server bound
// ("http://127.0.0.1:<port>/"), whose port is also the one a Host may name.
struct GateExpectation {
  std::string_view token;
  std::string_view own_origin;
  int port = 0;
};

// Runs the checks in order (token 401, Host 403, Origin 403 when present and not empty,
// JSON content type 415 for POST and PATCH unless json_body_exempt) and returns the answer of
// the first that fails; nothing when the request passes. Reads only the request head.
std::optional<HttpResponse> CheckRequestGate(const HttpRequest& request,
                                             const GateExpectation& expected,
                                             bool json_body_exempt);

}  // namespace engram
