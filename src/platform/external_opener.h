#pragma once
// Opens a link outside the app (the desktop's browser). The desktop opener starts xdg-open
// directly, without a shell, with the link as its one argument, and does not wait for it;
// the headless one opens nothing and keeps the links it was asked to open.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace engram {

class ExternalOpener {
 public:
  virtual ~ExternalOpener() = default;
  // Starts opening url and returns at once; false when nothing could be started. The caller
  // decides which links may be opened.
  virtual bool Open(const std::string& url) = 0;

  // The desktop opener unless headless.
  static std::shared_ptr<ExternalOpener> Create(bool headless);
  // The process's opener: a headless one until start-up installs another.
  static std::shared_ptr<ExternalOpener> Current();
  static void SetCurrent(std::shared_ptr<ExternalOpener> opener);
};

class HeadlessExternalOpener : public ExternalOpener {
 public:
  bool Open(const std::string& url) override;
  std::vector<std::string> Opened() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

}  // namespace engram
