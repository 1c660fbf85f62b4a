/*
 * Gives the code under test a set of callbacks, for keys and for clients, that lead back to one
 * shared object. A test queues its answers, hands services() to the operation and afterwards reads
 * requests(). All clients built this way write to the same request list and draw on the same
 * queue, so answers go out in the order of the calls, whichever provider is asked. The callbacks
 * and clients hold plain pointers to that object, so it must outlive them.
 */
#pragma once
// A scripted stand-in for the provider clients: records every request the magic operations make
// and answers with the next scripted answer (or error), or through `respond` once the script is
// used up.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "llm/client.hpp"
#include "magic/model_access.hpp"

namespace quillora::testing {

struct ModelRequest {
  llm::LLMProvider provider;
  std::string api_key;
  llm::RequestOverrides overrides;
  std::vector<Json> messages;
  std::vector<llm::ToolSpec> tools;
  std::optional<std::string> system_prompt;
  std::optional<std::string> forced_tool;
  std::optional<std::chrono::milliseconds> time_limit;
};

inline llm::LLMResponse text_answer(std::string text, std::vector<models::ToolCall> calls = {},
                                    std::optional<std::string> thoughts = std::nullopt) {
  llm::LLMResponse a;
  a.content = std::move(text);
  a.tool_calls = std::move(calls);
  a.thoughts = std::move(thoughts);
  return a;
}

class FakeModel {
 public:
  void answer(llm::LLMResponse a) {
    std::lock_guard l(mutex_);
    script_.push_back(std::move(a));
  }
  void answer_error(std::string text) {
    std::lock_guard l(mutex_);
    script_.push_back(fail(std::move(text)));
  }
  void answer_tool(std::string name, Json input, std::string text = "") {
    // The call id is fixed as "call_1", so two answers queued this way carry the same id.
    answer(text_answer(std::move(text), {{"call_1", std::move(name), std::move(input)}}));
  }
  std::vector<ModelRequest> requests() {
    std::lock_guard l(mutex_);
    return requests_;
  }
  // Runs while the mutex is held, so it must not call answer() or requests() on the same object: a
  // std::mutex cannot be locked twice by one thread.
  std::function<Result<llm::LLMResponse>(const ModelRequest&)> respond;
  // Providers whose key the fake key reader gives out ("key-<provider>").
  std::set<llm::LLMProvider> keys{llm::LLMProvider::Anthropic};

  magic::MagicServices services() {
    magic::MagicServices s;
    s.api_key = [this](llm::LLMProvider p) -> Result<std::string> {
      if (!keys.count(p))
        return fail(std::string(llm::provider_display_name(p)) +
                    " API key not configured. Please add your API key in Settings.");
      return "key-" + std::string(llm::provider_text(p));
    };
    s.make_client = [this](llm::LLMProvider p, std::string key) -> std::unique_ptr<llm::LLMClient> {
      return std::make_unique<Client>(this, p, std::move(key));
    };
    return s;
  }

 private:
  class Client : public llm::LLMClient {
   public:
    Client(FakeModel* owner, llm::LLMProvider p, std::string key)
        : llm::LLMClient({p, 0}), owner_(owner), key_(std::move(key)) {}
    Task<Outcome<llm::LLMResponse>> send_message(llm::LLMRequest r) override {
      std::lock_guard l(owner_->mutex_);
      // Recorded before the script is looked at, so a request that finds no answer still shows up
      // in requests().
      owner_->requests_.push_back({provider(), key_, std::move(r.overrides), std::move(r.messages), std::move(r.tools),
                                   std::move(r.system_prompt), std::move(r.forced_tool), r.time_limit});
      if (owner_->script_.empty()) {
        if (owner_->respond) co_return owner_->respond(owner_->requests_.back());
        co_return fail("no scripted answer");
      }
      auto next = std::move(owner_->script_.front());
      owner_->script_.pop_front();
      co_return next;
    }

   private:
    FakeModel* owner_;
    std::string key_;
  };

  std::mutex mutex_;
  std::deque<Result<llm::LLMResponse>> script_;
  std::vector<ModelRequest> requests_;
};

}  // namespace quillora::testing
