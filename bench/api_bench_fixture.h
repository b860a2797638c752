#pragma once
// The local API over a data folder of its own with one user signed in, for the benchmarks that
// measure its routes. A benchmark fills the database between the constructor and Start.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "accounts/auth_service.h"
#include "memory/memory_service.h"
#include "search/search_service.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "storage/db.h"
#include "storage/item_repository.h"
#include "util/crypto.h"
#include "web/http_request.h"
#include "web/local_api.h"

namespace engram {

struct ApiBenchFixture {
  // A new folder in the system's temporary folder, named prefix and a random part, with its
  // database, and user signed in.
  ApiBenchFixture(const std::string& prefix, std::string user) : user(std::move(user)) {
    dir = std::filesystem::temp_directory_path() / (prefix + RandomHex(6));
    App::SetDataDir(dir.string());
    Db::Initialize(dir.string());
    AuthService::Initialize(dir.string());
    AuthService::AcceptCloudSession("bench-token", this->user, "bench", std::nullopt, std::nullopt);
  }
  ~ApiBenchFixture() {
    api.reset();
    memory->WaitForBackgroundWork(std::chrono::seconds(60));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ApiBenchFixture(const ApiBenchFixture&) = delete;
  ApiBenchFixture& operator=(const ApiBenchFixture&) = delete;

  // The services and the API over what the database holds: no AI (the rules answer), then
  // `settings` on top.
  void Start(const std::function<void(Settings&)>& settings = nullptr) {
    config = std::make_shared<AppConfig>();
    config->Update([&](Settings& st) {
      st.AiUseProxy = false;
      st.ApiKey = "";
      if (settings) settings(st);
    });
    App::SetConfig(config);
    MemoryServiceOptions options;
    options.current_user = [u = user] { return std::optional<std::string>(u); };
    memory = std::make_shared<MemoryService>(dir.string(), config, options);
    memory->Repo().SetScopeUserId(user);
    search =
        std::make_shared<SearchService>(memory->RepoPtr(), memory->VectorsPtr(), memory->AiPtr());
    LocalApi::Options api_options;
    api_options.config = config;
    api = std::make_unique<LocalApi>(memory, search, memory->RepoPtr(), api_options);
  }

  // A request as the page sends it: its host and token, and JSON on a POST.
  HttpRequest Request(const std::string& method, std::string_view path,
                      std::string body = "") const {
    HttpRequest r;
    r.Method = method;
    r.Path = std::string(path);
    r.Headers.emplace("Host", "127.0.0.1:5174");
    r.Headers.emplace("X-Engram-Token", api->LocalToken());
    if (method == "POST") r.Headers.emplace("Content-Type", "application/json");
    r.Body = std::move(body);
    return r;
  }

  std::string user;
  std::filesystem::path dir;
  std::shared_ptr<AppConfig> config;
  std::shared_ptr<MemoryService> memory;
  std::shared_ptr<SearchService> search;
  std::unique_ptr<LocalApi> api;
};

}  // namespace engram
