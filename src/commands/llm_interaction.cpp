// execute_llm_interaction, cancel_llm_interaction.
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "interaction/interaction.hpp"
#include "mcp/registry.hpp"

namespace quillora::commands {

namespace {
// Runs one LLM exchange for a conversation, or cancels it. The run command gathers its five
// arguments through request_args, where the first bad one discards the half-filled request, then
// fetches the shared registry and interaction state before awaiting the run. Cancelling looks up
// the same "interactionState" entry and names the conversation by id.
Result<interaction::InteractionRequest> request_args(const Invocation& inv) {
  interaction::InteractionRequest req;
  QT_TRY(req.content, inv.text("content"));
  QT_TRY(req.file_resource_ids, inv.text_list("fileResourceIds"));
  QT_TRY(req.conversation_id, inv.integer("conversationId"));
  QT_TRY(req.conversation_history, inv.json_list("conversationHistory"));
  QT_TRY(req.desk_id, inv.text("deskId"));
  return req;
}
}  // namespace

void register_llm_interaction_commands(CommandTable& t) {
  t.add_async_coroutine("execute_llm_interaction", [](const Invocation& inv) -> Task<Result<Json>> {
    auto req = request_args(inv);
    if (!req) co_return fail(req.error());
    auto registry = inv.state<mcp::MCPRegistry>("mcpRegistry");
    if (!registry) co_return fail(registry.error());
    auto state = inv.state<interaction::InteractionState>("interactionState");
    if (!state) co_return fail(state.error());
    // The three moved values were checked above, as a failed result has nothing to dereference.
    // The coroutine stays suspended here until the summary or an error arrives.
    auto summary = co_await interaction::execute_llm_interaction(inv.app(), std::move(*req), std::move(*registry),
                                                                 std::move(*state));
    if (!summary) co_return fail(summary.error());
    co_return summary->to_json();
  });

  t.add_async("cancel_llm_interaction", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(int64_t conversation_id, inv.integer("conversationId"));
    QT_TRY(auto state, inv.state<interaction::InteractionState>("interactionState"));
    QT_TRY_VOID(interaction::cancel_llm_interaction(conversation_id, *state));
    return null_answer();
  });
}

}  // namespace quillora::commands
