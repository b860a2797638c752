#pragma once
// What the page's routes and the desktop window's bridge ask of meeting recording. The
// recording host (meeting/recording_host.h) implements it; start-up registers it with
// App::SetRecording. Every member may be called from any thread.
//
// Wiring a window: subscribe with AddStateListener, and for every message evaluate
// PageScript(json) in the page's main frame (queue it onto the UI thread: listeners are called
// on the recording's own threads). Page messages whose type is kStartCommand or kStopCommand go
// to HandleCommand unchanged. shell/recording_wiring.h does this for the desktop window.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "settings/callback_list.h"

namespace engram {

class RecordingControl {
 public:
  // Commands, also the page's message types for them.
  static constexpr const char* kStartCommand = "recording-start";
  static constexpr const char* kStopCommand = "recording-stop";
  // The "type" of every state message.
  static constexpr const char* kStateMessageType = "recording-state";
  // The page's receiver of state messages (the window's injected script): it takes the message
  // as JSON text, parses it and raises it on the document as "engram:host-message".
  static constexpr const char* kPageReceiver = "window.engramHost && window.engramHost.receive";

  virtual ~RecordingControl() = default;

  // kStartCommand starts a recording, kStopCommand stops it, both in the background and in
  // the order they came (a stop right after a start stops that recording); any other text is
  // logged and ignored.
  virtual void HandleCommand(const std::string& command) = 0;
  // The signed-in account changed (signed out, another one, or the account deleted): a
  // recording of another account is stopped and saved to the account that started it, and
  // commands of the previous account still waiting are dropped.
  virtual void AccountChanged(const std::optional<std::string>& user_id) = 0;
  // The account is being deleted with its records: a recording it started is stopped and
  // dropped, nothing of it saved or sent on for a summary.
  virtual void AccountDeleted(const std::optional<std::string>& user_id) = 0;
  // The state message as it stands now: {"type": kStateMessageType, "state": {...}}.
  virtual std::string StateJson() const = 0;
  // Called with every state message the recording pushes, as JSON text, on any thread.
  virtual SubscriptionId AddStateListener(
      std::function<void(const std::string& json)> listener) = 0;
  virtual void RemoveStateListener(SubscriptionId id) = 0;
  // Stops a running recording and stores it (with a shortened summary when time is short),
  // waiting at most timeout; true when nothing is left running. For the end of the process.
  virtual bool Shutdown(std::chrono::milliseconds timeout) = 0;

  // The script that hands one state message to the page: the receiver called with the JSON
  // text as one JavaScript string literal (the page parses it; nothing in it is evaluated).
  // "</", U+2028 and U+2029 are escaped, so the text is also safe inside an HTML script element.
  static std::string PageScript(std::string_view state_json);
};

}  // namespace engram
