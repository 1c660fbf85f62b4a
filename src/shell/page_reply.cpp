/*
 * Carries a page call from message to answer, and an event from payload to text. The id and `send`
 * are held in the call's responder, so whoever answers the call, on whatever thread, runs
 * answer_text and then `send` without knowing about the message. Failures while writing become
 * answers too, under the same id.
 */
#include "shell/page_reply.hpp"

#include "logging/log.hpp"
#include "runtime/free_memory.hpp"
#include "runtime/json_writer.hpp"
#include "shell/bridge_protocol.hpp"

namespace quillora::shell {

namespace {
constexpr const char* kReplyTarget = "quillora_tallisen::shell";

Result<SealedText> failure_text(const Json& id, std::string error) {
  return SealedText::write([&](JsonWriter& w) { (void)bridge::write_answer_message(w, id, fail(std::move(error))); });
}
}  // namespace

std::optional<SealedText> answer_text(const Json& id, commands::Answer answer) {
  // Read before `answer` is emptied below. It is false for a failure and for a written value, so
  // neither asks for memory to be given back.
  const bool value_tree = answer && !answer.is_written();
  Status wrote;
  auto text = SealedText::write([&](JsonWriter& w) { wrote = bridge::write_answer_message(w, id, answer); });
  answer = commands::Answer();  // the tree is freed before its memory is given back
  // The order matters: a failed write first replaces the text with its own error, and only if no
  // text could be made at all is a second, fixed message tried.
  if (!wrote) text = failure_text(id, std::move(wrote.error()));
  if (!text) text = failure_text(id, "the answer could not be handed to the page: " + text.error());
  if (!text) return std::nullopt;
  if (value_tree && text->size() >= large_answer_bytes) give_back_free_memory();
  return std::move(*text);
}

std::shared_ptr<SealedText> event_text(std::string_view name, const Json& payload) {
  auto text = SealedText::write([&](JsonWriter& w) { bridge::write_event_message(w, name, payload); });
  if (!text) {
    LOG_WARN(kReplyTarget, "The event {} could not be handed to the page: {}", name, text.error());
    return nullptr;
  }
  if (text->size() >= large_answer_bytes) give_back_free_memory();
  return std::make_shared<SealedText>(std::move(*text));
}

std::optional<commands::Call> read_page_call(std::string_view message, std::string window, AppHandle app,
                                             std::function<void(SealedText)> send) {
  auto parsed = bridge::parse_page_message(message);
  if (!parsed) {
    LOG_WARN(kReplyTarget, "{}", parsed.error());
    return std::nullopt;
  }
  commands::Call call;
  call.command = std::move(parsed->cmd);
  call.payload = std::move(parsed->args);
  call.repeated_members = std::move(parsed->repeated);
  call.window = std::move(window);
  call.app = std::move(app);
  call.respond = [id = std::move(parsed->id), send = std::move(send)](commands::Answer a) {
    if (auto text = answer_text(id, std::move(a))) send(std::move(*text));
  };
  // Checked only once the responder exists, so that the refusal goes out under the call's id; a
  // message that did not parse yields no id to answer under.
  if (!call.app) {
    auto respond = std::move(call.respond);
    respond(fail("the program is still starting"));
    return std::nullopt;
  }
  return call;
}

}  // namespace quillora::shell
