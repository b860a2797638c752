/*
 * Stands in for the window and its page without drawing anything. The application's calls are
 * recorded in state_, which a test copies out with Snapshot; the test's own calls run the
 * callbacks the application set, as the page or the window system would. Callbacks and done
 * functions run with mutex_ released, so they may call back into the host. SetCallbacks takes no
 * lock and so belongs before any other use.
 */
#include "platform/web_view_host.h"

namespace engram {

#ifndef ENGRAM_HAVE_WEBKIT
std::shared_ptr<WebViewHost> WebViewHost::CreateDesktop(const WebViewConfig&) { return nullptr; }
#endif

HeadlessWebViewHost::HeadlessWebViewHost(WebViewConfig config) : config_(std::move(config)) {}

void HeadlessWebViewHost::SetCallbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }

void HeadlessWebViewHost::Show() {
  std::lock_guard lock(mutex_);
  state_.shown = true;
  state_.hint_visible = true;
  state_.hint = config_.waiting_text;
}

void HeadlessWebViewHost::ShowHint(const std::string& text, bool is_error) {
  std::lock_guard lock(mutex_);
  state_.hint_visible = true;
  state_.hint = text;
  state_.hint_is_error = is_error;
}

void HeadlessWebViewHost::HideHint() {
  std::lock_guard lock(mutex_);
  state_.hint_visible = false;
}

void HeadlessWebViewHost::LoadUrl(const std::string& url) {
  std::lock_guard lock(mutex_);
  state_.loaded.push_back(url);
}

void HeadlessWebViewHost::Reload() {
  std::lock_guard lock(mutex_);
  // With nothing loaded yet there is nothing to repeat, and the call leaves no trace.
  if (!state_.loaded.empty()) state_.loaded.push_back(state_.loaded.back());
}

void HeadlessWebViewHost::EvaluateScript(const std::string& script,
                                         std::function<void(std::optional<std::string>)> done) {
  {
    std::lock_guard lock(mutex_);
    state_.scripts.push_back(script);
  }
  // The script is only recorded, never run, so the result is the JSON text null. It arrives before
  // EvaluateScript returns.
  if (done) done(std::string("null"));
}

void HeadlessWebViewHost::Present() {
  std::lock_guard lock(mutex_);
  ++state_.presented;
}

void HeadlessWebViewHost::ShowAlert(const std::string& title, const std::string& message) {
  std::lock_guard lock(mutex_);
  state_.alerts.emplace_back(title, message);
}

void HeadlessWebViewHost::AskSecret(const std::string&, const std::string&, const std::string&,
                                    std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mutex_);
    ++state_.secret_questions;
    // The answer is copied and stays set, so later questions get it too until AnswerSecretWith
    // replaces it.
    answer = secret_answer_;
  }
  if (done) done(answer);
}

void HeadlessWebViewHost::SaveScreenshot(const std::string&, std::function<void(bool)> done) {
  if (done) done(false);
}

HeadlessWebViewHost::State HeadlessWebViewHost::Snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void HeadlessWebViewHost::FinishLoad() {
  // Only raises the callback; the recorded hint stays visible until the application calls
  // HideHint.
  if (callbacks_.load_finished) callbacks_.load_finished();
}

void HeadlessWebViewHost::PostMessage(std::optional<std::string> body,
                                      std::function<void(std::string)> reply,
                                      std::string page_url) {
  // The application may call its reply unconditionally, and calling an empty std::function throws,
  // so a missing one becomes a function that does nothing.
  if (!reply) reply = [](std::string) {};
  // The lock covers only the read of the last URL. With nothing loaded the address stays empty.
  if (page_url.empty()) {
    std::lock_guard lock(mutex_);
    if (!state_.loaded.empty()) page_url = state_.loaded.back();
  }
  if (callbacks_.script_message)
    callbacks_.script_message(std::move(body), page_url, std::move(reply));
}

NavigationDecision HeadlessWebViewHost::Navigate(const NavigationRequest& request) {
  return callbacks_.decide_navigation ? callbacks_.decide_navigation(request)
                                      : NavigationDecision::kCancel;
}

void HeadlessWebViewHost::BecomeActive() {
  if (callbacks_.became_active) callbacks_.became_active();
}

void HeadlessWebViewHost::ResignActive() {
  if (callbacks_.resigned_active) callbacks_.resigned_active();
}

void HeadlessWebViewHost::EnterBackground() {
  if (callbacks_.entered_background) callbacks_.entered_background();
}

void HeadlessWebViewHost::AnswerSecretWith(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  secret_answer_ = std::move(text);
}

}  // namespace engram
