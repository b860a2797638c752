/*
 * Plays a streaming speech-to-text service over WebSocket, plain or TLS, with its behaviour taken
 * from scripts. An accept thread gives each connection a task index, a script and a thread with
 * its own I/O context. That thread reads the HTTP request, refuses it or upgrades it, and then
 * runs a Session that records the audio and queues its answers. Audio bytes are treated as text,
 * so a test can send words and get them back as recognised sentences. Tasks, scripts and open
 * descriptors are shared under one mutex, and a condition variable wakes the waiting test methods.
 */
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
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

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
  // Version numbers start at zero, so 2 means X.509 v3, the version that allows the extensions
  // added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago, which tolerates small clock differences, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cert_name.c_str()), -1, -1, 0);
  // The issuer equals the subject and the certificate's own key signs it, which makes it
  // self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // Only "localhost" gets the IP entry. Any other name lets a test check that a client connecting
  // to localhost rejects a certificate made out to someone else.
  std::string san = "DNS:" + cert_name + (cert_name == "localhost" ? ",IP:127.0.0.1" : "");
  // CA:TRUE lets the same certificate act as the trust anchor when a client loads it as its CA
  // file.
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
    // The data belongs to the BIO, so it is copied before the BIO is freed.
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
  };
  std::string cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  std::string key_pem = to_pem(
      [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return {cert_pem, key_pem};
}

json Header(const std::string& event, const std::string& task_id) {
  return json{{"header", json{{"event", event}, {"task_id", task_id}}},
              {"payload", json::object()}};
}

std::string Failed(const std::string& task_id, const std::string& code,
                   const std::string& message) {
  json m = Header("task-failed", task_id);
  m["header"]["error_code"] = code;
  m["header"]["error_message"] = message;
  return m.dump();
}

using Clock = std::chrono::steady_clock;

}  // namespace

// State shared by the accept thread, the connection threads and the test. The mutex guards the
// scripts, tasks, open_fds, threads and both flags; the TLS settings and the port are set before
// the accept thread starts and do not change afterwards.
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
  bool down = false;

  // Changes one task under the lock and wakes the waiters. Tasks are addressed by index because
  // the vector may move its elements when it grows. The callback must not lock the mutex again.
  void Update(std::size_t i, const std::function<void(SttTask&)>& f) {
    {
      std::lock_guard lock(mutex);
      f(tasks[i]);
    }
    changed.notify_all();
  }

  void AcceptLoop() {
    for (;;) {
      // Each connection runs on an I/O context of its own, on its own thread.
      auto context = std::make_shared<asio::io_context>();
      boost::system::error_code ec;
      tcp::socket socket = acceptor.accept(*context, ec);
      // Held to the end of the round, so that a connection is registered completely before its
      // thread can update the task or erase the descriptor. The destructor sets stopping under the
      // same mutex, so no thread is added after that.
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (ec) continue;
      // The index is the arrival order. Refused connections get a task too.
      std::size_t index = tasks.size();
      tasks.emplace_back();
      SttScript script = default_script;
      // While down, queued scripts are left in place for the connections that come afterwards.
      if (down) {
        script = SttScript{};
        script.refuse_status = 503;
        script.refuse_body = R"({"error":"speech-to-text is down"})";
      } else if (!queue.empty()) {
        script = std::move(queue.front());
        queue.pop_front();
      }
      // Read before the socket is moved into the thread; the descriptor number stays the same
      // across the move.
      open_fds[index] = socket.native_handle();
      // The shared context travels with the socket, which depends on it for as long as it exists.
      threads.emplace_back([this, index, script, context, s = std::move(socket)]() mutable {
        // A failed handshake or a connection cut during the upgrade throws. It ends this
        // connection only, and the task is still marked as ended below.
        try {
          if (tls) {
            websocket::stream<ssl::stream<tcp::socket>> ws(std::move(s), *ssl_ctx);
            ws.next_layer().handshake(ssl::stream_base::server);
            Serve(ws, ws.next_layer(), *context, index, script);
          } else {
            websocket::stream<tcp::socket> ws(std::move(s));
            Serve(ws, ws.next_layer(), *context, index, script);
          }
        } catch (const std::exception&) {
        }
        {
          std::lock_guard l(mutex);
          open_fds.erase(index);
        }
        // The clock counts this thread alone, and the thread serves one connection, so the value
        // is the double's own cost for the task. For example, 0 s and 250000000 ns give 0.25.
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

  // Shuts down without closing: the connection's blocked or pending calls fail, while the socket
  // object keeps owning the descriptor. No WebSocket close frame goes out, so the client sees an
  // abrupt end.
  void Drop(std::size_t index) {
    std::lock_guard lock(mutex);
    auto it = open_fds.find(index);
    if (it != open_fds.end()) ::shutdown(it->second, SHUT_RDWR);
  }

  // One task on one connection, after the upgrade: reads run all the time; what the double
  // answers waits in an outbox until it is due and goes out one message at a time.
  template <typename Ws>
  struct Session : std::enable_shared_from_this<Session<Ws>> {
    // Both references point to objects that outlive the session, since Serve stays in
    // context.run() until no handler is left.
    Impl& impl;
    Ws& ws;
    std::size_t index;
    SttScript script;
    asio::steady_timer timer;
    beast::flat_buffer in;
    struct Out {
      Clock::time_point due;
      std::string text;
    };
    // A deque, because a write in progress refers to the front text, and adding at the back does
    // not move existing elements.
    std::deque<Out> outbox;
    Clock::time_point last_due{};
    // The stream allows one write at a time; this flag makes Pump wait for the current one.
    bool writing = false;
    bool done = false;

    std::string task_id, format;
    int rate = 16000;
    bool started = false;
    bool finished = false;
    std::size_t audio_position = 0;  // PCM bytes of this task heard so far
    std::string sentence;
    // Byte offset in the audio, like audio_position, of the sentence's first character that is not
    // blank.
    std::size_t sentence_begin = 0;
    int sentence_index = 1;
    std::optional<std::string> held_final;  // reorder_finals: waits for the next sentence's

    Session(Impl& i, Ws& w, asio::io_context& context, std::size_t n, SttScript s)
        : impl(i), ws(w), index(n), script(std::move(s)), timer(context) {}

    // Counts two bytes per sample. At a rate of 16000 a second is 32000 bytes, so 100 bytes are 3
    // ms rounded down and 4 ms rounded up. A rate that is not positive counts as 16000.
    std::int64_t Millis(std::size_t bytes, bool round_up) const {
      const std::int64_t per_second = 2 * static_cast<std::int64_t>(rate > 0 ? rate : 16000);
      const auto scaled = static_cast<std::int64_t>(bytes) * 1000;
      return round_up ? (scaled + per_second - 1) / per_second : scaled / per_second;
    }
    std::string Result(const std::string& text, bool end, std::size_t end_position) const {
      json m = Header("result-generated", task_id);
      json s = json{{"sentence_id", sentence_index}, {"text", text}, {"sentence_end", end}};
      // The start is rounded down and the end up, so the range covers the whole sentence. An
      // interim result has no end yet and says null.
      if (script.timing) {
        s["begin_time"] = Millis(sentence_begin, false);
        s["end_time"] = end ? json(Millis(end_position, true)) : json(nullptr);
      }
      m["payload"] = json{{"output", json{{"sentence", s}}}};
      return m.dump();
    }

    // A message is never due before the one queued ahead of it, so the order holds whatever the
    // delays: after one with 200 ms, another with 0 ms sent at once is due at the same moment as
    // the first.
    void Send(std::string text, std::chrono::milliseconds delay) {
      auto due = std::max(Clock::now() + delay, last_due);
      last_due = due;
      outbox.push_back({due, std::move(text)});
      Pump();
    }
    // Runs after each Send and after each completed write. If a write is under way it returns, as
    // the completion handler calls it again.
    void Pump() {
      if (done || writing || outbox.empty()) return;
      if (outbox.front().due > Clock::now()) {
        // Setting a new expiry cancels an earlier wait, whose handler then gets an error and does
        // nothing, so repeated calls do not pile up.
        timer.expires_at(outbox.front().due);
        timer.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
          if (!ec) self->Pump();
        });
        return;
      }
      writing = true;
      ws.text(true);
      WriteFrom(0);
    }
    // The front message from byte `at`, in frames of the script's size when it has one.
    void WriteFrom(std::size_t at) {
      const std::string& text = outbox.front().text;
      // With a frame size of 4, a text of 10 bytes goes out as 4, 4 and 2 bytes, and only the last
      // frame is marked final. A text that fits into one frame takes the plain path.
      const bool framed = script.frame_size > 0 && text.size() > script.frame_size;
      std::size_t n = framed ? std::min(script.frame_size, text.size() - at) : text.size();
      auto written = [self = this->shared_from_this(), at, n](const boost::system::error_code& ec,
                                                              std::size_t) {
        if (ec) return self->End();
        // The text must stay at the front until its last byte is written, so it is popped only
        // after this check.
        if (at + n < self->outbox.front().text.size()) return self->WriteFrom(at + n);
        self->writing = false;
        self->outbox.pop_front();
        self->Pump();
      };
      if (framed)
        ws.async_write_some(at + n == text.size(), asio::buffer(text.data() + at, n), written);
      else
        ws.async_write(asio::buffer(text), written);
    }
    // Cancelling the timer removes the pending wait, which would otherwise keep context.run() busy
    // until the next message was due.
    void End() {
      done = true;
      timer.cancel();
    }
    // The shutdown makes the outstanding read fail, so that the context runs out of work and the
    // thread can end.
    void DropConnection() {
      impl.Drop(index);
      End();
    }

    void Read() {
      ws.async_read(
          in, [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            // This error means that the closing handshake took place. A connection that merely
            // breaks gives another error and leaves closed_by_client unset.
            if (ec == websocket::error::closed) {
              self->impl.Update(self->index, [](SttTask& t) { t.closed_by_client = true; });
              return self->End();
            }
            if (ec || self->done) return self->End();
            // Copied out first, because the buffer is emptied for the next message.
            std::string data = beast::buffers_to_string(self->in.data());
            self->in.consume(self->in.size());
            if (self->ws.got_binary())
              self->OnAudio(data);
            else
              self->OnCommand(data);
            // The handlers above may have dropped the connection, and then no new read may start.
            if (!self->done) self->Read();
          });
    }

    // One finished sentence, as the script repeats and reorders finals.
    void SendFinalResult(std::string result, std::chrono::milliseconds delay) {
      // With reorder_finals, finals A and B go out as B, A; with repeat_finals as well, as B, B,
      // A, A. A third one is held again until a fourth arrives or the task finishes.
      if (script.reorder_finals && !held_final) {
        held_final = std::move(result);
        return;
      }
      for (int copy = 0; copy < (script.repeat_finals ? 2 : 1); ++copy) Send(result, delay);
      if (held_final) {
        auto earlier = std::move(*held_final);
        held_final.reset();
        for (int copy = 0; copy < (script.repeat_finals ? 2 : 1); ++copy) Send(earlier, delay);
      }
    }
    // Without this, the last of an odd number of reordered finals would never be sent.
    void FlushHeldFinal(std::chrono::milliseconds delay) {
      if (!held_final) return;
      Send(std::move(*held_final), delay);
      held_final.reset();
    }

    // Closes the text that is left at the end of the task without a final mark. If only blanks are
    // left, no result is sent and the index does not advance.
    void SendFinal(std::chrono::milliseconds delay) {
      bool blank = sentence.find_first_not_of(" \t\r\n") == std::string::npos;
      if (!blank) {
        SendFinalResult(Result(sentence, true, audio_position), delay);
        ++sentence_index;
      }
      FlushHeldFinal(delay);
      sentence.clear();
    }

    // The audio is recorded before the script is consulted, so a test sees the bytes that
    // triggered a drop or a failure. The limits compare the total so far, not the size of this
    // message.
    void OnAudio(const std::string& data) {
      std::size_t total = 0;
      impl.Update(index, [&](SttTask& t) {
        t.audio += data;
        ++t.audio_messages;
        total = t.audio.size();
      });
      if (script.drop_after_audio_bytes > 0 && total >= script.drop_after_audio_bytes)
        return DropConnection();
      if (script.fail_after_audio_bytes > 0 && total >= script.fail_after_audio_bytes) {
        // Cleared so that the failure is reported once. With started off, later audio is recorded
        // but not echoed, and finish-task gets no answer.
        script.fail_after_audio_bytes = 0;
        started = false;
        return Send(Failed(task_id, "InternalError", "the task failed mid-sentence"),
                    std::chrono::milliseconds(0));
      }
      if (!script.echo || !started || finished) return;
      // A message that begins with a WAV header loses those 44 bytes, so they count neither as
      // text nor as time.
      std::string text = data.rfind("RIFF", 0) == 0 && data.size() >= 44 ? data.substr(44) : data;
      for (char c : text) {
        ++audio_position;
        // Silence adds no text but has moved the position. After 320 zero bytes, "Hi." spans the
        // bytes 320 to 323, which at a rate of 16000 is 10 ms to 11 ms.
        if (c == '\0') continue;  // silence
        bool blank_so_far = sentence.find_first_not_of(" \t\r\n") == std::string::npos;
        if (blank_so_far && c != ' ' && c != '\t' && c != '\r' && c != '\n')
          sentence_begin = audio_position - 1;
        sentence += c;
        // Each mark ends a sentence by itself: "Hi?!" gives the finals "Hi?" and "!". A blank
        // after a mark becomes the start of the next sentence's text.
        if (c == '.' || c == '?' || c == '!') {
          SendFinalResult(Result(sentence, true, audio_position), script.result_delay);
          ++sentence_index;
          sentence.clear();
        }
      }
      // Interim results are sent for raw PCM only, at most one per audio message, with the whole
      // unfinished sentence so far.
      if (format == "pcm" && sentence.find_first_not_of(" \t\r\n") != std::string::npos)
        Send(Result(sentence, false, audio_position), script.result_delay);
    }

    void OnCommand(const std::string& data) {
      // Parsing does not throw here: text that is not JSON gives a value that is no object, so its
      // action is empty and it is ignored.
      json message = json::parse(data, nullptr, false);
      std::string action =
          message.is_object() ? message.value("/header/action"_json_pointer, std::string()) : "";
      if (action == "run-task") {
        task_id = message.value("/header/task_id"_json_pointer, std::string());
        format = message.value("/payload/parameters/format"_json_pointer, std::string());
        rate = message.value("/payload/parameters/sample_rate"_json_pointer, 16000);
        impl.Update(index, [&](SttTask& t) { t.run_task = data; });
        if (script.drop_on_run_task) return DropConnection();
        // The task stays unstarted: audio is still recorded, but it is not echoed and finish-task
        // goes unanswered.
        if (script.never_start) return;
        for (const auto& raw : script.before_start) Send(raw, script.start_delay);
        if (!script.fail_start_code.empty())
          return Send(Failed(task_id, script.fail_start_code, script.fail_start_message),
                      script.start_delay);
        Send(Header("task-started", task_id).dump(), script.start_delay);
        // Set at once, even if the message above is still waiting for its delay. Audio that
        // arrives early is echoed, and Send keeps those results behind task-started.
        started = true;
      } else if (action == "finish-task") {
        impl.Update(index, [&](SttTask& t) {
          t.finish_task = data;
          // Remembered so that a test can tell whether audio still arrived after finish-task.
          t.audio_bytes_at_finish = t.audio.size();
        });
        if (script.drop_on_finish) return DropConnection();
        if (script.silent_on_finish || !started) return;
        finished = true;
        // The larger delay applies: a finish_delay of 0 and a result_delay of 50 ms give 50 ms.
        auto delay = std::max(script.finish_delay, script.result_delay);
        // Scripted results go first, then what is left of the echo. The closing event is queued
        // last, so no result follows it.
        for (const auto& raw : script.results_on_finish) Send(raw, delay);
        if (script.echo) SendFinal(delay);
        if (!script.fail_on_finish_code.empty())
          Send(Failed(task_id, script.fail_on_finish_code, script.fail_on_finish_message), delay);
        else
          Send(Header("task-finished", task_id).dump(), delay);
      }
    }
  };

  // Reads the upgrade request from the stream below the WebSocket, so that its headers can be
  // recorded and the script can refuse it with a plain HTTP answer.
  template <typename Ws, typename Next>
  void Serve(Ws& ws, Next& next, asio::io_context& context, std::size_t index,
             const SttScript& script) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(next, buffer, req);
    Update(index, [&](SttTask& t) {
      t.target = std::string(req.target());
      for (const auto& field : req) {
        std::string name(field.name_string());
        // Names are stored in lower case, so a lookup does not depend on how the client spells
        // them. A repeated header keeps its last value.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        t.headers[name] = std::string(field.value());
      }
    });
    // Zero means that the upgrade is accepted.
    if (script.refuse_status != 0) {
      http::response<http::string_body> res{static_cast<http::status>(script.refuse_status), 11};
      res.set(http::field::content_type, "application/json");
      res.body() = script.refuse_body;
      res.keep_alive(false);
      res.prepare_payload();
      http::write(next, res);
      return;
    }
    // The request has already been taken off the stream, so it is passed in instead of being read
    // again.
    ws.accept(req);
    auto session = std::make_shared<Session<Ws>>(*this, ws, context, index, script);
    session->Read();
    // Blocks this thread until the session has no pending handler; only then may the stream and
    // the session go.
    context.run();
  }
};

// The certificate, the port and the listening socket must be ready before the accept thread starts
// on the last line, as it reads them without a lock.
FakeSttServer::FakeSttServer(bool tls, const std::string& cert_name, unsigned short port)
    : impl_(std::make_shared<Impl>()) {
  auto& impl = *impl_;
  impl.tls = tls;
  if (tls) {
    auto [cert, key] = MakeCertificate(cert_name);
    impl.ssl_ctx.emplace(ssl::context::tls_server);
    impl.ssl_ctx->use_certificate_chain(asio::buffer(cert));
    impl.ssl_ctx->use_private_key(asio::buffer(key), ssl::context::pem);
    // mkstemp replaces the X characters in this array, so path holds the real file name
    // afterwards.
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
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  impl.acceptor.open(endpoint.protocol());
  // Lets a test bind a fixed port again soon after an earlier server on it has gone.
  impl.acceptor.set_option(asio::socket_base::reuse_address(true));
  impl.acceptor.bind(endpoint);
  impl.acceptor.listen();
  // Port 0 lets the system choose, so the actual number is read back.
  impl.port = impl.acceptor.local_endpoint().port();
  impl.accept_thread = std::thread([&impl] { impl.AcceptLoop(); });
}

// First stopping is set and the open connections are cut, then the accept thread is woken and
// joined. Only after that is the list of connection threads final and can be joined.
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
    poke.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(impl.port)));
  } catch (...) {
  }
  if (impl.accept_thread.joinable()) impl.accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl.mutex);
    for (auto& [i, fd] : impl.open_fds) ::shutdown(fd, SHUT_RDWR);
    // Moved out so that the joins happen without the lock, which each ending thread needs to
    // record its end.
    threads = std::move(impl.threads);
  }
  for (auto& t : threads) t.join();
  if (!impl.ca_file.empty()) ::unlink(impl.ca_file.c_str());
}

// The TLS address uses the name because the certificate is checked against it.
std::string FakeSttServer::Url() const {
  return impl_->tls ? "wss://localhost:" + std::to_string(impl_->port) + kPath
                    : "ws://127.0.0.1:" + std::to_string(impl_->port) + kPath;
}
int FakeSttServer::Port() const { return impl_->port; }
std::string FakeSttServer::HttpBase() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}
std::string FakeSttServer::CaFile() const { return impl_->ca_file; }

// Each accepted connection takes one script from the queue, in order; when it is empty, the
// default applies.
void FakeSttServer::Enqueue(SttScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(script));
}

void FakeSttServer::ClearQueue() {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.clear();
}

void FakeSttServer::SetDefault(SttScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->default_script = std::move(script);
}

// Returns a copy, so the caller's view does not change while connections go on.
std::vector<SttTask> FakeSttServer::Tasks() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tasks;
}

std::size_t FakeSttServer::TaskCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tasks.size();
}

// Counts connections from the moment they are accepted, refused ones included. False means that
// the time ran out first.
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

// Adds up the audio of all tasks, so the bytes may be spread over several connections.
bool FakeSttServer::WaitForAudio(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    std::size_t total = 0;
    for (const auto& t : impl_->tasks) total += t.audio.size();
    return total >= n;
  });
}

// Cuts the connections that are open now; new ones are still accepted.
void FakeSttServer::DropAll() {
  std::lock_guard lock(impl_->mutex);
  for (auto& [i, fd] : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
}

// The server keeps listening while down, so new clients get a 503 instead of a refused connection.
// Flag and shutdown share one lock with the accept loop, so a connection is either registered
// already and cut here, or it sees the flag and is refused.
void FakeSttServer::SetDown(bool down) {
  std::lock_guard lock(impl_->mutex);
  impl_->down = down;
  if (down)
    for (auto& [i, fd] : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
}

bool FakeSttServer::Down() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->down;
}

}  // namespace engram::testing
