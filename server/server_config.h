#pragma once
// The account server's settings: the command line (--listen, --data-dir, --trusted-proxy and
// a few times meant for tests) and the environment (the AI service, the e-mail key, the public
// address, whether registration is open, limits). Nothing here ever comes from a request.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace engram::server {

struct ServerConfig {
  std::string listen_address = "127.0.0.1";
  std::uint16_t listen_port = 5180;
  std::filesystem::path data_dir;
  std::string ai_base_url;  // up to and including /v1, without a trailing '/'; "" = no AI service
  std::string ai_key;
  std::string asr_url;  // the speech-to-text service, ws:// or wss://; "" = none
  std::string asr_key;
  std::string resend_key;
  std::string mail_from;
  std::string mail_base_url;  // the e-mail API's address; tests point it at a local double
  std::string public_url;
  bool registration_open = true;
  // Web origins ("https://example.org", lower case, no trailing '/') whose pages may call the
  // server; a request with any other Origin is refused. Empty: no web page may.
  std::vector<std::string> allowed_origins;
  std::int64_t sync_quota_mb = 1024;  // the most one account's synced files may take together
  std::int64_t sync_entry_kb = 8192;  // the most JSON one synced record, message or relation takes
  // Reverse proxies (canonical addresses) whose X-Forwarded-For names the client.
  std::vector<std::string> trusted_proxies;
  std::int64_t ai_requests_per_minute = 60;   // per account
  std::int64_t connections_per_address = 64;  // open at once; trusted proxies are not capped
  std::int64_t body_memory_mb = 256;          // request bodies held at once, over all connections
  std::chrono::seconds session_lifetime{std::chrono::hours(24 * 30)};
  std::chrono::seconds code_lifetime{std::chrono::minutes(10)};
  std::chrono::seconds head_timeout{15};  // a request head, and a kept connection's idle time
  bool show_help = false;
};

// Throws InvalidOperation with a sentence for the user on a bad option or setting.
ServerConfig ParseServerConfig(const std::vector<std::string>& args,
                               const std::function<std::string(const char*)>& env);

const char* ServerUsage();

}  // namespace engram::server
