#pragma once
// Meeting recording in the desktop window: the window's bridge sends the page's start and stop
// messages to the process's recording host, and every state the host pushes goes to the page.

#include "shell/main_view_controller.h"

namespace engram {

// The factory the window is built with: each window subscribes its post callback to the
// process's recording host (RecordingHost::Process) and sends it the page's commands.
RecordingHostFactory WindowRecordingFactory();

}  // namespace engram
