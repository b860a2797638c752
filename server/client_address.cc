/*
 * Works out which client a request counts under. Parse brings the spellings of an address to one
 * form, ClientAddress chooses between the socket's peer and the forwarded header, and AddressKey
 * widens an IPv6 address to its network.
 */
#include "client_address.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "util/text.h"

namespace engram::server {

namespace ip = boost::asio::ip;

namespace {

std::optional<ip::address> Parse(std::string_view text) {
  std::string t = Trim(text);
  // "[::1]" is read as "::1".
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  boost::system::error_code ec;
  ip::address a = ip::make_address(t, ec);
  if (ec) return std::nullopt;
  // An IPv4 client seen through an IPv6 socket gets its plain IPv4 form.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

std::optional<std::string> CanonicalAddress(std::string_view text) {
  auto a = Parse(text);
  if (!a) return std::nullopt;
  return a->to_string();
}

std::string ClientAddress(const std::string& peer, std::string_view forwarded_for,
                          const std::vector<std::string>& trusted_proxies) {
  // The proxy list is compared as text, so its entries must be in canonical form.
  std::string from = CanonicalAddress(peer).value_or(peer);
  if (forwarded_for.empty() ||
      std::find(trusted_proxies.begin(), trusted_proxies.end(), from) == trusted_proxies.end())
    return from;
  // Proxies append, so the last entry is the one the listed peer added; earlier ones are ignored.
  auto comma = forwarded_for.rfind(',');
  std::string_view last =
      comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1);
  return CanonicalAddress(last).value_or(from);
}

std::string AddressKey(const std::string& address) {
  auto a = Parse(address);
  if (!a || a->is_v4()) return address;
  ip::address_v6::bytes_type bytes = a->to_v6().to_bytes();
  // Clears the lower 64 bits: a:b:c:d:1:2:3:4 becomes a:b:c:d::/64.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::make_address_v6(bytes).to_string() + "/64";
}

}  // namespace engram::server
