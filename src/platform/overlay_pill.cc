/*
 * Keeps the headless pill's texts and visibility behind one mutex, so its getters can run on
 * another thread while the main thread writes.
 */
#include "platform/overlay_pill.h"

namespace engram {

#ifndef ENGRAM_HAVE_WEBKIT
std::shared_ptr<OverlayPill> OverlayPill::CreateDesktop(const std::string&) { return nullptr; }
#endif

void HeadlessOverlayPill::SetTexts(const std::string& title, const std::string& detail) {
  std::lock_guard lock(mutex_);
  current_ = {title, detail};
  // Every call is recorded, even with the pill hidden or the texts unchanged: the same texts set
  // twice give two entries.
  history_.push_back(current_);
}

void HeadlessOverlayPill::SetVisible(bool visible) {
  std::lock_guard lock(mutex_);
  visible_ = visible;
}

bool HeadlessOverlayPill::Visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

std::string HeadlessOverlayPill::Title() const {
  std::lock_guard lock(mutex_);
  return current_.title;
}

std::string HeadlessOverlayPill::Detail() const {
  std::lock_guard lock(mutex_);
  return current_.detail;
}

std::vector<HeadlessOverlayPill::Shown> HeadlessOverlayPill::History() const {
  std::lock_guard lock(mutex_);
  return history_;
}

}  // namespace engram
