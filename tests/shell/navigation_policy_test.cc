// Where each kind of navigation in the window ends.

#include "shell/navigation_policy.h"

#include <gtest/gtest.h>

namespace engram {
namespace {

constexpr const char* kPageOrigin = "http://127.0.0.1:5174/";

struct Case {
  const char* name;
  NavigationRequest request;
  NavigationDecision expected;
};

NavigationRequest Link(const char* url, bool main_frame = true, bool new_window = false) {
  return {url, NavigationKind::kLinkActivated, main_frame, new_window};
}
NavigationRequest Other(const char* url, NavigationKind kind = NavigationKind::kOther,
                        bool main_frame = true) {
  return {url, kind, main_frame, false};
}

TEST(NavigationPolicy, EachKindOfNavigationEndsWhereItShould) {
  using D = NavigationDecision;
  const Case cases[] = {
      {"the page itself", Other("http://127.0.0.1:5174/?token=abc"), D::kAllow},
      {"a reload of the page", Other("http://127.0.0.1:5174/", NavigationKind::kReload), D::kAllow},
      {"the origin in another letter case", Other("HTTP://127.0.0.1:5174/index.html"), D::kAllow},
      {"a link inside the page", Link("http://127.0.0.1:5174/#records"), D::kAllow},
      {"an empty address", Other(""), D::kAllow},
      {"the blank document", Other("about:blank"), D::kAllow},
      {"a srcdoc frame", Other("about:srcdoc", NavigationKind::kOther, false), D::kAllow},
      {"a web link the user clicked", Link("https://example.org/page"), D::kOpenOutside},
      {"a plain http link", Link("http://example.org/"), D::kOpenOutside},
      {"an upper-case scheme", Link("HTTPS://example.org/"), D::kOpenOutside},
      {"a mail link", Link("mailto:someone@example.org"), D::kOpenOutside},
      {"a link that opens a new window", Link("https://example.org/", true, true), D::kOpenOutside},
      {"another port of the loopback host", Link("http://127.0.0.1:51740/"), D::kOpenOutside},
      {"a look-alike origin with user info", Link("http://127.0.0.1:5174@evil.example/"),
       D::kOpenOutside},
      {"our page asking for a new window", Link("http://127.0.0.1:5174/", true, true), D::kCancel},
      {"a link in a sub-frame", Link("https://example.org/", false), D::kCancel},
      {"a script redirect elsewhere", Other("https://example.org/"), D::kCancel},
      {"a form posted elsewhere", Other("https://example.org/", NavigationKind::kFormSubmitted),
       D::kCancel},
      {"back or forward to elsewhere", Other("https://example.org/", NavigationKind::kBackForward),
       D::kCancel},
      {"a sub-frame loading elsewhere",
       Other("https://example.org/", NavigationKind::kOther, false), D::kCancel},
      {"a file link", Link("file:///etc/passwd"), D::kCancel},
      {"a javascript link", Link("javascript:alert(1)"), D::kCancel},
      {"a data link", Link("data:text/html,<b>x</b>"), D::kCancel},
      {"a blob of another origin", Link("blob:https://example.org/1234"), D::kCancel},
      {"a custom scheme", Link("engram-evil://run"), D::kCancel},
      {"a link with a space", Link("https://example.org/a b"), D::kCancel},
      {"a link with a newline", Link("https://example.org/\n--help"), D::kCancel},
      {"a relative-looking text", Link("example.org/page"), D::kCancel},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideNavigation(c.request, kPageOrigin), c.expected)
        << c.name << ": " << c.request.url;
  }
}

TEST(NavigationPolicy, BeforeStartUpOnlyBlankDocumentsLoad) {
  EXPECT_EQ(DecideNavigation(Other("about:blank"), ""), NavigationDecision::kAllow);
  EXPECT_EQ(DecideNavigation(Other("http://127.0.0.1:5174/"), ""), NavigationDecision::kCancel);
  EXPECT_EQ(DecideNavigation(Link("https://example.org/"), ""), NavigationDecision::kOpenOutside);
}

}  // namespace
}  // namespace engram
