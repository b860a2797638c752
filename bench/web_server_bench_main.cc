// The server that bench/web_bench.sh measures: WebServer and LocalApi over a fresh temporary
// data directory (AI off, nobody signed in), serving the packed page. Prints one line
//   engram <origin> <local token>
// once it accepts connections, then serves until SIGINT or SIGTERM and removes the directory.
//
//   web_server_bench_main [port]     (default 0: a port the system picks)

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "accounts/auth_service.h"
#include "memory/memory_service.h"
#include "search/search_service.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "storage/db.h"
#include "util/crypto.h"
#include "util/files.h"
#include "web/local_api.h"
#include "web/web_server.h"

int main(int argc, char** argv) {
  using namespace engram;
  namespace fs = std::filesystem;
  int port = argc > 1 ? std::atoi(argv[1]) : 0;

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before any thread starts, so every thread inherits the mask and sigwait gets them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  fs::path dir = fs::temp_directory_path() / ("engram-web-bench-" + RandomHex(6));
  int rc = 0;
  try {
    EnsurePrivateDirectory(dir);
    App::SetDataDir(dir.string());
    Db::Initialize(dir.string());
    AuthService::Initialize(dir.string());
    auto config = std::make_shared<AppConfig>();
    config->Update([](Settings& s) {
      s.AiUseProxy = false;
      s.ApiKey = "";
    });
    App::SetConfig(config);
    auto memory = std::make_shared<MemoryService>(dir.string(), config);
    auto search =
        std::make_shared<SearchService>(memory->RepoPtr(), memory->VectorsPtr(), memory->AiPtr());
    LocalApi::Options options;
    options.config = config;
    auto api = std::make_shared<LocalApi>(memory, search, memory->RepoPtr(), std::move(options));
    WebServer server(port, [api](const HttpRequest& r) { return api->HandleAsync(r); });
    api->SetOrigin(server.Origin());

    std::printf("engram %s %s\n", server.Origin().c_str(), api->LocalToken().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop_signals, &signal);
    server.Dispose();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "web_server_bench_main: %s\n", e.what());
    rc = 1;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return rc;
}
