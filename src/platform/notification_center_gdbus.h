#pragma once
// The desktop notification center, built when GIO is present (ENGRAM_HAVE_GDBUS).

#include <memory>
#include <string>

#include "platform/notification_center.h"

namespace engram {

// A center on the freedesktop notification service of the bus at bus_address (empty: the
// session bus). Each call to the service waits at most timeout_ms. Null, with the reason in
// error_out when given, when the bus cannot be reached. The service's signals are dispatched
// on the main loop (the default GLib context) when on_main_loop, else on a thread of its own.
std::shared_ptr<NotificationCenter> CreateGdbusNotificationCenter(
    const std::string& bus_address, int timeout_ms, std::shared_ptr<Clock> clock,
    TimerService& timers, std::string* error_out, bool on_main_loop = false);

}  // namespace engram
