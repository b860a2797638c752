#include "fake_stt_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <ctime>

namespace engram::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// A self-signed certificate for "localhost" and 127.0.0.1, as PEM texts.
std::pair<std::string, std::string> MakeCertificate(const std::string& cert_name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cert_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::string san = "DNS:" + cert_name + (cert_name == "localhost" ? ",IP:127.0.0.1" : "");
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  auto to_pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
  };
  std::string cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  std::string key_pem = to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return {cert_pem, key_pem};
}

json Header(const std::string& event, const std::string& task_id) {
  return json{{"header", json{{"event", event}, {"task_id", task_id}}}, {"payload", json::object()}};
}

std::string Result(const std::string& task_id, int index, const std::string& text, bool end) {
  json m = Header("result-generated", task_id);
  m["payload"] = json{{"output", json{{"sentence", json{{"sentence_id", index}, {"text", text}, {"sentence_end", end}}}}}};
  return m.dump();
}

std::string Failed(const std::string& task_id, const std::string& code, const std::string& message) {
  json m = Header("task-failed", task_id);
  m["header"]["error_code"] = code;
  m["header"]["error_message"] = message;
  return m.dump();
}

}  // namespace

struct FakeSttServer::Impl {
  bool tls = false;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> ssl_ctx;
  std::string ca_file;
  int port = 0;
  std::thread accept_thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<SttScript> queue;
  SttScript default_script;
  std::vector<SttTask> tasks;
  std::map<std::size_t, int> open_fds;  // task index -> socket
  std::vector<std::thread> threads;
  bool stopping = false;

  void Update(std::size_t i, const std::function<void(SttTask&)>& f) {
    {
      std::lock_guard lock(mutex);
      f(tasks[i]);
    }
    changed.notify_all();
  }

  void AcceptLoop() {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (ec) continue;
      std::size_t index = tasks.size();
      tasks.emplace_back();
      SttScript script = default_script;
      if (!queue.empty()) {
        script = std::move(queue.front());
        queue.pop_front();
      }
      open_fds[index] = socket.native_handle();
      threads.emplace_back([this, index, script, s = std::move(socket)]() mutable {
        try {
          if (tls) {
            websocket::stream<ssl::stream<tcp::socket>> ws(std::move(s), *ssl_ctx);
            ws.next_layer().handshake(ssl::stream_base::server);
            Serve(ws, ws.next_layer(), index, script);
          } else {
            websocket::stream<tcp::socket> ws(std::move(s));
            Serve(ws, ws.next_layer(), index, script);
          }
        } catch (const std::exception&) {
        }
        {
          std::lock_guard l(mutex);
          open_fds.erase(index);
        }
        timespec cpu{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        Update(index, [&](SttTask& t) {
          t.ended = true;
          t.server_cpu_seconds = static_cast<double>(cpu.tv_sec) + cpu.tv_nsec / 1e9;
        });
      });
      changed.notify_all();
    }
  }

  template <typename Ws>
  void Send(Ws& ws, const std::string& text, const SttScript& script) {
    ws.text(true);
    if (script.frame_size == 0 || text.size() <= script.frame_size) {
      ws.write(asio::buffer(text));
      return;
    }
    for (std::size_t at = 0; at < text.size(); at += script.frame_size) {
      std::size_t n = std::min(script.frame_size, text.size() - at);
      ws.write_some(at + n == text.size(), asio::buffer(text.data() + at, n));
    }
  }

  void Drop(std::size_t index) {
    std::lock_guard lock(mutex);
    auto it = open_fds.find(index);
    if (it != open_fds.end()) ::shutdown(it->second, SHUT_RDWR);
  }

  template <typename Ws, typename Next>
  void Serve(Ws& ws, Next& next, std::size_t index, const SttScript& script) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(next, buffer, req);
    Update(index, [&](SttTask& t) {
      t.target = std::string(req.target());
      for (const auto& field : req) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        t.headers[name] = std::string(field.value());
      }
    });
    if (script.refuse_status != 0) {
      http::response<http::string_body> res{static_cast<http::status>(script.refuse_status), 11};
      res.set(http::field::content_type, "application/json");
      res.body() = script.refuse_body;
      res.keep_alive(false);
      res.prepare_payload();
      http::write(next, res);
      return;
    }
    ws.accept(req);

    std::string task_id, format, sentence;
    int sentence_index = 1;
    bool started = false;
    auto send_final = [&] {
      bool blank = sentence.find_first_not_of(" \t\r\n") == std::string::npos;
      if (!blank) Send(ws, Result(task_id, sentence_index++, sentence, true), script);
      sentence.clear();
    };
    for (;;) {
      beast::flat_buffer in;
      boost::system::error_code ec;
      ws.read(in, ec);
      if (ec == websocket::error::closed) {
        Update(index, [](SttTask& t) { t.closed_by_client = true; });
        return;
      }
      if (ec) return;
      std::string data = beast::buffers_to_string(in.data());
      if (ws.got_binary()) {
        std::size_t total = 0;
        Update(index, [&](SttTask& t) {
          t.audio += data;
          ++t.audio_messages;
          total = t.audio.size();
        });
        if (script.drop_after_audio_bytes > 0 && total >= script.drop_after_audio_bytes) {
          Drop(index);
          return;
        }
        if (!script.echo || !started) continue;
        std::string text = data.rfind("RIFF", 0) == 0 && data.size() >= 44 ? data.substr(44) : data;
        for (char c : text) {
          sentence += c;
          if (c == '.') send_final();
        }
        if (format == "pcm" && sentence.find_first_not_of(" \t\r\n") != std::string::npos)
          Send(ws, Result(task_id, sentence_index, sentence, false), script);
        continue;
      }
      json message = json::parse(data, nullptr, false);
      std::string action = message.is_object() ? message.value("/header/action"_json_pointer, std::string()) : "";
      if (action == "run-task") {
        task_id = message.value("/header/task_id"_json_pointer, std::string());
        format = message.value("/payload/parameters/format"_json_pointer, std::string());
        Update(index, [&](SttTask& t) { t.run_task = data; });
        if (script.drop_on_run_task) {
          Drop(index);
          return;
        }
        if (script.never_start) continue;
        if (script.start_delay.count() > 0) std::this_thread::sleep_for(script.start_delay);
        for (const auto& raw : script.before_start) Send(ws, raw, script);
        if (!script.fail_start_code.empty()) {
          Send(ws, Failed(task_id, script.fail_start_code, script.fail_start_message), script);
          continue;
        }
        Send(ws, Header("task-started", task_id).dump(), script);
        started = true;
      } else if (action == "finish-task") {
        Update(index, [&](SttTask& t) {
          t.finish_task = data;
          t.audio_bytes_at_finish = t.audio.size();
        });
        if (script.silent_on_finish) continue;
        if (script.finish_delay.count() > 0) std::this_thread::sleep_for(script.finish_delay);
        for (const auto& raw : script.results_on_finish) Send(ws, raw, script);
        if (script.echo) send_final();
        if (!script.fail_on_finish_code.empty())
          Send(ws, Failed(task_id, script.fail_on_finish_code, script.fail_on_finish_message), script);
        else
          Send(ws, Header("task-finished", task_id).dump(), script);
      }
    }
  }
};

FakeSttServer::FakeSttServer(bool tls, const std::string& cert_name) : impl_(std::make_shared<Impl>()) {
  auto& impl = *impl_;
  impl.tls = tls;
  if (tls) {
    auto [cert, key] = MakeCertificate(cert_name);
    impl.ssl_ctx.emplace(ssl::context::tls_server);
    impl.ssl_ctx->use_certificate_chain(asio::buffer(cert));
    impl.ssl_ctx->use_private_key(asio::buffer(key), ssl::context::pem);
    char path[] = "/tmp/fake-stt-ca-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("cannot write the test CA file");
    if (::write(fd, cert.data(), cert.size()) != static_cast<ssize_t>(cert.size())) {
      ::close(fd);
      throw std::runtime_error("cannot write the test CA file");
    }
    ::close(fd);
    impl.ca_file = path;
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl.acceptor.open(endpoint.protocol());
  impl.acceptor.set_option(asio::socket_base::reuse_address(true));
  impl.acceptor.bind(endpoint);
  impl.acceptor.listen();
  impl.port = impl.acceptor.local_endpoint().port();
  impl.accept_thread = std::thread([&impl] { impl.AcceptLoop(); });
}

FakeSttServer::~FakeSttServer() {
  auto& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    impl.stopping = true;
    for (auto& [i, fd] : impl.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(impl.acceptor.native_handle(), SHUT_RDWR);
  // A connection to ourselves wakes a blocked accept where shutdown does not.
  try {
    tcp::socket poke(impl.io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(impl.port)));
  } catch (...) {
  }
  if (impl.accept_thread.joinable()) impl.accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl.mutex);
    for (auto& [i, fd] : impl.open_fds) ::shutdown(fd, SHUT_RDWR);
    threads = std::move(impl.threads);
  }
  for (auto& t : threads) t.join();
  if (!impl.ca_file.empty()) ::unlink(impl.ca_file.c_str());
}

std::string FakeSttServer::Url() const {
  return impl_->tls ? "wss://localhost:" + std::to_string(impl_->port) + kPath
                    : "ws://127.0.0.1:" + std::to_string(impl_->port) + kPath;
}
int FakeSttServer::Port() const { return impl_->port; }
std::string FakeSttServer::HttpBase() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::string FakeSttServer::CaFile() const { return impl_->ca_file; }

void FakeSttServer::Enqueue(SttScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(script));
}

void FakeSttServer::SetDefault(SttScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->default_script = std::move(script);
}

std::vector<SttTask> FakeSttServer::Tasks() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tasks;
}

std::size_t FakeSttServer::TaskCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tasks.size();
}

bool FakeSttServer::WaitForTasks(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->tasks.size() >= n; });
}

bool FakeSttServer::WaitForEnded(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    std::size_t ended = 0;
    for (const auto& t : impl_->tasks) ended += t.ended ? 1 : 0;
    return ended >= n;
  });
}

bool FakeSttServer::WaitForAudio(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    std::size_t total = 0;
    for (const auto& t : impl_->tasks) total += t.audio.size();
    return total >= n;
  });
}

void FakeSttServer::DropAll() {
  std::lock_guard lock(impl_->mutex);
  for (auto& [i, fd] : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace engram::testing
