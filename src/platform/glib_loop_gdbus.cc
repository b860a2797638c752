/*
 * Posts a one-shot idle source to the context, so the quit happens during the loop's own dispatch.
 */
#include "platform/glib_loop.h"

namespace engram {

void QuitLoopFromInside(GMainContext* context, GMainLoop* loop) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop, nullptr);
  g_source_attach(source, context);
  // The context keeps its own reference until the source has run.
  g_source_unref(source);
}

}  // namespace engram
