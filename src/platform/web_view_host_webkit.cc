// The desktop window: a GTK 3 window with a WebKitGTK view, the waiting hint over it, and the
// page's script messages through one message handler that answers each message.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "platform/main_thread.h"
#include "platform/web_view_host.h"

namespace engram {
namespace {

// Markup pastes these into a Pango foreground attribute, so they have to be colours Pango can
// parse.
constexpr const char* kWaitingColour = "#5B5348";
constexpr const char* kErrorColour = "#B3261E";
// The script world of the bridge's handler and relay: page scripts live in another one.
constexpr const char* kBridgeWorld = "engram-bridge";

// "scheme://authority" of an absolute URL; empty when url has none, or when it holds a
// character that could not stand inside a script's string literal unescaped.
std::string OriginOf(const std::string& url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0) return "";
  std::size_t end = url.find_first_of("/?#", scheme + 3);
  // Without a path, query or fragment end is npos, and substr takes the whole URL.
  std::string origin = url.substr(0, end);
  if (origin.size() == scheme + 3) return "";
  for (char c : origin) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view(":/.-[]+").find(c) != std::string_view::npos;
    if (!plain) return "";
  }
  return origin;
}

// Runs in the bridge's world, in the main frame of the page's own origin only: relays the
// page's requests to the handler and its answers back (web_view_host.h).
std::string RelayScript(const std::string& origin, const std::string& handler) {
  // Both values go into the script's string literals as they are: OriginOf has checked origin,
  // while handler has to be a plain name without quotes or backslashes. Each answer carries the id
  // of its request, so the page can match answers that come out of order. A body that is not a
  // string is sent on as an empty one, and a rejected call is answered with null. The answers
  // reach this listener too; they are marked as replies, so the test for a request drops them.
  return R"js((() => {
  const origin = ")js" +
         origin + R"js(";
  if (window.top !== window || location.origin !== origin) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[")js" +
         handler + R"js("];
  if (!handler) return;
  window.addEventListener('message', (event) => {
    const data = event.data;
    if (!event.isTrusted || event.source !== window || event.origin !== origin) return;
    if (!data || typeof data !== 'object' || data.engramBridge !== ')js" +
         kBridgeRequest + R"js(' ||
        typeof data.id !== 'number') return;
    const reply = (answer) => window.postMessage(
      { engramBridge: ')js" +
         kBridgeReply + R"js(', id: data.id, answer: typeof answer === 'string' ? answer : null },
      origin);
    handler.postMessage(typeof data.body === 'string' ? data.body : '').then(reply, () => reply(null));
  });
})();)js";
}

// The text is escaped, so an ampersand or angle bracket in an error message shows as itself and
// cannot break the markup. The colour goes in unescaped and must be one of the constants above.
std::string Markup(const std::string& text, const char* colour) {
  gchar* escaped = g_markup_escape_text(text.c_str(), -1);
  std::string out =
      std::string("<span foreground=\"") + colour + "\" size=\"larger\">" + escaped + "</span>";
  g_free(escaped);
  return out;
}

// A resubmitted form counts as a submitted one, and any type without a case of its own becomes
// kOther.
NavigationKind KindOf(WebKitNavigationType type) {
  switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
      return NavigationKind::kLinkActivated;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return NavigationKind::kFormSubmitted;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
      return NavigationKind::kBackForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
      return NavigationKind::kReload;
    default:
      return NavigationKind::kOther;
  }
}

// The widgets exist from Show on. Before it the operations do nothing, and those with a done
// function report that there is no result. The signal handlers are static functions that get the
// host back from their last argument, a raw pointer that keeps nothing alive, so the host has to
// outlive its window.
class WebKitWebViewHost final : public WebViewHost {
 public:
  explicit WebKitWebViewHost(WebViewConfig config) : config_(std::move(config)) {}

  void SetCallbacks(Callbacks callbacks) override { callbacks_ = std::move(callbacks); }

  void Show() override {
    // A second call keeps the window that is already there; Present brings it forward.
    if (window_) return;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), config_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), config_.width, config_.height);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&OnDelete), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&OnFocusIn), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&OnFocusOut), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&OnWindowState), this);

    // The scripts come with the page's address (LoadUrl); the handler is in the bridge's world.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The part after the colons is the signal's detail: OnScriptMessage runs only for messages to
    // this handler name. The signal is connected before the handler is registered so that no
    // message can arrive unheard.
    std::string signal = "script-message-with-reply-received::" + config_.handler_name;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&OnScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, config_.handler_name.c_str(), kBridgeWorld);

    // The content manager can be given to a view only at construction, hence g_object_new with the
    // property.
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    content_ = content;
    g_object_unref(content);  // the view holds it
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(settings, TRUE);
    // Lets the page start sound and video without a click first.
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Scripts cannot open windows on their own; requests for a new window that do come go through
    // OnDecidePolicy.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (!config_.user_agent_app.empty())
      webkit_settings_set_user_agent_with_application_details(
          settings, config_.user_agent_app.c_str(), nullptr);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&OnDecidePolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&OnLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&OnLoadFailed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&OnProcessTerminated), this);

    // The hint lies over the view until the page has loaded.
    GtkWidget* overlay = gtk_overlay_new();
    // The plain child fills the overlay and sets its size; hint_, added as an overlay child below,
    // floats centred above it.
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
    hint_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
    gtk_widget_set_halign(hint_, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(hint_, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_start(hint_, 32);
    gtk_widget_set_margin_end(hint_, 32);
    spinner_ = gtk_spinner_new();
    gtk_box_pack_start(GTK_BOX(hint_), spinner_, FALSE, FALSE, 0);
    label_ = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(label_), TRUE);
    gtk_label_set_justify(GTK_LABEL(label_), GTK_JUSTIFY_CENTER);
    // Lets the user select and copy the text, which helps with error messages.
    gtk_label_set_selectable(GTK_LABEL(label_), TRUE);
    gtk_box_pack_start(GTK_BOX(hint_), label_, FALSE, FALSE, 0);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), hint_);
    gtk_container_add(GTK_CONTAINER(window_), overlay);
    // Needs label_ and spinner_ and comes before the window is shown, so the first thing visible
    // is the waiting text and not an empty label.
    ShowHint(config_.waiting_text, false);
    gtk_widget_show_all(window_);
  }

  void ShowHint(const std::string& text, bool is_error) override {
    // Before Show there is no label; the text is dropped, not kept for later.
    if (!label_) return;
    std::string markup = Markup(text, is_error ? kErrorColour : kWaitingColour);
    gtk_label_set_markup(GTK_LABEL(label_), markup.c_str());
    // Both branches set the spinner fully, so a waiting hint after an error brings the spinner
    // back.
    if (is_error) {
      gtk_spinner_stop(GTK_SPINNER(spinner_));
      gtk_widget_hide(spinner_);
    } else {
      gtk_widget_show(spinner_);
      gtk_spinner_start(GTK_SPINNER(spinner_));
    }
    gtk_widget_show(hint_);
  }

  void HideHint() override {
    if (!hint_) return;
    // A spinner left running would go on animating behind the page.
    gtk_spinner_stop(GTK_SPINNER(spinner_));
    gtk_widget_hide(hint_);
  }

  void LoadUrl(const std::string& url) override {
    if (!view_) return;
    // The scripts are injected at document start, so they have to be in place before the load
    // begins. A URL without a usable origin still loads, but with no scripts.
    InstallScripts(OriginOf(url));
    webkit_web_view_load_uri(view_, url.c_str());
  }

  void Reload() override {
    // The scripts installed by the last LoadUrl are still in the content manager and are injected
    // again.
    if (view_) webkit_web_view_reload(view_);
  }

  void EvaluateScript(const std::string& script,
                      std::function<void(std::optional<std::string>)> done) override {
    if (!view_) {
      if (done) done(std::nullopt);
      return;
    }
    // A C callback carries only a pointer, so done moves to the heap and OnEvaluated takes it over
    // and deletes it. Without done there is no callback either, and the result is discarded.
    auto* holder =
        done ? new std::function<void(std::optional<std::string>)>(std::move(done)) : nullptr;
    // The first null after the length is the script world: null means the page's own, so the
    // script sees the page's variables. The explicit length spares WebKit the search for a
    // terminator.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, holder ? &OnEvaluated : nullptr,
                                        holder);
  }

  void Present() override {
    if (!window_) return;
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }

  void ShowAlert(const std::string& title, const std::string& message) override {
    // One dialog at a time, shared with AskSecret: an alert that comes while another dialog is
    // open is dropped, not queued.
    if (!window_ || dialog_open_) return;
    // The texts pass through "%s" because these functions take a printf format; a percent sign in
    // a title would otherwise be read as a directive.
    GtkWidget* dialog =
        gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT,
                               GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), config_.title.c_str());
    dialog_open_ = true;
    // Closing the dialog by its window button emits a response as well, so the flag is cleared
    // that way too. The unary plus turns the lambda into the plain function pointer that
    // G_CALLBACK can cast.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer self) {
                       static_cast<WebKitWebViewHost*>(self)->dialog_open_ = false;
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     this);
    gtk_widget_show(dialog);
  }

  void AskSecret(const std::string& title, const std::string& message,
                 const std::string& placeholder,
                 std::function<void(std::optional<std::string>)> done) override {
    // A question that cannot be shown is answered at once with nothing, the same as when the user
    // chooses later.
    if (!window_ || dialog_open_) {
      if (done) done(std::nullopt);
      return;
    }
    GtkWidget* dialog =
        gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                               GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Later", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Save", GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    // Enter in the field triggers the default response, which is Save.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry), placeholder.c_str());
    gtk_entry_set_input_hints(GTK_ENTRY(entry), GTK_INPUT_HINT_NO_SPELLCHECK);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_box_pack_end(GTK_BOX(area), entry, FALSE, FALSE, 0);
    // Showing the dialog does not show widgets packed into it by hand, so the entry needs its own
    // call.
    gtk_widget_show(entry);
    // What one question needs until its response. The signal connection owns it and deletes it
    // through the destroy notify, so it is also freed when the dialog goes without a response.
    struct Ask {
      WebKitWebViewHost* self;
      GtkWidget* entry;
      std::function<void(std::optional<std::string>)> done;
    };
    auto* ask = new Ask{this, entry, std::move(done)};
    dialog_open_ = true;
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* a = static_cast<Ask*>(data);
          std::optional<std::string> text;
          // Only Save yields a text, which may be empty; Later, Escape and closing the dialog
          // yield nothing. The text is copied while the entry still exists.
          if (response == GTK_RESPONSE_ACCEPT) text = gtk_entry_get_text(GTK_ENTRY(a->entry));
          // Cleared before done runs, so that done may open the next dialog.
          a->self->dialog_open_ = false;
          // Moved to a local because a must not be used once the dialog is destroyed.
          auto done = std::move(a->done);
          a->done = nullptr;
          gtk_widget_destroy(GTK_WIDGET(d));  // frees a through the closure's destroy notify
          if (done) done(text);
        }),
        ask, +[](gpointer data, GClosure*) { delete static_cast<Ask*>(data); }, G_CONNECT_DEFAULT);
    gtk_widget_show(dialog);
  }

  void SaveScreenshot(const std::string& path, std::function<void(bool)> done) override {
    if (!view_) {
      if (done) done(false);
      return;
    }
    // Carries the path and done across the asynchronous call; the callback's unique_ptr frees it
    // whether the snapshot succeeds or fails.
    struct Shot {
      std::string path;
      std::function<void(bool)> done;
    };
    // Returns at once; the file is written and done is called later from the main loop. Only the
    // visible part of the page is captured, not what is scrolled out of view.
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Shot> shot(static_cast<Shot*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          bool written = false;
          // A failed snapshot gives no surface, so written stays false, as it does when the PNG
          // cannot be written.
          if (surface) {
            written =
                cairo_surface_write_to_png(surface, shot->path.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(surface);
          }
          if (error) g_error_free(error);
          if (shot->done) shot->done(written);
        },
        new Shot{path, std::move(done)});
  }

 private:
  // The helper script in the page's world and the relay in the bridge's, both for the main
  // frame of origin alone; none at all without an origin.
  void InstallScripts(const std::string& origin) {
    // The scripts name the origin they were made for. Without this step each LoadUrl would add
    // another set, and those for earlier origins would stay.
    webkit_user_content_manager_remove_all_scripts(content_);
    if (origin.empty()) return;
    // A null world means the page's own. The two null lists in each call set no URL filter, which
    // is why the scripts test location.origin themselves. The manager keeps its own reference to
    // the script.
    auto add = [&](const std::string& text, const char* world) {
      WebKitUserScript* script =
          world ? webkit_user_script_new_for_world(
                      text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
                : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                         nullptr);
      webkit_user_content_manager_add_script(content_, script);
      webkit_user_script_unref(script);
    };
    if (!config_.user_script.empty()) {
      // The line break before the closing brace keeps a line comment at the end of user_script
      // from swallowing it. Inside the block, top-level let, const and class declarations are
      // local and do not become visible to the page.
      add("if (location.origin === \"" + origin + "\") {\n" + config_.user_script + "\n}", nullptr);
    }
    add(RelayScript(origin, config_.handler_name), kBridgeWorld);
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* host = static_cast<WebKitWebViewHost*>(self);
    if (host->callbacks_.close_requested) host->callbacks_.close_requested();
    // Without TRUE GTK would destroy the window, and window_, view_ and the other pointers would
    // dangle.
    return TRUE;  // the application decides when the window goes
  }

  static gboolean OnFocusIn(GtkWidget*, GdkEvent*, gpointer self) {
    auto* host = static_cast<WebKitWebViewHost*>(self);
    if (host->callbacks_.became_active) host->callbacks_.became_active();
    // FALSE lets GTK go on with its own focus handling; the same holds for the two handlers below.
    return FALSE;
  }

  static gboolean OnFocusOut(GtkWidget*, GdkEvent*, gpointer self) {
    auto* host = static_cast<WebKitWebViewHost*>(self);
    if (host->callbacks_.resigned_active) host->callbacks_.resigned_active();
    return FALSE;
  }

  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto* host = static_cast<WebKitWebViewHost*>(self);
    constexpr auto kGone =
        static_cast<GdkWindowState>(GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN);
    // Both tests are needed: one of the two bits has changed, and one is now set. Minimising
    // passes both; restoring changes the bit but leaves it clear, and maximising a visible window
    // touches neither, so those raise nothing.
    if ((event->changed_mask & kGone) && (event->new_window_state & kGone) &&
        host->callbacks_.entered_background)
      host->callbacks_.entered_background();
    return FALSE;
  }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self) {
    auto* host = static_cast<WebKitWebViewHost*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // A reply the view cannot show would become a download; nothing of ours downloads.
      if (!webkit_response_policy_decision_is_mime_type_supported(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // FALSE leaves the decision to WebKit, which goes on to show the reply; TRUE, as elsewhere
      // here, means the decision has been made.
      return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    NavigationRequest req;
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // A request without an address is still put to the callback, with an empty url.
    req.url = uri ? uri : "";
    req.kind = KindOf(webkit_navigation_action_get_navigation_type(action));
    req.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // A navigation that names a target frame is not the main frame's own.
    const gchar* frame = webkit_navigation_action_get_frame_name(action);
    // A new window counts as a main frame even when it has a name: a link with target "help" that
    // opens a window has the frame name help, yet main_frame is true.
    req.main_frame = req.new_window || !frame || !*frame;
    NavigationDecision verdict = host->callbacks_.decide_navigation
                                     ? host->callbacks_.decide_navigation(req)
                                     : NavigationDecision::kCancel;
    // The host has a single view, so a new window is refused even on kAllow. On kOpenOutside the
    // navigation is only stopped here; opening the address elsewhere is up to the callback.
    if (verdict == NavigationDecision::kAllow && !req.new_window) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* host = static_cast<WebKitWebViewHost*>(self);
    // The signal comes at several stages of a load; only the last one is passed on.
    if (event == WEBKIT_LOAD_FINISHED && host->callbacks_.load_finished)
      host->callbacks_.load_finished();
  }

  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                               gpointer self) {
    auto* host = static_cast<WebKitWebViewHost*>(self);
    // A navigation that the policy cancelled ends as a failure too; it is no fault.
    if (error && g_error_matches(error, WEBKIT_POLICY_ERROR,
                                 WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
      return FALSE;
    if (host->callbacks_.load_failed) {
      std::string text = error && error->message ? error->message : "unknown error";
      // The number is the code within the error's domain, or 0 when WebKit gave no error.
      text += " (code " + std::to_string(error ? error->code : 0) + ")";
      (void)uri;  // the address carries the local token: never logged
      host->callbacks_.load_failed(text);
    }
    // FALSE lets WebKit show its own error page in the view.
    return FALSE;
  }

  static void OnProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                  gpointer self) {
    auto* host = static_cast<WebKitWebViewHost*>(self);
    // The view has no live page once its process is gone, so the application hears of it the same
    // way as of a failed load.
    if (host->callbacks_.load_failed)
      host->callbacks_.load_failed("the page's web process ended (reason " +
                                   std::to_string(reason) + ")");
  }

  static gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) {
    auto* host = static_cast<WebKitWebViewHost*>(self);
    std::optional<std::string> body;
    // Undefined and null leave body absent, which differs from an empty text. Other values take
    // their JavaScript string form, so the number 5 arrives as "5".
    if (value && !jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
      gchar* text = jsc_value_to_string(value);
      if (text) {
        body = text;
        g_free(text);
      }
    }
    // Answered exactly once: by the handler, or with null when the last copy of the reply goes
    // unanswered, so that the page's promise always settles. WebKit is called on the main thread.
    struct Pending {
      // Pending holds one reference to each of these; the task posted by Answer gives them back.
      JSCContext* context;
      WebKitScriptMessageReply* reply;
      std::atomic<bool> answered{false};
      void Answer(std::optional<std::string> text) {
        // The exchange returns the old value, so only the first caller goes on, even when two
        // threads answer together. The destructor's call after a normal answer ends here as well.
        if (answered.exchange(true)) return;
        // The task gets copies of the pointers and not this, because Answer also runs from the
        // destructor and the object may be gone before the task is.
        JSCContext* c = context;
        WebKitScriptMessageReply* r = reply;
        MainThreadDispatcher::Current()->Post([c, r, text = std::move(text)] {
          // A message that came without a value has no context in which to build a result, so only
          // the reply is released.
          if (c) {
            JSCValue* result =
                text ? jsc_value_new_string(c, text->c_str()) : jsc_value_new_null(c);
            webkit_script_message_reply_return_value(r, result);
            g_object_unref(result);
            g_object_unref(c);
          }
          webkit_script_message_reply_unref(r);
        });
      }
      ~Pending() { Answer(std::nullopt); }
    };
    JSCContext* context = value ? jsc_value_get_context(value) : nullptr;
    // The context and the reply are borrowed for the length of this signal, while the answer may
    // come much later; the references taken here keep both alive until then.
    if (context) g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    // std::function has to be copyable, so all copies of the reply share one Pending and with it
    // one answered flag.
    auto pending = std::make_shared<Pending>();
    pending->context = context;
    pending->reply = reply;
    auto answer = [pending](std::string text) { pending->Answer(std::move(text)); };
    if (host->callbacks_.script_message) {
      // The relay runs in the main frame only: the view's address is the sender's.
      const gchar* uri = host->view_ ? webkit_web_view_get_uri(host->view_) : nullptr;
      host->callbacks_.script_message(std::move(body), uri ? uri : "", std::move(answer));
    } else {
      // With nobody to ask, the page gets the JSON text null as a string, unlike the JavaScript
      // null that stands for a message left unanswered.
      answer("null");
    }
    // TRUE tells WebKit that the reply is taken care of, though it may follow after this returns.
    return TRUE;
  }

  static void OnEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the function that EvaluateScript put on the heap. This callback is registered
    // only when there is one, so done is never null here.
    std::unique_ptr<std::function<void(std::optional<std::string>)>> done(
        static_cast<std::function<void(std::optional<std::string>)>*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    std::optional<std::string> text;
    if (value) {
      // Undefined has no JSON form and is reported as "null". A script ending in 1 + 1 gives "2",
      // and one ending in a string gives that string in quotes. When the script throws there is no
      // value and text stays absent.
      gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
      text = json ? json : "null";
      g_free(json);
      g_object_unref(value);
    }
    if (error) g_error_free(error);
    (*done)(text);
  }

  WebViewConfig config_;
  Callbacks callbacks_;
  // The widget pointers are null until Show, and the methods use that to tell whether the window
  // has been built.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;  // the view's
  GtkWidget* hint_ = nullptr;
  GtkWidget* spinner_ = nullptr;
  GtkWidget* label_ = nullptr;
  // Shared by ShowAlert and AskSecret; set when either opens a dialog and cleared by its response.
  bool dialog_open_ = false;
};

}  // namespace

std::shared_ptr<WebViewHost> WebViewHost::CreateDesktop(const WebViewConfig& config) {
  // Makes only the host object; GTK and WebKit are first used in Show.
  return std::make_shared<WebKitWebViewHost>(config);
}

}  // namespace engram
