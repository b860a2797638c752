/*
 * Supplies the desktop session's methods when ENGRAM_HAVE_WEBKIT is undefined: Init fails, and
 * RunUntil checks done once without waiting.
 */
#include "platform/desktop_app.h"

namespace engram {

#ifndef ENGRAM_HAVE_WEBKIT
void DesktopApp::PrepareEnvironment() {}
bool DesktopApp::Init(int*, char***) { return false; }
void DesktopApp::Run() {}
void DesktopApp::Quit() {}
bool DesktopApp::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds) {
  return done();
}
#endif

}  // namespace engram
