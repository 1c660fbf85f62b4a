#pragma once
// The window's half of a page call without the window: the call read from the page's message, and
// its answer (or an event) written once into the text that carries it to the page, inline or in a
// sealed memory file (SealedText). The window only moves these texts in and out of its messages.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "context/app_context.hpp"
#include "shell/sealed_text.hpp"

namespace quillora::shell {

// The answer message's text for call `id`. A value goes straight into the text; a written value
// that fails on the way leaves nothing of what it wrote, and the call is answered with its error
// instead; a text that cannot be made answers that the answer could not be handed to the page.
// Nothing only when not even that can be written. After a value answer of large_answer_bytes or
// more the freed memory is given back (a written one held no tree).
std::optional<SealedText> answer_text(const Json& id, commands::Answer answer);

// The event message's text, written once for every window; nothing (logged) when it cannot be written.
std::shared_ptr<SealedText> event_text(std::string_view name, const Json& payload);

// The call that a page's message in window `window` makes, answered through `send` with the text of
// its answer message (from the thread that answers). Nothing when the message is refused (logged;
// it stays unanswered) and when the program is still starting (answered so).
std::optional<commands::Call> read_page_call(std::string_view message, std::string window, AppHandle app,
                                             std::function<void(SealedText)> send);

}  // namespace quillora::shell
