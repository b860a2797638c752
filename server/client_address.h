#pragma once
// Who a request comes from, for the per-address limits: the TCP peer, or behind a reverse
// proxy that the owner named as trusted, the client that proxy says it serves.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engram::server {

// The address in its one written form (an IPv4-mapped IPv6 address as the IPv4 one), or
// nothing when the text is not an IP address.
std::optional<std::string> CanonicalAddress(std::string_view text);

// The request's client: the peer, unless the peer is one of the trusted proxies and sent an
// X-Forwarded-For whose last hop (the one that proxy added) is an IP address. Every address
// canonical.
std::string ClientAddress(const std::string& peer, std::string_view forwarded_for,
                          const std::vector<std::string>& trusted_proxies);

// What per-address limits count under: an IPv4 address itself, an IPv6 address by its first
// 64 bits (the share one subscriber usually gets), written "PREFIX::/64".
std::string AddressKey(const std::string& address);

}  // namespace engram::server
