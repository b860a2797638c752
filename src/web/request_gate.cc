/*
 * Decides from the request head alone whether an API request may go on, comparing it with the
 * token, origin and port in GateExpectation. CheckRequestGate runs the single checks in a fixed
 * order and stops at the first refusal, so a caller without the token learns nothing about the
 * later checks. The functions keep no state between calls.
 */
#include "web/request_gate.h"

#include <array>

#include "util/crypto.h"
#include "util/text.h"

namespace engram {
namespace {

constexpr std::array<std::string_view, 3> kLoopbackNames = {"127.0.0.1", "localhost", "[::1]"};

bool IsLoopbackName(std::string_view name) {
  for (auto n : kLoopbackNames) {
    if (EqualsAsciiIgnoreCase(name, n)) return true;
  }
  return false;
}

// The decimal port of text, with no sign, no spaces and no more digits than a port has.
std::optional<int> ParsePort(std::string_view text) {
  // Five digits reach at most 99999, so the int cannot overflow; a number above the port range
  // simply fails the later comparison.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// host ":" port, with host either a bracketed IPv6 literal or text without a colon.
bool IsLoopbackAuthority(std::string_view authority, int port) {
  // The last colon is the separator because an IPv6 literal has its own: "[::1]:5174" splits into
  // "[::1]" and "5174". The unbracketed "::1:5174" leaves the host "::1" and is refused below.
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = authority.substr(0, colon);
  if (host.find(']') == std::string_view::npos && host.find(':') != std::string_view::npos)
    return false;
  auto p = ParsePort(authority.substr(colon + 1));
  return p && *p == port && IsLoopbackName(host);
}

}  // namespace

bool HasLocalToken(const HttpRequest& request, std::string_view expected_token) {
  if (expected_token.empty()) return false;
  auto header = request.Header(kLocalTokenHeader);
  return header && ConstantTimeEquals(*header, expected_token);
}

bool IsLoopbackHost(std::optional<std::string_view> host, int port) {
  if (!host || IsBlank(*host)) return false;
  return IsLoopbackAuthority(Trim(*host), port);
}

bool IsOwnOrigin(std::string_view origin, std::string_view own_origin) {
  while (!own_origin.empty() && own_origin.back() == '/') own_origin.remove_suffix(1);
  // An empty own origin matches nothing, not even an empty origin.
  return !own_origin.empty() && origin == own_origin;
}

bool IsJsonContentType(std::optional<std::string_view> content_type) {
  return content_type && StartsWithIgnoreCase(*content_type, "application/json");
}

std::string RoutingPath(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::optional<HttpResponse> CheckRequestGate(const HttpRequest& request,
                                             const GateExpectation& expected,
                                             bool json_body_exempt) {
  if (!HasLocalToken(request, expected.token))
    return HttpResponse::Error(401, kMissingTokenMessage);
  auto host = request.Header("Host");
  if (!IsLoopbackHost(host ? std::optional<std::string_view>(*host) : std::nullopt,
                      expected.port)) {
    return HttpResponse::Error(403, kForeignHostMessage);
  }
  auto origin = request.Header("Origin");
  // A request without an Origin passes here and relies on the token and Host checks above.
  if (origin && !origin->empty() && !IsOwnOrigin(*origin, expected.own_origin)) {
    return HttpResponse::Error(403, kForeignOriginMessage);
  }
  // The comparison is case-sensitive; RequestParser delivers the method in upper case. Other
  // methods pass without a content type.
  if ((request.Method == "POST" || request.Method == "PATCH") && !json_body_exempt) {
    auto type = request.ContentType();
    if (!IsJsonContentType(type ? std::optional<std::string_view>(*type) : std::nullopt)) {
      return HttpResponse::Error(415, kJsonRequiredMessage);
    }
  }
  return std::nullopt;
}

}  // namespace engram
