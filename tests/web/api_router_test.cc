// The route table's matching: rows in order, a method or any method, an exact path or one
// placeholder that takes any text (slashes and nothing included) between its prefix and
// suffix, and the gate's rules read from the first row whose pattern fits the path.

#include "web/api_router.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "util/json.h"

namespace engram {
namespace {

// A handler that answers with its row's name, so that a test sees which row matched.
ApiHandler Named(std::string name) {
  return [name](const ApiCall& call) {
    return HttpResponse::Json(Json{{"row", name}, {"param", std::string(call.param)}});
  };
}

ApiRouter SampleRouter() {
  return ApiRouter({
      {"GET", "/api/things/meta", RouteAccess::kSignedIn, RouteBody::kJson, Named("meta")},
      {"DELETE", "/api/things/{id}", RouteAccess::kSignedIn, RouteBody::kJson, Named("delete")},
      {"*", "/api/things/{id}", RouteAccess::kSignedIn, RouteBody::kJson, Named("other")},
      {"*", "/api/items/{id}/context", RouteAccess::kSignedIn, RouteBody::kJson, Named("context")},
      {"POST", "/api/upload", RouteAccess::kSignedIn, RouteBody::kForm, Named("upload")},
      {"GET", "/api/open", RouteAccess::kAnyone, RouteBody::kJson, Named("open")},
  });
}

TEST(ApiRouter, FirstMatchingRowAnswers) {
  const ApiRouter router = SampleRouter();
  struct Case {
    const char* method;
    const char* path;
    const char* row;  // "" when no row matches
    const char* param;
  } cases[] = {
      {"GET", "/api/things/meta", "meta", ""},
      {"DELETE", "/api/things/meta", "delete", "meta"},  // a later row takes the other methods
      {"PUT", "/api/things/a/b", "other", "a/b"},        // the placeholder spans slashes
      {"GET", "/api/things/", "other", ""},              // and may be empty
      {"GET", "/api/things", "", ""},
      {"PATCH", "/api/items/x/context", "context", "x"},
      {"GET", "/api/items//context", "context", ""},
      {"GET", "/api/items/context", "", ""},  // prefix and suffix may not overlap
      {"GET", "/api/items/x/context/more", "", ""},
      {"POST", "/api/upload", "upload", ""},
      {"GET", "/api/upload", "", ""},
      {"GET", "/api/OPEN", "", ""},  // paths compare with case
      {"get", "/api/open", "", ""},  // and methods too
  };
  for (const auto& c : cases) {
    ApiRouter::Match match = router.Find(c.method, c.path);
    const std::string label = std::string(c.method) + " " + c.path;
    if (std::string_view(c.row).empty()) {
      EXPECT_EQ(match.route, nullptr) << label;
      continue;
    }
    ASSERT_NE(match.route, nullptr) << label;
    HttpRequest request;
    Json answer = Json::parse(match.route->handler(ApiCall{request, c.path, match.param}).Body);
    EXPECT_EQ(answer["row"], c.row) << label;
    EXPECT_EQ(answer["param"], c.param) << label;
  }
}

TEST(ApiRouter, GateRulesComeFromThePathAlone) {
  const ApiRouter router = SampleRouter();
  // Whatever the method: a PATCH to the upload path is no JSON route either.
  EXPECT_EQ(router.RulesFor("/api/upload").body, RouteBody::kForm);
  EXPECT_EQ(router.RulesFor("/api/open").access, RouteAccess::kAnyone);
  // A path no row takes: signed in, JSON.
  RouteRules unknown = router.RulesFor("/api/nothing");
  EXPECT_EQ(unknown.access, RouteAccess::kSignedIn);
  EXPECT_EQ(unknown.body, RouteBody::kJson);
  EXPECT_EQ(router.RulesFor("/api/OPEN").access, RouteAccess::kSignedIn);
}

TEST(ApiRouter, RefusesTablesItCannotRead) {
  auto table = [](std::string first, RouteAccess first_access, std::string second) {
    return std::vector<ApiRoute>{
        {"GET", std::move(first), first_access, RouteBody::kJson, Named("a")},
        {"POST", std::move(second), RouteAccess::kSignedIn, RouteBody::kJson, Named("b")},
    };
  };
  // Rows of one pattern that disagree on what the gate asks.
  EXPECT_THROW(ApiRouter(table("/api/x", RouteAccess::kAnyone, "/api/x")), std::logic_error);
  EXPECT_THROW(ApiRouter(table("/api/{a}/{b}", RouteAccess::kSignedIn, "/api/y")),
               std::logic_error);
  EXPECT_THROW(ApiRouter(table("/api/{a", RouteAccess::kSignedIn, "/api/y")), std::logic_error);
  EXPECT_THROW(ApiRouter(table("/api/a}", RouteAccess::kSignedIn, "/api/y")), std::logic_error);
  EXPECT_NO_THROW(ApiRouter(table("/api/x", RouteAccess::kAnyone, "/api/x/{id}")));
}

}  // namespace
}  // namespace engram
