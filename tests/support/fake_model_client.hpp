#pragma once
// A scripted stand-in for the provider clients: records every request the magic operations make
// and answers with the next scripted answer (or error), or through `respond` once the script is
// used up.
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
  std::optional<std::vector<Json>> tools;
  std::optional<std::string> system_prompt;
  std::optional<Json> tool_choice;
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
    answer(text_answer(std::move(text), {{"call_1", std::move(name), std::move(input)}}));
  }
  std::vector<ModelRequest> requests() {
    std::lock_guard l(mutex_);
    return requests_;
  }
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
    Client(FakeModel* owner, llm::LLMProvider p, std::string key) : owner_(owner), provider_(p), key_(std::move(key)) {}
    Task<Result<llm::LLMResponse>> send_message(std::vector<Json> messages, std::optional<std::vector<Json>> tools,
                                                std::optional<std::string> system, std::optional<Json> choice,
                                                llm::CancelReceiver, llm::RequestOverrides overrides) override {
      std::lock_guard l(owner_->mutex_);
      owner_->requests_.push_back({provider_, key_, std::move(overrides), std::move(messages), std::move(tools),
                                   std::move(system), std::move(choice)});
      if (owner_->script_.empty()) {
        if (owner_->respond) co_return owner_->respond(owner_->requests_.back());
        co_return fail("no scripted answer");
      }
      auto next = std::move(owner_->script_.front());
      owner_->script_.pop_front();
      co_return next;
    }
    std::vector<Json> convert_tools(const std::vector<llm::ToolSpec>&) const override { return {}; }
    std::vector<Json> build_assistant_content(const std::string&, const std::vector<llm::ToolCall>&) const override {
      return {};
    }
    llm::LLMModel model() const override { return {provider_, 0}; }
    llm::LLMProvider provider() const override { return provider_; }

   private:
    FakeModel* owner_;
    llm::LLMProvider provider_;
    std::string key_;
  };

  std::mutex mutex_;
  std::deque<Result<llm::LLMResponse>> script_;
  std::vector<ModelRequest> requests_;
};

}  // namespace quillora::testing
