#pragma once
// A scripted stand-in for the provider clients: records every request the magic operations make
// and answers with the next scripted answer (or error).
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "magic/model_access.hpp"

namespace quillora::testing {

struct RecordedRequest {
  llm::LLMProvider provider;
  std::string api_key;
  magic::RequestOverride request;
  std::vector<Json> messages;
  std::optional<std::vector<Json>> tools;
  std::optional<std::string> system_prompt;
  std::optional<Json> tool_choice;
};

class FakeModel {
 public:
  void answer(magic::ModelAnswer a) {
    std::lock_guard l(mutex_);
    script_.push_back(std::move(a));
  }
  void answer_error(std::string text) {
    std::lock_guard l(mutex_);
    script_.push_back(fail(std::move(text)));
  }
  void answer_tool(std::string name, Json input, std::string text = "") {
    magic::ModelAnswer a;
    a.text = std::move(text);
    a.tool_calls.push_back({"call_1", std::move(name), std::move(input)});
    answer(std::move(a));
  }
  std::vector<RecordedRequest> requests() {
    std::lock_guard l(mutex_);
    return requests_;
  }
  // Answers every request once the script is used up (when set).
  std::function<Result<magic::ModelAnswer>(const RecordedRequest&)> respond;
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
    s.make_client = [this](llm::LLMProvider p, std::string key, magic::RequestOverride r) {
      return std::make_unique<Client>(this, p, std::move(key), std::move(r));
    };
    return s;
  }

 private:
  class Client : public magic::ModelClient {
   public:
    Client(FakeModel* owner, llm::LLMProvider p, std::string key, magic::RequestOverride r)
        : owner_(owner), provider_(p), key_(std::move(key)), request_(std::move(r)) {}
    Task<Result<magic::ModelAnswer>> send_message(std::vector<Json> messages, std::optional<std::vector<Json>> tools,
                                                  std::optional<std::string> system, std::optional<Json> choice,
                                                  CancellationToken) override {
      std::lock_guard l(owner_->mutex_);
      owner_->requests_.push_back({provider_, key_, request_, std::move(messages), std::move(tools), std::move(system),
                                   std::move(choice)});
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
    llm::LLMProvider provider_;
    std::string key_;
    magic::RequestOverride request_;
  };

  std::mutex mutex_;
  std::deque<Result<magic::ModelAnswer>> script_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace quillora::testing
