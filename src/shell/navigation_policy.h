#pragma once
// Where a navigation in the window ends: inside the window (the local origin and a few blank
// documents), outside it in the user's programs (a link the user activated in the main frame
// to an http, https or mailto address elsewhere), or nowhere (everything else).

#include <string_view>

#include "platform/web_view_host.h"

namespace engram {

// origin is the local page's origin with its trailing slash ("http://127.0.0.1:5174/"); an
// empty origin (start-up not done) lets nothing but the blank documents in.
NavigationDecision DecideNavigation(const NavigationRequest& request, std::string_view origin);

// True when url's scheme is http or https (any letter case).
bool IsWebLink(std::string_view url);

}  // namespace engram
