#pragma once
// The local API's route table: each row names a method, a path pattern, what the gate asks of
// such a request and the handler that answers it. Rows are tried in order and the first whose
// pattern and method both match answers; a request that no row matches is the caller's 404.
// The gate reads its rules from the first row whose pattern matches the path, whatever the
// method: the rows of one pattern therefore state the same rules, and the router refuses a
// table where they do not.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http_request.h"
#include "web/http_response.h"

namespace engram {

// Who may call a route.
enum class RouteAccess {
  kSignedIn,  // only while a user is signed in
  kAnyone,    // also before anybody has signed in (health and the account routes)
};

// What a POST or PATCH to a route must declare as its body.
enum class RouteBody {
  kJson,  // a JSON content type
  kForm,  // any: the route reads and checks its own form (capture's multipart)
};

// A matched request as its handler sees it.
struct ApiCall {
  const HttpRequest& request;
  // The routing path (RoutingPath of the request path).
  std::string_view path;
  // What the pattern's placeholder matched; empty for an exact pattern.
  std::string_view param;
};

using ApiHandler = std::function<HttpResponse(const ApiCall&)>;

// The method of a row that answers every method.
inline constexpr std::string_view kAnyMethod = "*";

struct ApiRoute {
  // Compared with case ("GET", "POST", ...), or kAnyMethod.
  std::string_view method;
  // An exact path, or a path with one placeholder in braces ("/api/records/{id}/context") that
  // stands for any text, slashes and the empty text included.
  std::string pattern;
  RouteAccess access;
  RouteBody body;
  ApiHandler handler;
};

// What the gate asks of a request to a path.
struct RouteRules {
  RouteAccess access = RouteAccess::kSignedIn;
  RouteBody body = RouteBody::kJson;
};

class ApiRouter {
 public:
  // Throws std::logic_error for a pattern with more than one placeholder or an unclosed one,
  // and for two rows of one pattern whose rules differ.
  explicit ApiRouter(std::vector<ApiRoute> routes);

  struct Match {
    const ApiRoute* route = nullptr;  // null when no row matches
    std::string_view param;           // a view into the path that was matched
  };
  // The first row whose pattern matches path and whose method is method or kAnyMethod.
  Match Find(std::string_view method, std::string_view path) const;
  // The rules of the first row whose pattern matches path; the defaults (signed in, JSON) for a
  // path that no row matches.
  RouteRules RulesFor(std::string_view path) const;

 private:
  struct Entry {
    ApiRoute route;
    // The pattern split at its placeholder; without one, prefix is the whole path.
    std::string prefix;
    std::string suffix;
    bool exact = true;
  };
  // Whether path matches the entry's pattern; param receives what the placeholder matched.
  static bool Matches(const Entry& entry, std::string_view path, std::string_view& param);

  std::vector<Entry> entries_;
};

// The answer of a row that exists only to refuse the methods its path does not take.
HttpResponse MethodNotAllowed(const ApiCall& call);

}  // namespace engram
