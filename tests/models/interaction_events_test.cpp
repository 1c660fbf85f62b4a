/*
 * Fixes the wire text of the interaction events and the way tool executions feed them. Events are
 * built by hand and dumped for comparison with literal JSON, so a renamed key, a changed order or
 * a dropped null fails. The later tests follow an execution from a tool call through its started
 * event to its completion stamp, and check the summary line derived from its status, error and
 * duration.
 */
#include <gtest/gtest.h>

#include "models/interaction_events.hpp"
#include "runtime/json.hpp"

using namespace quillora;
using namespace quillora::models;

TEST(InteractionEvents, EveryKindSerialisesByteExact) {
  // Used by the second interaction-complete case below; a duration of zero is still written out as
  // a number.
  ToolExecutionSummary ok{"read_file", ToolExecutionStatus::Success, 0, "Completed in 0ms"};
  struct Case {
    InteractionEvent event;
    const char* json;
  };
  // The outer braces build the event and the inner ones its payload. InteractionComplete takes one
  // more pair because it wraps a summary, whose fields nevertheless appear beside "type" instead
  // of in a nested object.
  const Case cases[] = {
      {{LlmContentReceived{7, "Hi", 1, true, std::nullopt}},
       R"({"type":"llm-content-received","conversationId":7,"content":"Hi","interactionRound":1,"isFinal":true,"thoughts":null})"},
      {{LlmThoughtsReceived{7, "hmm", 2}},
       R"({"type":"llm-thoughts-received","conversationId":7,"thoughts":"hmm","interactionRound":2})"},
      {{ToolExecutionStarted{7, "e1", "u1", "t", Json{{"a", 1}}, 42}},
       R"({"type":"tool-execution-started","conversationId":7,"toolExecutionId":"e1","toolUseId":"u1","toolName":"t","parameters":{"a":1},"startedAt":42})"},
      {{ToolExecutionCompleted{7, "e1", "u1", "t", false, std::nullopt, "boom", 5, 47}},
       R"({"type":"tool-execution-completed","conversationId":7,"toolExecutionId":"e1","toolUseId":"u1","toolName":"t","success":false,"resultData":null,"errorMessage":"boom","executionTimeMs":5,"completedAt":47})"},
      {{InteractionComplete{{7, 1, 0, true, {}}}},
       R"({"type":"interaction-complete","conversationId":7,"totalRounds":1,"totalToolsExecuted":0,"conversationComplete":true,"toolSummary":[]})"},
      {{InteractionComplete{{7, 2, 1, true, {ok}}}},
       R"({"type":"interaction-complete","conversationId":7,"totalRounds":2,"totalToolsExecuted":1,"conversationComplete":true,"toolSummary":[{"toolName":"read_file","status":"success","executionTimeMs":0,"description":"Completed in 0ms"}]})"},
      {{InteractionError{7, "bad", InteractionErrorType::ConfigurationError, 0, std::nullopt}},
       R"({"type":"interaction-error","conversationId":7,"error":"bad","errorType":"configuration-error","interactionRound":0,"context":null})"},
      {{InteractionCancelled{7, 3, 2}},
       R"({"type":"interaction-cancelled","conversationId":7,"interactionRound":3,"cancelledTools":2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_json(c.event.to_json()), c.json);
}

TEST(InteractionEvents, SummaryAndErrorKinds) {
  // Dumped on its own, the summary has the same fields as the complete event but no "type" key.
  // The negative id shows that the conversation id is signed.
  InteractionSummary s{-3, 0, 0, false, {}};
  EXPECT_EQ(dump_json(s.to_json()),
            R"({"conversationId":-3,"totalRounds":0,"totalToolsExecuted":0,"conversationComplete":false,"toolSummary":[]})");
  // The index is cast to the enum, so the texts must stand in the order of the enumerators'
  // values, 0 to 4; reordering the enum breaks this list.
  const char* texts[] = {"api-error", "tool-error", "configuration-error", "parse-error", "unknown"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(to_text(static_cast<InteractionErrorType>(i)), texts[i]);
}

TEST(InteractionEvents, SummaryLineOfAnExecution) {
  // A new execution already counts as a success, so its description comes from the duration: 12
  // gives "Completed in 12ms".
  ToolResult r = new_tool_execution("u", "t", Json::object());
  r.execution_time_ms = 12;
  EXPECT_EQ(ToolExecutionSummary::from_result(r).description, "Completed in 12ms");
  // With an error status the duration no longer supplies the description; without an error text a
  // fixed fallback is used, and once one is set it is taken as it stands.
  r.status = ToolExecutionStatus::Error;
  EXPECT_EQ(ToolExecutionSummary::from_result(r).description, "Unknown error");
  r.error = "timed out";
  auto line = ToolExecutionSummary::from_result(r);
  EXPECT_EQ(line.description, "timed out");
  EXPECT_EQ(dump_json(line.to_json()), R"({"toolName":"t","status":"error","executionTimeMs":12,"description":"timed out"})");
}

TEST(InteractionEvents, CallsBecomeFreshExecutions) {
  EXPECT_TRUE(tool_calls_to_results({}).empty());
  // Results keep the order of the calls, and the parameters may be an object or an array.
  auto results = tool_calls_to_results({{"call-1", "a", Json{{"x", 1}}}, {"call-2", "b", Json::array()}});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].tool_use_id, "call-1");
  EXPECT_EQ(results[1].tool_name, "b");
  // Each execution gets an id of its own besides the call's id. It has the 36-character UUID form,
  // where index 14 follows 8 digits, a hyphen, 4 digits and a hyphen, and so holds the version
  // digit, 4.
  EXPECT_NE(results[0].id, results[1].id);
  EXPECT_EQ(results[0].id.size(), 36u);
  EXPECT_EQ(results[0].id[14], '4');
  // Success is the starting status, set before anything has run, so it doesn't show that the tool
  // has finished.
  EXPECT_EQ(results[0].status, ToolExecutionStatus::Success);
  EXPECT_GT(results[0].started_at, 0u);
  auto started = InteractionEvent::tool_execution_started(results[0], 9).to_json();
  EXPECT_EQ(started["toolExecutionId"], results[0].id);
  EXPECT_EQ(started["parameters"], Json({{"x", 1}}));

  // Stamping changes the result in place: the false flag turns the initial success into an error
  // and the message is stored with it.
  stamp_tool_completion(results[0], false, std::nullopt, "nope");
  EXPECT_EQ(results[0].status, ToolExecutionStatus::Error);
  EXPECT_EQ(results[0].error, "nope");
}
