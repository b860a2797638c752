#include "shell/navigation_policy.h"

#include <array>
#include <string>

#include "util/text.h"

namespace engram {
namespace {

// Documents that carry nothing from elsewhere: the initial blank page and srcdoc frames.
constexpr std::array<std::string_view, 2> kBlankDocuments = {"about:blank", "about:srcdoc"};
constexpr std::array<std::string_view, 3> kOutsideSchemes = {"http", "https", "mailto"};

// The scheme of an absolute URL, lower-cased; empty when url has none.
std::string SchemeOf(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!(alpha || (i > 0 && other))) return {};
  }
  return ToLowerInvariant(url.substr(0, colon));
}

bool IsBlankDocument(std::string_view url) {
  for (auto blank : kBlankDocuments) {
    if (EqualsIgnoreCase(url, blank) || (StartsWithIgnoreCase(url, blank) &&
                                         (url[blank.size()] == '#' || url[blank.size()] == '?')))
      return true;
  }
  return false;
}

// No control character or space: such a URL is malformed, and never handed to another program.
bool IsClean(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

bool IsWebLink(std::string_view url) {
  std::string scheme = SchemeOf(url);
  return scheme == "http" || scheme == "https";
}

NavigationDecision DecideNavigation(const NavigationRequest& request, std::string_view origin) {
  const std::string_view url = request.url;
  if (url.empty() || IsBlankDocument(url))
    return request.new_window ? NavigationDecision::kCancel : NavigationDecision::kAllow;
  if (!origin.empty() && StartsWithIgnoreCase(url, origin)) {
    // Our own page never asks for a second window; the one window shows it.
    return request.new_window ? NavigationDecision::kCancel : NavigationDecision::kAllow;
  }
  if (request.kind != NavigationKind::kLinkActivated || !request.main_frame || !IsClean(url))
    return NavigationDecision::kCancel;
  std::string scheme = SchemeOf(url);
  for (auto allowed : kOutsideSchemes) {
    if (scheme == allowed) return NavigationDecision::kOpenOutside;
  }
  return NavigationDecision::kCancel;
}

}  // namespace engram
