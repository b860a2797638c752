#pragma once
// A port for a stand-in that starts later, chosen now.

namespace engram::testing {

// A free TCP port on 127.0.0.1, held by a socket bound with SO_REUSEPORT that never listens: no
// other program takes the port, and every connection goes to the stand-in once it listens on it
// (with SO_REUSEPORT too). fd is -1 when no port could be held; the caller closes fd.
struct HeldPort {
  int fd = -1;
  int port = 0;
};
HeldPort HoldLoopbackPort();

}  // namespace engram::testing
