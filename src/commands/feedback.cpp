// submit_feedback: the issue-report dialog's text becomes an analysed bug ticket.
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "feedback/feedback.hpp"
#include "magic/runner.hpp"

namespace quillora::commands {

// Checks the dialog's three arguments one at a time, so the first unreadable one ends the command
// with its own error, then awaits the submission and answers null on success.
void register_feedback_commands(CommandTable& t) {
  t.add_async_coroutine("submit_feedback", [](const Invocation& inv) -> Task<Result<Json>> {
    auto text = inv.text("feedback");
    if (!text) co_return fail(text.error());
    auto conversation_id = inv.integer("conversationId");
    if (!conversation_id) co_return fail(conversation_id.error());
    auto desk_id = inv.text("deskId");
    if (!desk_id) co_return fail(desk_id.error());
    // The text and desk id are moved because nothing here reads them again; the conversation id is
    // a plain integer and is copied.
    auto sent = co_await feedback::submit_feedback(inv.app(), std::move(*text), *conversation_id, std::move(*desk_id),
                                                   magic::services_for(inv.app()));
    if (!sent) co_return fail(sent.error());
    co_return null_answer();
  });
}

}  // namespace quillora::commands
