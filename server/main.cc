// engram-server: the account server. See docs/account-server.md.

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include "account_api.h"
#include "account_store.h"
#include "ai_proxy.h"
#include "asr_proxy.h"
#include "http_server.h"
#include "server_config.h"
#include "session_check.h"
#include "sync_api.h"
#include "sync_ledger.h"
#include "util/error.h"
#include "util/executor.h"
#include "util/files.h"

namespace {

std::mutex stdout_mutex;

// What the bodies of one address's requests that need no session (sign-in, codes, a few hundred
// bytes each) may hold at once.
constexpr std::size_t kSessionlessBodyShare = 1024 * 1024;
// A body must bring this much a second over every few seconds (16 kbit/s, a quarter of a poor
// 64 kbit/s uplink), or it is ended: an idle or dribbling client holds nothing for long, while a
// slow but steady device finishes its round however long that takes.
constexpr std::size_t kBodyFloorRate = 2 * 1024;
// The part of the body memory that only small bodies may take, and the largest body that counts
// as small: a reserved room holds 32 of them at once.
constexpr std::size_t kReserveDivisor = 8;
constexpr std::size_t kSmallBodiesInReserve = 32;
constexpr std::size_t kSmallestSmallBody = 64 * 1024;

void PrintLine(std::string_view line) {
  std::lock_guard lock(stdout_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace engram;
  using namespace engram::server;
  // Everything the server writes (the database, its journal, the code key) is its own alone.
  ::umask(077);
  // Request bodies of a megabyte or more get mappings of their own, unmapped when freed. Left
  // to itself, malloc raises this threshold after the first large block it frees and then keeps
  // such bodies in its per-thread heaps, whose free tops malloc_trim does not give back.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Each client connection costs a descriptor.
  RaiseOpenFileLimit();

  // The stop signals are taken by sigwait below; every thread started later inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  ServerConfig config;
  try {
    config =
        ParseServerConfig(std::vector<std::string>(argv + 1, argv + argc), [](const char* name) {
          const char* v = std::getenv(name);
          return std::string(v ? v : "");
        });
  } catch (const InvalidOperation& e) {
    std::fprintf(stderr, "engram-server: %s\n%s", e.what(), ServerUsage());
    return 2;
  }
  if (config.show_help) {
    std::fputs(ServerUsage(), stdout);
    return 0;
  }

  try {
    AccountStore::Lifetimes lifetimes;
    lifetimes.session = config.session_lifetime;
    lifetimes.code = config.code_lifetime;
    AccountStore store(config.data_dir, lifetimes);
    AiProxy ai(config.ai_base_url, config.ai_key);
    AsrProxy asr(config.asr_url, config.asr_key, store);
    store.OnSessionsEnded([&asr](const std::string& user_id, const std::string& session) {
      asr.EndSessions(user_id, session);
    });
    AccountApi api(config, store, ai, PrintLine);
    SyncLedger ledger(config.data_dir, config.sync_quota_mb * 1024 * 1024);
    SyncApi sync(store, ledger, static_cast<std::size_t>(config.sync_entry_kb) * 1024);
    // Handlers block (password hashing, the upstream AI call); the pool grows for them while
    // the I/O threads only move bytes.
    Executor executor(2, 256);
    HttpServerOptions options;
    options.address = config.listen_address;
    options.port = config.listen_port;
    options.io_threads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
    options.head_timeout = config.head_timeout;
    options.trusted_proxies = config.trusted_proxies;
    options.connections_per_address = static_cast<std::size_t>(config.connections_per_address);
    options.body_memory = static_cast<std::size_t>(config.body_memory_mb) * 1024 * 1024;
    // No client address and no account may hold more than a quarter of it (but always room for
    // one body of the largest kind), so that one client cannot make the server busy for all.
    options.body_share = std::max(options.body_memory / 4, SyncApi::kBodyLimit);
    options.sessionless_body_share = kSessionlessBodyShare;
    // Sign-ins, codes and rounds without files always find room, whatever large bodies hold;
    // the reserve never leaves too little for one body of the largest kind.
    options.body_reserve = options.body_memory / kReserveDivisor;
    if (options.body_memory >= SyncApi::kBodyLimit &&
        options.body_memory - options.body_reserve < SyncApi::kBodyLimit)
      options.body_reserve = options.body_memory - SyncApi::kBodyLimit;
    options.small_body = std::max(options.body_reserve / kSmallBodiesInReserve, kSmallestSmallBody);
    options.body_floor_rate = kBodyFloorRate;
    options.screen = [&config](const HttpRequest& head) {
      return AccountApi::Screen(head, config.allowed_origins);
    };
    // A request that acts for a session is refused before its body is read when it has none;
    // its body then counts against its account.
    options.head_check = [&store](const HttpRequest& head) {
      HeadVerdict verdict;
      if (head.path != SyncApi::kPath && !AccountApi::NeedsSession(head.path)) return verdict;
      SessionCheck check = CheckSession(store, head.authorization);
      if (check.ok())
        verdict.account = check.caller.user_id;
      else
        verdict.refusal = check.Refusal();
      return verdict;
    };
    options.body_limit = [](const std::string& path) {
      return path == SyncApi::kPath ? SyncApi::kBodyLimit : AccountApi::BodyLimit(path);
    };
    options.max_body_limit = SyncApi::kBodyLimit;
    options.upgrade_path = [](const std::string& path) { return path == AsrProxy::kPath; };
    options.upgrade = [&asr](UpgradeRequest request) { asr.Accept(std::move(request)); };
    HttpServer http(
        options,
        [&api, &sync](const HttpRequest& r) {
          return r.path == SyncApi::kPath ? sync.Handle(r) : api.Handle(r);
        },
        executor);
    http.Start();
    std::fprintf(stderr, "engram-server: data folder %s\n", config.data_dir.c_str());
    if (!api.EmailsCodes())
      std::fprintf(stderr,
                   "engram-server: no RESEND_API_KEY: codes are written on standard output (for a "
                   "server only its "
                   "owner uses)\n");
    if (!ai.Configured())
      std::fprintf(stderr,
                   "engram-server: no ENGRAM_SERVER_AI_BASE_URL: the AI proxy answers 503\n");
    if (!asr.Configured())
      std::fprintf(
          stderr,
          "engram-server: no ENGRAM_SERVER_ASR_URL: the speech-to-text proxy answers 503\n");
    std::fprintf(
        stderr,
        "engram-server: plain HTTP; put a TLS reverse proxy in front of it for outside use\n");
    for (const std::string& proxy : config.trusted_proxies)
      std::fprintf(stderr,
                   "engram-server: clients behind %s are told apart by its X-Forwarded-For\n",
                   proxy.c_str());
    PrintLine("listening on http://" + http.Authority());

    int received = 0;
    sigwait(&stop_signals, &received);
    std::fprintf(stderr, "engram-server: stopping (%s)\n",
                 received == SIGINT ? "SIGINT" : "SIGTERM");
    ai.CancelAll();
    asr.CloseAll();
    http.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "engram-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
