/*
 * Turns a table of route patterns into prefix and suffix entries and finds the row for a request.
 * The constructor checks the table and throws std::logic_error for a malformed one. Find and
 * RulesFor then scan the entries in table order through Matches, and the first hit wins.
 */
#include "web/api_router.h"

#include <map>
#include <stdexcept>

#include "web/static_files.h"

namespace engram {

ApiRouter::ApiRouter(std::vector<ApiRoute> routes) {
  std::map<std::string, RouteRules, std::less<>> rules_of_pattern;
  entries_.reserve(routes.size());
  for (ApiRoute& route : routes) {
    Entry entry;
    const std::string& pattern = route.pattern;
    std::size_t open = pattern.find('{');
    if (open == std::string::npos) {
      if (pattern.find('}') != std::string::npos)
        throw std::logic_error("unopened placeholder in " + pattern);
      entry.prefix = pattern;
    } else {
      std::size_t close = pattern.find('}', open);
      if (close == std::string::npos ||
          pattern.find_first_of("{}", close + 1) != std::string::npos) {
        throw std::logic_error("a route pattern takes one closed placeholder: " + pattern);
      }
      entry.prefix = pattern.substr(0, open);
      entry.suffix = pattern.substr(close + 1);
      entry.exact = false;
    }
    // Rows that share a pattern must agree on access and body rules, because RulesFor sees only
    // the path and answers from the first row that matches.
    auto [known, added] =
        rules_of_pattern.try_emplace(pattern, RouteRules{route.access, route.body});
    if (!added && (known->second.access != route.access || known->second.body != route.body)) {
      throw std::logic_error("rows of one pattern state different gate rules: " + pattern);
    }
    // Moved last, since pattern refers into route and is used up to here.
    entry.route = std::move(route);
    entries_.push_back(std::move(entry));
  }
}

bool ApiRouter::Matches(const Entry& entry, std::string_view path, std::string_view& param) {
  if (entry.exact) {
    param = {};
    return path == entry.prefix;
  }
  // Keeps prefix and suffix from overlapping: "/a/{x}/b" needs 5 characters, so "/a/b" with 4 is
  // refused although it starts with "/a/" and ends with "/b". "/a//b" matches with an empty param.
  if (path.size() < entry.prefix.size() + entry.suffix.size()) return false;
  if (!path.starts_with(entry.prefix) || !path.ends_with(entry.suffix)) return false;
  param = path.substr(entry.prefix.size(), path.size() - entry.prefix.size() - entry.suffix.size());
  return true;
}

// A kAnyMethod row hides later rows of its pattern, so it belongs after those for single methods.
// The returned param is a view into path and must not outlive it.
ApiRouter::Match ApiRouter::Find(std::string_view method, std::string_view path) const {
  for (const Entry& entry : entries_) {
    if (entry.route.method != kAnyMethod && entry.route.method != method) continue;
    std::string_view param;
    if (Matches(entry, path, param)) return Match{&entry.route, param};
  }
  return {};
}

RouteRules ApiRouter::RulesFor(std::string_view path) const {
  for (const Entry& entry : entries_) {
    std::string_view param;
    if (Matches(entry, path, param)) return RouteRules{entry.route.access, entry.route.body};
  }
  return {};
}

HttpResponse MethodNotAllowed(const ApiCall&) {
  return HttpResponse::Error(405, kMethodNotAllowedMessage);
}

}  // namespace engram
