#pragma once
// GLib main-loop helpers for the desktop services built on GIO (ENGRAM_HAVE_GDBUS only).

#include <glib.h>

namespace engram {

// Quits loop, which runs (or is about to run) on context, from inside it: a quit that came
// before the loop started running would be lost, and a join after it would wait for ever.
void QuitLoopFromInside(GMainContext* context, GMainLoop* loop);

}  // namespace engram
