// The desktop main loop: GTK 3 on the default GLib context, with WebKitGTK's process-wide setup.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <thread>

#include "platform/desktop_app.h"
#include "platform/main_thread.h"
#include "util/error.h"
#include "util/log.h"

namespace engram {
namespace {

std::atomic<bool> g_quit{false};

class GlibMainThreadDispatcher final : public MainThreadDispatcher {
 public:
  GlibMainThreadDispatcher() : main_thread_(std::this_thread::get_id()) {}

  void Post(std::function<void()> work) override {
    if (!work) return;
    g_idle_add_full(G_PRIORITY_DEFAULT, &RunOnce, new std::function<void()>(std::move(work)),
                    &Drop);
  }

  void PostDelayed(std::chrono::milliseconds delay, std::function<void()> work) override {
    if (!work) return;
    guint ms = delay.count() <= 0 ? 0u : static_cast<guint>(delay.count());
    g_timeout_add_full(G_PRIORITY_DEFAULT, ms, &RunOnce, new std::function<void()>(std::move(work)),
                       &Drop);
  }

  bool IsMainThread() const override { return std::this_thread::get_id() == main_thread_; }
  bool RunsDefaultGlibContext() const override { return true; }

 private:
  static gboolean RunOnce(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    try {
      (*work)();
    } catch (...) {
      LogWarning("main-thread work failed: " + MessageOf(std::current_exception()));
    }
    return G_SOURCE_REMOVE;
  }
  static void Drop(gpointer data) { delete static_cast<std::function<void()>*>(data); }

  std::thread::id main_thread_;
};

}  // namespace

void DesktopApp::PrepareEnvironment() { setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0); }

bool DesktopApp::Init(int* argc, char*** argv) {
  if (!gtk_init_check(argc, argv)) return false;
  WebKitWebContext* context = webkit_web_context_get_default();
  // Before the first web process starts; the page needs nothing outside the loopback server.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // One local page: no back-forward or page cache worth its memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  MainThreadDispatcher::SetCurrent(std::make_shared<GlibMainThreadDispatcher>());
  return true;
}

void DesktopApp::Run() {
  while (!g_quit.load()) g_main_context_iteration(nullptr, TRUE);
}

void DesktopApp::Quit() {
  g_quit.store(true);
  g_main_context_wakeup(nullptr);
}

bool DesktopApp::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A tick wakes the loop now and then so that done is asked again even when nothing happens.
  guint tick = g_timeout_add(
      50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (true) {
    if (done()) {
      ok = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

}  // namespace engram
