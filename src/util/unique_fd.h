#pragma once
// Owns one open file descriptor and closes it when it goes out of scope. A negative value
// holds nothing. release() hands the descriptor back to the caller, who then closes it (and
// can see whether closing failed, as a write that must reach the disk needs to).

#include <unistd.h>

namespace engram {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace engram
