#include "web/request_gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>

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
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The text inside an IP literal's brackets names the IPv6 loopback address, in any of its
// spellings ("::1", "0:0:0:0:0:0:0:1"); a zone or an IPvFuture literal does not.
bool IsIpv6Loopback(std::string_view literal) {
  if (literal.empty() || literal.size() >= INET6_ADDRSTRLEN) return false;
  std::string text(literal);
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
}

// host ":" port, with host either a bracketed IPv6 literal or text without a colon.
bool IsLoopbackAuthority(std::string_view authority, int port) {
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = authority.substr(0, colon);
  if (host.find(']') == std::string_view::npos && host.find(':') != std::string_view::npos) return false;
  auto p = ParsePort(authority.substr(colon + 1));
  return p && *p == port && IsLoopbackName(host);
}

}  // namespace

bool HasLocalToken(const HttpRequest& request, std::string_view expected_token) {
  if (expected_token.empty()) return false;
  if (auto header = request.Header(kLocalTokenHeader)) {
    if (ConstantTimeEquals(*header, expected_token)) return true;
  }
  auto cookie = request.Header("Cookie");
  if (!cookie || cookie->empty()) return false;
  for (const std::string& piece : Split(*cookie, ';')) {
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    if (Trim(std::string_view(piece).substr(0, eq)) != kLocalTokenCookie) continue;
    if (ConstantTimeEquals(Trim(std::string_view(piece).substr(eq + 1)), expected_token)) return true;
  }
  return false;
}

bool IsLoopbackHost(std::optional<std::string_view> host, int port) {
  if (!host || IsBlank(*host)) return false;
  return IsLoopbackAuthority(Trim(*host), port);
}

bool IsLoopbackOrigin(std::string_view origin) {
  std::string text = Trim(origin);
  std::string_view rest = text;
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://"
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = rest[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && (i == 0 || !other)) return false;
  }
  rest.remove_prefix(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  // authority = [ userinfo "@" ] host [ ":" port ]; it ends where the path, query or
  // fragment begins. Userinfo has no place in an origin: "http://localhost@evil" and
  // "http://evil@localhost" are both refused rather than read one way or the other.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      has_port = true;
      port = after.substr(1);
    }
  } else {
    std::size_t c = authority.find(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) {
      has_port = true;
      port = authority.substr(c + 1);
    }
  }
  // port = *DIGIT, and a TCP port at that.
  if (has_port && !port.empty()) {
    auto value = ParsePort(port);
    if (!value || *value > 65535) return false;
  }
  if (host.size() > 2 && host.front() == '[') return IsIpv6Loopback(host.substr(1, host.size() - 2));
  return EqualsAsciiIgnoreCase(host, "127.0.0.1") || EqualsAsciiIgnoreCase(host, "localhost");
}

bool IsJsonContentType(std::optional<std::string_view> content_type) {
  return content_type && StartsWithIgnoreCase(*content_type, "application/json");
}

std::string RoutingPath(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::optional<HttpResponse> CheckRequestGate(const HttpRequest& request, std::string_view expected_token,
                                             int port, bool json_body_exempt) {
  if (!HasLocalToken(request, expected_token)) return HttpResponse::Error(401, kMissingTokenMessage);
  auto host = request.Header("Host");
  if (!IsLoopbackHost(host ? std::optional<std::string_view>(*host) : std::nullopt, port)) {
    return HttpResponse::Error(403, kForeignHostMessage);
  }
  auto origin = request.Header("Origin");
  if (origin && !origin->empty() && !IsLoopbackOrigin(*origin)) {
    return HttpResponse::Error(403, kForeignOriginMessage);
  }
  if ((request.Method == "POST" || request.Method == "PATCH") && !json_body_exempt) {
    auto type = request.ContentType();
    if (!IsJsonContentType(type ? std::optional<std::string_view>(*type) : std::nullopt)) {
      return HttpResponse::Error(415, kJsonRequiredMessage);
    }
  }
  return std::nullopt;
}

std::string LocalTokenCookieValue(std::string_view token) {
  return std::string(kLocalTokenCookie) + "=" + std::string(token) + "; Path=/; HttpOnly; SameSite=Strict";
}

}  // namespace engram
