#include "ai_proxy.h"

#include <cstdio>

#include "util/json.h"

namespace engram::server {

namespace {

// One pass over a request body that builds nothing: whether it is one JSON object, and whether
// a member "stream" of that object asks for anything but false or null. Keys are compared as
// the parser decodes them, so "str\u0065am" is the same key; every such member counts. Nesting
// past kMaxJsonDepth ends the pass as a failure.
class StreamProbe : public nlohmann::json_sax<Json> {
 public:
  bool is_object = false;
  bool streams = false;

  bool null() override { return Value(false); }
  bool boolean(bool v) override { return Value(v); }
  bool number_integer(number_integer_t) override { return Value(true); }
  bool number_unsigned(number_unsigned_t) override { return Value(true); }
  bool number_float(number_float_t, const string_t&) override { return Value(true); }
  bool string(string_t&) override { return Value(true); }
  bool binary(binary_t&) override { return Value(true); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) is_object = true;
    Value(true);
    return ++depth_ <= kMaxJsonDepth;
  }
  bool key(string_t& k) override {
    stream_key_ = depth_ == 1 && k == "stream";
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    Value(true);
    return ++depth_ <= kMaxJsonDepth;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A value that would turn streaming on, when it is the value of a top-level "stream".
  bool Value(bool turns_on) {
    if (stream_key_ && turns_on) streams = true;
    stream_key_ = false;
    return true;
  }
  int depth_ = 0;
  bool stream_key_ = false;
};

}  // namespace

AiProxy::AiProxy(std::string base_url, std::string key, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), key_(std::move(key)), timeout_(timeout), client_(timeout) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

HttpReply AiProxy::Forward(const std::string& suffix, const std::string& body) const {
  if (!Configured()) return JsonError(503, "This server has no AI service.");
  StreamProbe probe;
  if (!Json::sax_parse(body, &probe) || !probe.is_object)
    return JsonError(400, "The request body must be a JSON object.");
  if (probe.streams)
    return JsonError(400, "Streamed replies are not offered: send the request without \"stream\".");

  HttpClientRequest request;
  request.method = "POST";
  request.url = base_url_ + suffix;
  request.headers.emplace_back("Content-Type", "application/json");
  if (!key_.empty()) request.headers.emplace_back("Authorization", "Bearer " + key_);
  request.body = body;
  request.timeout = timeout_;
  try {
    HttpClientResponse response = client_.Send(request, stopping_.Token());
    HttpReply reply;
    reply.status = response.status;
    reply.body = std::move(response.body);
    std::string type = response.Header("Content-Type");
    if (!type.empty()) reply.content_type = type;
    return reply;
  } catch (const OperationCancelled&) {
    return JsonError(502, "The AI service did not answer: the server is stopping.");
  } catch (const HttpError& e) {
    std::fprintf(stderr, "engram-server: AI service request failed: %s\n", e.what());
    return JsonError(502, e.TimedOut() ? "The AI service did not answer in time."
                                       : "The AI service could not be reached.");
  }
}

}  // namespace engram::server
