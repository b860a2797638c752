#pragma once
// The application's window with the embedded web view in which the page runs. The desktop host
// is a GTK window with a WebKitGTK view (built when CMake finds webkit2gtk-4.1); the headless
// one shows nothing and records what it was asked to do, and lets a test act as the page and
// the window system. Every operation, and every callback, runs on the main thread
// (main_thread.h).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace engram {

enum class NavigationKind { kLinkActivated, kFormSubmitted, kBackForward, kReload, kOther };

// A navigation the page or the user is about to make.
struct NavigationRequest {
  std::string url;
  NavigationKind kind = NavigationKind::kOther;
  bool main_frame = true;
  // The page asked for a new window (a link with a target, window.open).
  bool new_window = false;
};

enum class NavigationDecision { kAllow, kOpenOutside, kCancel };

// The page's messages reach native code only from the main frame of the page LoadUrl loaded,
// on that page's origin. The desktop host registers handler_name in a script world of its own,
// which no page script sees, and puts into the main frame of that origin alone a relay that
// takes the page's requests from window.postMessage (same window, same origin, sent by the
// browser itself) and posts its answers back the same way:
//   page -> relay:  {engramBridge: "request", id: number, body: the message text}
//   relay -> page:  {engramBridge: "reply", id: the request's id, answer: text or null}
// Frames, other origins and events a script made up reach nothing.
inline constexpr const char* kBridgeRequest = "request";
inline constexpr const char* kBridgeReply = "reply";

struct WebViewConfig {
  std::string title;           // the window's title
  std::string handler_name;    // the native handler behind the relay
  std::string user_script;     // injected at document start in the main frame only
  std::string user_agent_app;  // appended to the user agent
  std::string waiting_text;    // the hint shown until the page has loaded
  int width = 1200;
  int height = 800;
};

class WebViewHost {
 public:
  struct Callbacks {
    // Decides each navigation; unset: only the loaded page's own navigations are allowed.
    std::function<NavigationDecision(const NavigationRequest&)> decide_navigation;
    std::function<void()> load_finished;
    std::function<void(const std::string& error)> load_failed;
    // A script message of the page: its body as text (absent when it had none), the address the
    // main frame showed when it came (its origin says whose page sent it), and the reply, to be
    // called once, from any thread, with the JSON text the page's promise resolves to.
    std::function<void(std::optional<std::string> body, const std::string& page_url,
                       std::function<void(std::string reply)> reply)>
        script_message;
    // The window gained the focus, lost it, was minimised or hidden, or the user closed it.
    std::function<void()> became_active;
    std::function<void()> resigned_active;
    std::function<void()> entered_background;
    std::function<void()> close_requested;
  };

  virtual ~WebViewHost() = default;
  // Set once, before Show.
  virtual void SetCallbacks(Callbacks callbacks) = 0;
  // Builds and shows the window with the waiting hint.
  virtual void Show() = 0;
  // Replaces the hint's text; an error stops the activity indicator and shows the text in red.
  virtual void ShowHint(const std::string& text, bool is_error) = 0;
  virtual void HideHint() = 0;
  virtual void LoadUrl(const std::string& url) = 0;
  virtual void Reload() = 0;
  // Runs script in the page's main frame; done, when given, receives the result as JSON text
  // (absent when the script failed), on the main thread.
  virtual void EvaluateScript(
      const std::string& script,
      std::function<void(std::optional<std::string> result)> done = nullptr) = 0;
  // Brings the window forward: shown again when it was hidden or minimised, raised over the
  // others and given the focus (as far as the window manager lets an application).
  virtual void Present() = 0;
  // A message box over the window with one button; returns at once.
  virtual void ShowAlert(const std::string& title, const std::string& message) = 0;
  // A modal question with a secret text field; done receives the text, or nothing when the
  // user chose later.
  virtual void AskSecret(const std::string& title, const std::string& message,
                         const std::string& placeholder,
                         std::function<void(std::optional<std::string> text)> done) = 0;
  // Saves what the window shows as a PNG file; done receives whether it was written.
  virtual void SaveScreenshot(const std::string& path, std::function<void(bool written)> done) = 0;

  // The desktop host, or null when this build has none.
  static std::shared_ptr<WebViewHost> CreateDesktop(const WebViewConfig& config);
};

class HeadlessWebViewHost final : public WebViewHost {
 public:
  explicit HeadlessWebViewHost(WebViewConfig config = {});

  void SetCallbacks(Callbacks callbacks) override;
  void Show() override;
  void ShowHint(const std::string& text, bool is_error) override;
  void HideHint() override;
  void LoadUrl(const std::string& url) override;
  void Reload() override;
  void EvaluateScript(const std::string& script,
                      std::function<void(std::optional<std::string>)> done) override;
  void Present() override;
  void ShowAlert(const std::string& title, const std::string& message) override;
  void AskSecret(const std::string& title, const std::string& message,
                 const std::string& placeholder,
                 std::function<void(std::optional<std::string>)> done) override;
  void SaveScreenshot(const std::string& path, std::function<void(bool)> done) override;

  // What a test reads; safe from any thread.
  struct State {
    bool shown = false;
    int presented = 0;  // how often the window was brought forward
    bool hint_visible = false;
    bool hint_is_error = false;
    std::string hint;
    std::vector<std::string> loaded;   // every URL loaded, reloads repeat the last one
    std::vector<std::string> scripts;  // every script evaluated
    std::vector<std::pair<std::string, std::string>> alerts;
    int secret_questions = 0;
  };
  State Snapshot() const;
  const WebViewConfig& Config() const { return config_; }

  // Act as the page and the window system; call on the main thread.
  void FinishLoad();
  // Posts a script message as the page would; reply receives the answer. page_url is the
  // address of the page that sends it; empty: the page loaded last.
  void PostMessage(std::optional<std::string> body,
                   std::function<void(std::string)> reply = nullptr, std::string page_url = "");
  NavigationDecision Navigate(const NavigationRequest& request);
  void BecomeActive();
  void ResignActive();
  void EnterBackground();
  // The answer the next AskSecret gets (default: later).
  void AnswerSecretWith(std::optional<std::string> text);

 private:
  WebViewConfig config_;
  Callbacks callbacks_;
  mutable std::mutex mutex_;  // guards state_ and secret_answer_
  State state_;
  std::optional<std::string> secret_answer_;
};

}  // namespace engram
