// A stand-in for the computer-use sidecar, which does not ship with Engram. Started the way
// the app starts a sidecar: `kadrix_standin CONFIG.json`, in CONFIG's folder, with the
// sidecar's environment. CONFIG: {"port": N, "mode": M}. Every start appends a line to
// starts.log, writes its environment to standin.env and the descriptors it inherited beyond
// the standard three to fds.txt, all in the working directory.
//
// Modes:
//   ok      serves the sidecar's HTTP interface on 127.0.0.1:port (SO_REUSEPORT, so a test
//           may hold the port reserved with a bound socket that never listens):
//             GET  /health   200 {"ok":true}
//             POST /run      calls the AI relay ($OPENAI_BASE_URL/chat/completions with
//                            $OPENAI_API_KEY) and answers {"received", "relay_status",
//                            "relay_body", "authorization"}
//             POST /stop     200 {"stopped":true}
//             GET  /runs/ID  200 {"target": the request target}
//           It also starts a child (sleep) in its process group and writes its pid to
//           child.pid.
//   silent  listens and never accepts: every request waits for ever.
//   die     exits at once with status 3.
//   orphan  starts a child (sleep) with Engram's ChildProcess, writes its pid to child.pid
//           and exits without stopping it: the child must die with us.

#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/child_process.h"
#include "util/http_client.h"
#include "util/json.h"

extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void WriteFile(const std::string& name, const std::string& text, bool append = false) {
  std::ofstream out(name, append ? std::ios::app : std::ios::trunc);
  out << text;
}

// A child in our own process group, as a sidecar's helper programs would be.
void StartSleeperInGroup() {
  pid_t pid = 0;
  char sleep_name[] = "sleep";
  char seconds[] = "600";
  char* args[] = {sleep_name, seconds, nullptr};
  if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, args, environ) == 0) {
    WriteFile("child.pid", std::to_string(pid) + "\n");
  }
}

// A child started the way Engram starts the sidecar.
std::unique_ptr<engram::ChildProcess> StartManagedSleeper() {
  engram::ChildProcessOptions options;
  options.program = "sleep";
  options.args = {"600"};
  auto child = engram::ChildProcess::Start(options);
  WriteFile("child.pid", std::to_string(child->Pid()) + "\n");
  return child;
}

http::response<http::string_body> Answer(const http::request<http::string_body>& req) {
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/json");
  std::string target(req.target());
  engram::Json body = engram::Json::object();
  if (req.method() == http::verb::get && target == "/health") {
    body["ok"] = true;
  } else if (req.method() == http::verb::post && target == "/run") {
    auto received = engram::TryParseJson(req.body());
    engram::Json ask = engram::Json::object();
    ask["model"] =
        received && received->contains("model") ? (*received)["model"] : engram::Json("m");
    ask["messages"] = engram::Json::array({{{"role", "user"}, {"content", "from the sidecar"}}});
    engram::HttpClientRequest out;
    out.method = "POST";
    out.url = Env("OPENAI_BASE_URL") + "/chat/completions";
    out.headers = {{"Authorization", "Bearer " + Env("OPENAI_API_KEY")},
                   {"Content-Type", "application/json"}};
    out.body = engram::DumpJson(ask);
    out.timeout = std::chrono::seconds(30);
    body["received"] = received ? *received : engram::Json();
    body["authorization"] = std::string(req[http::field::authorization]);
    try {
      auto reply = engram::HttpClient().Send(out);
      body["relay_status"] = reply.status;
      body["relay_body"] = reply.body;
    } catch (const std::exception& e) {
      body["relay_status"] = 0;
      body["relay_body"] = e.what();
    }
  } else if (req.method() == http::verb::post && target == "/stop") {
    body["stopped"] = true;
  } else if (req.method() == http::verb::get && target.rfind("/runs/", 0) == 0) {
    body["target"] = target;
  } else {
    res.result(http::status::not_found);
    body["error"] = "not found";
  }
  res.body() = engram::DumpJson(body);
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

void Serve(tcp::socket socket) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  boost::system::error_code ec;
  http::read(socket, buffer, req, ec);
  if (ec) return;
  auto res = Answer(req);
  http::write(socket, res, ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

tcp::acceptor Listen(asio::io_context& io, int port) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  tcp::acceptor acceptor(io);
  acceptor.open(ep.protocol());
  int one = 1;
  ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  return acceptor;
}

}  // namespace

int main(int argc, char** argv) {
  // Descriptors it was started with beyond the standard three: none may come from Engram.
  std::string inherited;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (fd > 2 && target.rfind("/proc/", 0) != 0)
      inherited += std::to_string(fd) + " -> " + target + "\n";
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: kadrix_standin CONFIG.json\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  auto config = engram::TryParseJson(text.str());
  if (!config || !config->is_object()) return 2;
  const int port = config->value("port", 0);
  const std::string mode = config->value("mode", std::string("ok"));

  WriteFile("starts.log", std::to_string(::getpid()) + "\n", true);
  std::string env;
  for (char** e = environ; e && *e; ++e) env += std::string(*e) + "\n";
  WriteFile("standin.env", env);
  WriteFile("fds.txt", inherited);

  if (mode == "die") return 3;
  if (mode == "orphan") {
    auto child = StartManagedSleeper();
    std::fflush(nullptr);
    ::_exit(0);  // no destructor: the child is left to the kernel's parent-death signal
  }
  asio::io_context io;
  tcp::acceptor acceptor = Listen(io, port);
  if (mode == "silent") {
    for (;;) ::pause();
  }
  StartSleeperInGroup();
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread(Serve, std::move(socket)).detach();
  }
}
