#pragma once
// The loopback peer of every test that talks to a model provider: the Anthropic Messages, Gemini
// generateContent and OpenAI Chat Completions endpoints on one port of 127.0.0.1. It checks each
// request the way the public APIs do (the key where the provider wants it, each provider's own
// tool form, the tool choice, the temperature rules of the reasoning models, tool results that
// answer the calls before them) and refuses what they refuse, with the provider's own error body
// and status. It counts and keeps every request, answers from a script, then from a responder,
// then with the default answer (a call of the forced tool, else the text "Hello"), and can hold an
// answer back before its head or in the middle of its body.
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "llm/provider.hpp"
#include "runtime/json.hpp"
#include "support/mock_server.hpp"

namespace quillora::testing {

// One canned successful answer per provider, as each API writes it: the text "Hello" and one call
// of the tool "search" with {"q": "x"}.
const char* canned_provider_answer(llm::LLMProvider p);

class ModelMock {
 public:
  struct Request {
    llm::LLMProvider provider = llm::LLMProvider::Anthropic;
    size_t number = 0;       // 1 for the first request the mock received
    std::string path;        // e.g. "/v1beta/models/gemini-2.5-flash:generateContent"
    std::string target;      // the path with its query, as sent
    std::string model;       // the body's "model"; for Gemini the one in the path
    std::string key;         // the API key where the provider takes it ("" when absent)
    std::string key_param;   // the "key" query parameter ("" when none)
    httplib::Headers headers;
    std::string body;
    Json json;                           // the body parsed; null when it is no JSON
    std::optional<std::string> refusal;  // what the public API would have answered it with
    std::string header(const std::string& name) const;
    // The forced tool (Anthropic "tool_choice", OpenAI "tool_choice.function"), or for Gemini the
    // only declared function; "" when none.
    std::string forced_tool() const;
  };
  struct Reply {
    int status = 200;
    std::string body;
  };
  using Responder = std::function<Reply(const Request&)>;
  enum class Hold { None, BeforeHead, InBody };

  // Points the three base-address settings at the mock while it lives; a mock for a child process
  // passes false and hands url() to the child's environment.
  explicit ModelMock(bool set_environment = true);
  ~ModelMock();
  ModelMock(const ModelMock&) = delete;
  ModelMock& operator=(const ModelMock&) = delete;

  const std::string& url() const { return url_; }

  // The next answers, in order (each used once).
  void answer(std::string body, int status = 200);
  // Every answer once the script is used up.
  void always(int status, std::string body);
  void respond_with(Responder responder);
  // The input of the default answer's call of a forced tool (default: an empty object).
  void forced_input(std::function<Json(const std::string& tool)> input);

  // Keeps the following answers back (before their head, or after half of their body) until
  // release() or the mock's end.
  void hold(Hold where = Hold::BeforeHead);
  void release();
  bool released();
  bool body_finished();  // the second half of a held body went out

  // Waits, bounded, until the mock has received `n` requests, or sits inside a held body.
  bool wait_requests(size_t n);
  bool wait_in_body();

  std::vector<Request> requests();
  std::vector<Json> bodies();
  size_t count();
  Request last();
  // Every refusal so far, "<provider>: <message>".
  std::vector<std::string> refusals();

  // The answer forms of each provider, as the APIs write them.
  static std::string text_answer(llm::LLMProvider p, const std::string& text);
  static std::string tool_answer(llm::LLMProvider p, const std::string& tool, const Json& input,
                                 const std::string& text = "");

 private:
  void handle(llm::LLMProvider provider, const httplib::Request& req, httplib::Response& res);
  Reply next_reply(const Request& r);
  void wait_released(std::unique_lock<std::mutex>& lock);

  MockServer server_;
  std::string url_;
  bool set_environment_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Request> requests_;
  std::deque<Reply> script_;
  std::optional<Reply> always_;
  Responder responder_;
  std::function<Json(const std::string&)> forced_input_;
  Hold hold_ = Hold::None;
  bool released_ = false;
  bool in_body_ = false;
  bool body_finished_ = false;
  bool closing_ = false;
};

}  // namespace quillora::testing
