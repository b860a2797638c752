// The desktop pill: an undecorated keep-above GTK window that never takes the focus, centred
// near the top of the primary monitor.

#include <gtk/gtk.h>

#include "platform/overlay_pill.h"

namespace engram {
namespace {

// The width serves the window, the body and the centring in Position, so a change here keeps the
// pill centred. The radius of 28 in the style sheet is tuned to the height: half of 58 is 29, so
// the ends come out almost round.
constexpr int kWidth = 350;
constexpr int kHeight = 58;
constexpr int kTop = 18;

// The class names have to match the ones the constructor passes to AddClass and Label; a name
// without a match leaves its widget in the theme's own style.
constexpr const char* kCss = R"css(
window.engram-pill { background-color: transparent; }
.engram-pill-body {
  background-color: #000000;
  border-radius: 28px;
  border: 1px solid rgba(255, 255, 255, 0.16);
}
.engram-pill-dot { background-color: rgb(47, 107, 255); border-radius: 5px; min-width: 10px; min-height: 10px; }
.engram-pill-badge, .engram-pill-title { color: #ffffff; font-size: 14px; font-weight: 600; }
.engram-pill-detail { color: rgba(255, 255, 255, 0.58); font-size: 11px; }
)css";

void AddClass(GtkWidget* widget, const char* name) {
  gtk_style_context_add_class(gtk_widget_get_style_context(widget), name);
}

// Starts empty and left-aligned. Text that does not fit the width the label is given ends in an
// ellipsis.
GtkWidget* Label(const char* css_class) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
  AddClass(label, css_class);
  return label;
}

class GtkOverlayPill final : public OverlayPill {
 public:
  // Builds the whole widget tree once: the window holds the body, and the body holds the dot, the
  // badge and a column with title and detail. The window itself stays hidden until
  // SetVisible(true).
  explicit GtkOverlayPill(const std::string& badge) {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kCss, -1, nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), badge.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    // The type hint has to be in place before the window is first shown, because window managers
    // read it when the window is mapped.
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
    gtk_widget_set_app_paintable(window_, TRUE);
    // A visual takes effect when the window is realized, so it is chosen here, before anything
    // shows the window.
    GdkScreen* screen = gtk_widget_get_screen(window_);
    // The provider applies to every window of this process on the screen, which is why each
    // selector starts from an engram-pill class.
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The screen holds its own reference to the provider.
    g_object_unref(css);
    // Round corners need an alpha channel; without a compositor the corners stay square.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
        visual && gdk_screen_is_composited(screen))
      gtk_widget_set_visual(window_, visual);
    AddClass(window_, "engram-pill");

    GtkWidget* body = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    AddClass(body, "engram-pill-body");
    gtk_widget_set_size_request(body, kWidth, kHeight);
    GtkWidget* dot = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    AddClass(dot, "engram-pill-dot");
    gtk_widget_set_size_request(dot, 10, 10);
    gtk_widget_set_valign(dot, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_start(dot, 18);
    GtkWidget* badge_label = Label("engram-pill-badge");
    gtk_label_set_text(GTK_LABEL(badge_label), badge.c_str());
    gtk_widget_set_size_request(badge_label, 52, -1);
    gtk_widget_set_valign(badge_label, GTK_ALIGN_START);
    gtk_widget_set_margin_top(badge_label, 10);
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_margin_top(texts, 10);
    gtk_widget_set_margin_end(texts, 18);
    title_ = Label("engram-pill-title");
    detail_ = Label("engram-pill-detail");
    gtk_box_pack_start(GTK_BOX(texts), title_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(texts), detail_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(body), dot, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(body), badge_label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(body), texts, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), body);
    // Shows the body and its children but not the window, so building the pill puts nothing on the
    // screen.
    gtk_widget_show_all(body);
    Position();
  }

  void SetTexts(const std::string& title, const std::string& detail) override {
    gtk_label_set_text(GTK_LABEL(title_), title.c_str());
    gtk_label_set_text(GTK_LABEL(detail_), detail.c_str());
  }

  // The place is worked out anew at each show, so a changed monitor layout is picked up the next
  // time the pill appears.
  void SetVisible(bool visible) override {
    if (visible) {
      Position();
      gtk_widget_show(window_);
      gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    } else {
      gtk_widget_hide(window_);
    }
  }

  // This is the widget's own flag, as last set by show or hide; it does not tell whether another
  // window covers the pill.
  bool Visible() const override { return gtk_widget_get_visible(window_); }

 private:
  // Without a primary monitor the first one is taken; with no monitor at all the window stays
  // where it is.
  void Position() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    // The work area leaves out panels and may start away from zero, so its origin is added. An
    // area at x 0, y 27 and 1920 wide gives x (1920 - 350) / 2 = 785 and y 27 + 18 = 45.
    gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - kWidth) / 2, area.y + kTop);
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* title_ = nullptr;
  GtkWidget* detail_ = nullptr;
};

}  // namespace

std::shared_ptr<OverlayPill> OverlayPill::CreateDesktop(const std::string& badge) {
  // There is no default display when GTK was not initialised or the session has no screen;
  // building widgets then would fail.
  if (!gdk_display_get_default()) return nullptr;
  return std::make_shared<GtkOverlayPill>(badge);
}

}  // namespace engram
