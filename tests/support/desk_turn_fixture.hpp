#pragma once
// A signed-in program with one desk and one conversation in it, whose turns go to the model mock:
// the set-up the tests of what a turn does with the model's and the tools' texts share.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "account/auth_state.hpp"
#include "llm/api_keys.hpp"
#include "llm/model_json.hpp"
#include "mcp/registry.hpp"
#include "support/model_mock.hpp"
#include "support/stored_items.hpp"
#include "support/test_app.hpp"
#include "support/test_helpers.hpp"

namespace quillora::testing {

class DeskTurnFixture : public ::testing::Test {
 protected:
  explicit DeskTurnFixture(std::string desk) : desk_(std::move(desk)) {}

  void SetUp() override {
    use_built_node_runtime();
    app.sign_in();
    add_desk(desk_, "WORK");
    conversation = add_conversation(desk_);
    registry = app.app->states().get<mcp::MCPRegistry>();
  }
  void TearDown() override { run_task(registry->disconnect_all()); }

  // The provider that answers the next turns, with its key.
  void use_provider(llm::LLMProvider p, const std::string& key) {
    auto& auth = *app.app->states().get<account::AuthState>();
    ASSERT_TRUE(llm::set_llm_api_key(auth, p, key));
    ASSERT_TRUE(app.call("set_active_model", {{"model", llm::to_json(llm::LLMModel{p, 1})}}));
  }
  // One turn of the conversation with `content`, without history or files.
  Result<Json> run(const std::string& content) {
    return app.call("execute_llm_interaction", {{"content", content},
                                                {"fileResourceIds", Json::array()},
                                                {"conversationId", conversation},
                                                {"conversationHistory", Json::array()},
                                                {"deskId", desk_}});
  }

  const std::string desk_;
  ModelMock model;
  TestApp app;
  int64_t conversation = 0;
  std::shared_ptr<mcp::MCPRegistry> registry;
};

}  // namespace quillora::testing
