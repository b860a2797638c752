#pragma once
// A small status pill above every normal window near the top of the screen: a badge, a title
// and a detail line. The desktop pill is an undecorated keep-above GTK window that takes no
// focus; the headless one records what it shows. Only the texts and the visibility change
// after it is built. Every operation runs on the main thread (main_thread.h).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace engram {

class OverlayPill {
 public:
  virtual ~OverlayPill() = default;
  virtual void SetTexts(const std::string& title, const std::string& detail) = 0;
  virtual void SetVisible(bool visible) = 0;
  virtual bool Visible() const = 0;

  // The desktop pill with the badge text; null when this build or session has none.
  static std::shared_ptr<OverlayPill> CreateDesktop(const std::string& badge);
};

class HeadlessOverlayPill final : public OverlayPill {
 public:
  struct Shown {
    std::string title;
    std::string detail;
  };

  void SetTexts(const std::string& title, const std::string& detail) override;
  void SetVisible(bool visible) override;

  // Safe from any thread.
  bool Visible() const override;
  std::string Title() const;
  std::string Detail() const;
  // The texts of every show, in order.
  std::vector<Shown> History() const;

 private:
  mutable std::mutex mutex_;  // guards the members below
  bool visible_ = false;
  Shown current_;
  std::vector<Shown> history_;
};

}  // namespace engram
