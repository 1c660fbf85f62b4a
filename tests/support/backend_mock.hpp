#pragma once
// A GraphQL backend on 127.0.0.1 for the test's life: QUILLORA_BACKEND_URL points at it, every POST
// is recorded, and `answer` decides the reply (status 200 with an empty envelope by default).
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <regex>

#include "runtime/json.hpp"
#include "support/environment.hpp"
#include "support/mock_server.hpp"
#include "support/secret_watch.hpp"

namespace quillora::testing {

struct RecordedRequest {
  std::string path;
  std::string body;
  std::string content_type;
  std::optional<std::string> authorization;
  Json json() const {
    auto j = parse_json(body);
    return j ? *j : Json(nullptr);
  }
};

struct Reply {
  int status = 200;
  std::string body = R"({"data":null})";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  // When set, the head goes out at once and the body only once this returns (a stalled body).
  std::function<void()> body_after;
};

// The secrets a sign-in exchange carries: the password, code and verifier sent, the token answered.
inline void watch_exchange_secrets(const std::string& request_body, const std::string& reply_body,
                                   const std::optional<std::string>& authorization) {
  if (auto j = parse_json(request_body); j && j->is_object()) {
    const Json& vars = (*j)["variables"];
    if (vars.is_object()) {
      for (const char* key : {"password"})
        if (vars.contains(key) && vars[key].is_string()) watch_secret(vars[key].get<std::string>());
      if (vars.contains("input") && vars["input"].is_object())
        for (const char* key : {"code", "codeVerifier"})
          if (vars["input"].contains(key) && vars["input"][key].is_string())
            watch_secret(vars["input"][key].get<std::string>());
    }
  }
  // The token as far as the answer holds it, also in an answer that breaks inside it.
  static const std::regex jwt(R"re("jwt"\s*:\s*"([^"\\]*))re");
  for (std::sregex_iterator it(reply_body.begin(), reply_body.end(), jwt), end; it != end; ++it)
    watch_secret((*it)[1].str());
  if (authorization && authorization->starts_with("Bearer ")) watch_secret(authorization->substr(7));
}

class BackendMock {
 public:
  BackendMock() {
    server_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::lock_guard l(mutex_);
        RecordedRequest r{req.path, req.body, req.get_header_value("Content-Type"), std::nullopt};
        if (req.has_header("Authorization")) r.authorization = req.get_header_value("Authorization");
        requests_.push_back(std::move(r));
        reply = answer ? answer(requests_.back()) : Reply{};
      }
      {
        std::lock_guard l(mutex_);
        const RecordedRequest& r = requests_.back();
        watch_exchange_secrets(r.body, reply.body, r.authorization);
      }
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      res.status = reply.status;
      if (reply.body_after) {
        auto body = std::make_shared<std::string>(reply.body);
        auto after = reply.body_after;
        res.set_chunked_content_provider(reply.content_type, [body, after](size_t, httplib::DataSink& sink) {
          after();
          sink.write(body->data(), body->size());
          sink.done();
          return true;
        });
        return;
      }
      res.set_content(reply.body, reply.content_type.c_str());
    });
    url_ = server_.start() + "/graphql";
    if (const char* old = std::getenv("QUILLORA_BACKEND_URL")) saved_ = old;
    set_env("QUILLORA_BACKEND_URL", url_);
  }
  ~BackendMock() {
    server_.stop();
    if (saved_) set_env("QUILLORA_BACKEND_URL", *saved_);
    else unset_env("QUILLORA_BACKEND_URL");
  }
  // Replies with this status and body to every request.
  void reply(int status, std::string body) {
    std::lock_guard l(mutex_);
    answer = [status, body](const RecordedRequest&) { return Reply{status, body}; };
  }
  void set_answer(std::function<Reply(const RecordedRequest&)> f) {
    std::lock_guard l(mutex_);
    answer = std::move(f);
  }
  std::vector<RecordedRequest> requests() {
    std::lock_guard l(mutex_);
    return requests_;
  }
  const std::string& url() const { return url_; }

 private:
  std::function<Reply(const RecordedRequest&)> answer;
  MockServer server_;
  std::string url_;
  std::optional<std::string> saved_;
  std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

// An envelope around one sign-in payload.
inline std::string auth_envelope(const char* operation, const std::string& jwt, const Json& user) {
  Json j = {{"data", {{operation, {{"jwt", jwt}, {"user", user}}}}}};
  return dump_json(j);
}

}  // namespace quillora::testing
