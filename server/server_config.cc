/*
 * Builds the settings from the command line first, then from the environment, which is read
 * through the env function so that a caller can supply its own values. An empty string from env
 * counts as unset, and an unset limit keeps its default from ServerConfig. The first value that
 * fails a check throws InvalidOperation, so the caller never gets a half-filled config.
 */
#include "server_config.h"

#include <charconv>

#include "client_address.h"
#include "util/error.h"
#include "util/text.h"

namespace engram::server {
namespace {

// Both bounds are inclusive. The whole text must be digits with at most a leading minus: "10s", "
// 10", "+10" and an empty string are refused, and so is a number too large for long long, which
// from_chars reports through ec.
long long ParseNumber(const std::string& text, const std::string& what, long long min,
                      long long max) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max)
    throw InvalidOperation(what + " must be a whole number from " + std::to_string(min) + " to " +
                           std::to_string(max) + ", not \"" + text + "\".");
  return v;
}

// "ADDR:PORT", the IPv6 address in brackets.
void ParseListen(const std::string& text, ServerConfig& config) {
  // The last colon splits the text, because an IPv6 address has colons of its own: "[::1]:5180"
  // gives the host "[::1]" and the port "5180".
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0)
    throw InvalidOperation("--listen takes ADDR:PORT, not \"" + text + "\".");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // Catches "[]:5180", whose host is empty only once the brackets are gone.
  if (host.empty()) throw InvalidOperation("--listen takes ADDR:PORT, not \"" + text + "\".");
  config.listen_address = host;
  // The range fits std::uint16_t, so the cast loses nothing.
  config.listen_port = static_cast<std::uint16_t>(
      ParseNumber(text.substr(colon + 1), "The port of --listen", 0, 65535));
}

std::string TrimSlashes(std::string s) {
  // Outer spaces go first, or they would hide the slashes from the loop below: "a/b// " becomes
  // "a/b".
  s = Trim(s);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

const char* ServerUsage() {
  // The defaults quoted here are written out by hand and must change together with the
  // initializers in ServerConfig.
  return "usage: engram-server [--listen ADDR:PORT] [--data-dir DIR] [--trusted-proxy ADDR]...\n"
         "  --listen ADDR:PORT    address to serve on (default 127.0.0.1:5180; port 0 takes a free "
         "port)\n"
         "  --data-dir DIR        the server's data folder (default $XDG_DATA_HOME/engram-server)\n"
         "  --trusted-proxy ADDR  a reverse proxy whose X-Forwarded-For names the client (may be "
         "repeated)\n"
         "  --session-lifetime SECONDS, --code-lifetime SECONDS, --head-timeout SECONDS   for "
         "tests\n"
         "settings from the environment: ENGRAM_SERVER_AI_BASE_URL, ENGRAM_SERVER_AI_KEY, "
         "RESEND_API_KEY,\n"
         "  ENGRAM_SERVER_MAIL_FROM, ENGRAM_SERVER_PUBLIC_URL, ENGRAM_SERVER_REGISTRATION "
         "(open|closed),\n"
         "  ENGRAM_SERVER_SYNC_QUOTA_MB (MiB of synced files per account, default 1024),\n"
         "  ENGRAM_SERVER_SYNC_ENTRY_KB (KiB of JSON per synced entry, default 8192),\n"
         "  ENGRAM_SERVER_AI_REQUESTS_PER_MINUTE (per account, default 60),\n"
         "  ENGRAM_SERVER_CONNECTIONS_PER_ADDRESS (default 64), ENGRAM_SERVER_BODY_MEMORY_MB "
         "(default 256),\n"
         "  ENGRAM_SERVER_ASR_URL (the speech-to-text WebSocket, ws:// or wss://), "
         "ENGRAM_SERVER_ASR_KEY,\n"
         "  ENGRAM_SERVER_ALLOWED_ORIGINS (web origins whose pages may call it, comma-separated)\n"
         "  (for tests: ENGRAM_SERVER_MAIL_BASE_URL, the e-mail API's address)\n";
}

ServerConfig ParseServerConfig(const std::vector<std::string>& args,
                               const std::function<std::string(const char*)>& env) {
  ServerConfig config;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves i onto the option's value, so that the loop's own ++i then steps to the next option.
    // It must be called exactly once per option that takes a value. The reference a still names
    // the option, for use in messages.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw InvalidOperation(a + " needs a value.");
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      // Parsing goes on after this, so a bad option or setting elsewhere still throws.
      config.show_help = true;
    } else if (a == "--listen") {
      ParseListen(value(), config);
    } else if (a == "--data-dir") {
      std::string dir = value();
      if (IsBlank(dir)) throw InvalidOperation("--data-dir needs a folder.");
      config.data_dir = dir;
    } else if (a == "--session-lifetime") {
      config.session_lifetime =
          std::chrono::seconds(ParseNumber(value(), "--session-lifetime", 1, 365LL * 24 * 3600));
    } else if (a == "--code-lifetime") {
      config.code_lifetime =
          std::chrono::seconds(ParseNumber(value(), "--code-lifetime", 1, 24 * 3600));
    } else if (a == "--head-timeout") {
      config.head_timeout =
          std::chrono::seconds(ParseNumber(value(), "--head-timeout", 1, 24 * 3600));
    } else if (a == "--trusted-proxy") {
      std::string text = value();
      auto address = CanonicalAddress(text);
      if (!address)
        throw InvalidOperation("--trusted-proxy takes an IP address, not \"" + text + "\".");
      // This option adds up when repeated, while for the others that take a value the last one
      // wins.
      config.trusted_proxies.push_back(*address);
    } else {
      throw InvalidOperation("Unknown option \"" + a + "\".");
    }
  }
  // The environment is asked for a folder only when --data-dir was not given. XDG_DATA_HOME comes
  // before HOME; with only HOME set to /home/u the result is /home/u/.local/share/engram-server.
  if (config.data_dir.empty()) {
    std::string xdg = env("XDG_DATA_HOME");
    std::string home = env("HOME");
    if (!IsBlank(xdg))
      config.data_dir = std::filesystem::path(xdg) / "engram-server";
    else if (!IsBlank(home))
      config.data_dir = std::filesystem::path(home) / ".local" / "share" / "engram-server";
    else
      throw InvalidOperation("No data folder: pass --data-dir DIR.");
  }
  config.ai_base_url = TrimSlashes(env("ENGRAM_SERVER_AI_BASE_URL"));
  config.ai_key = Trim(env("ENGRAM_SERVER_AI_KEY"));
  config.asr_url = Trim(env("ENGRAM_SERVER_ASR_URL"));
  config.asr_key = Trim(env("ENGRAM_SERVER_ASR_KEY"));
  config.resend_key = Trim(env("RESEND_API_KEY"));
  config.mail_from = Trim(env("ENGRAM_SERVER_MAIL_FROM"));
  config.mail_base_url = TrimSlashes(env("ENGRAM_SERVER_MAIL_BASE_URL"));
  config.public_url = Trim(env("ENGRAM_SERVER_PUBLIC_URL"));
  for (const std::string& piece : Split(env("ENGRAM_SERVER_ALLOWED_ORIGINS"), ',')) {
    std::string origin = ToLowerInvariant(TrimSlashes(piece));
    // A trailing or doubled comma in the list leaves an empty piece, which is no error.
    if (origin.empty()) continue;
    if (origin.rfind("http://", 0) != 0 && origin.rfind("https://", 0) != 0)
      throw InvalidOperation(
          "ENGRAM_SERVER_ALLOWED_ORIGINS takes web origins such as https://example.org, not \"" +
          origin + "\".");
    config.allowed_origins.push_back(origin);
  }
  // Unset means open. Any other word throws, so that a typo such as "close" cannot leave
  // registration open unnoticed.
  std::string registration = ToLowerInvariant(Trim(env("ENGRAM_SERVER_REGISTRATION")));
  if (registration.empty() || registration == "open")
    config.registration_open = true;
  else if (registration == "closed")
    config.registration_open = false;
  else
    throw InvalidOperation("ENGRAM_SERVER_REGISTRATION must be \"open\" or \"closed\", not \"" +
                           registration + "\".");
  struct Limit {
    const char* name;
    // A reference to the field in config, so that the loop below can set it even though the table
    // is const.
    std::int64_t& value;
    long long min;
    long long max;
  };
  // The body memory holds at least one body of the largest kind (a 64 MiB sync).
  const Limit limits[] = {
      {"ENGRAM_SERVER_SYNC_QUOTA_MB", config.sync_quota_mb, 1, 1LL << 30},
      // An entry always fits a reply page (32 MiB) and a request (64 MiB) beside the files.
      {"ENGRAM_SERVER_SYNC_ENTRY_KB", config.sync_entry_kb, 1, 16384},
      {"ENGRAM_SERVER_AI_REQUESTS_PER_MINUTE", config.ai_requests_per_minute, 1, 1'000'000},
      {"ENGRAM_SERVER_CONNECTIONS_PER_ADDRESS", config.connections_per_address, 1, 1'000'000},
      {"ENGRAM_SERVER_BODY_MEMORY_MB", config.body_memory_mb, 64, 1LL << 20},
  };
  // The upper bounds also keep the later conversion to bytes in range: the largest quota, 2^30
  // MiB, times 2^20 is 2^50, well within 64 bits.
  for (const Limit& limit : limits) {
    if (std::string text = Trim(env(limit.name)); !text.empty())
      limit.value = ParseNumber(text, limit.name, limit.min, limit.max);
  }
  if (!config.ai_base_url.empty() && config.ai_base_url.rfind("http://", 0) != 0 &&
      config.ai_base_url.rfind("https://", 0) != 0)
    throw InvalidOperation("ENGRAM_SERVER_AI_BASE_URL must start with http:// or https://.");
  if (!config.asr_url.empty() && !StartsWithIgnoreCase(config.asr_url, "ws://") &&
      !StartsWithIgnoreCase(config.asr_url, "wss://"))
    throw InvalidOperation("ENGRAM_SERVER_ASR_URL must start with ws:// or wss://.");
  return config;
}

}  // namespace engram::server
