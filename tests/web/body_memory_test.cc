// Memory held for request bodies that are still arriving follows the bytes received and goes
// back to the system once their connections end, however many arrived at once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/allocator.h"
#include "web/socket_client.h"
#include "web/web_server.h"

namespace engram {
namespace {

using testing::Exchange;
using testing::SocketClient;

[[maybe_unused]] std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Polls until done() holds, at most timeout.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(BodyMemory, PendingBodiesGiveTheirMemoryBackWhenTheirConnectionsClose) {
#ifdef ENGRAM_ALLOCATOR_REPLACED
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
#else
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr int kBodies = 40;
  constexpr std::size_t kBodyBytes = 16 * kMiB;
  std::atomic<int> calls{0};
  WebServer server(0, [&](const HttpRequest&) {
    ++calls;
    return HttpResponse::NoContent();
  });
  const std::string payload(kBodyBytes - 1, 'b');  // one byte short: no body is ever complete
  // One whole body first: the allocator has seen large blocks come and go before (which
  // makes glibc's malloc keep later ones in its heaps instead of mapping each one).
  ASSERT_EQ(Exchange(server.Port(), "POST /upload HTTP/1.1\r\nContent-Length: " +
                                        std::to_string(kBodyBytes) + "\r\n\r\n" + payload + "b")
                .rfind("HTTP/1.1 204 ", 0),
            0u);
  const std::size_t before = ResidentBytes();

  std::vector<std::unique_ptr<SocketClient> > clients;
  for (int i = 0; i < kBodies; ++i) {
    clients.push_back(std::make_unique<SocketClient>(server.Port()));
    clients.back()->Send("POST /upload HTTP/1.1\r\nContent-Length: " + std::to_string(kBodyBytes) +
                         "\r\n\r\n");
    clients.back()->Send(payload);
  }
  // The server has taken in most of what was sent (the rest may still sit in socket buffers).
  const std::size_t received = kBodies * kBodyBytes;
  std::size_t peak = 0;
  bool filled = WaitFor(
      [&] {
        peak = std::max(peak, ResidentBytes());
        return peak >= before + received * 3 / 4;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(filled) << "resident grew by " << (peak - before) / kMiB << " MiB only";
  // Held close to the bytes received, not twice that.
  EXPECT_LE(peak, before + received + received / 4)
      << "resident grew by " << (peak - before) / kMiB << " MiB";

  clients.clear();
  std::size_t after = 0;
  bool given_back = WaitFor(
      [&] {
        after = ResidentBytes();
        return after <= before + 100 * kMiB;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(given_back) << "started at " << before / kMiB << " MiB, peaked at " << peak / kMiB
                          << " MiB, still at " << after / kMiB << " MiB";
  EXPECT_EQ(calls.load(), 1);  // the whole body only
#endif
}

}  // namespace
}  // namespace engram
