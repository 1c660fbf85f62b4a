/*
 * Serves the application's commands as JSON lines over a pair of streams. A request line is parsed
 * into a call and routed, and its answer is written whenever the call responds, so answers may
 * come in another order than the requests and are matched by id. Answers and events share one
 * output, and a mutex keeps each message whole on its line. A count of open calls lets the end of
 * input wait for the last answer before the servers are stopped and the last events are sent.
 */
#include "app/headless.hpp"

#include <fmt/format.h>

#include <iostream>

#include "app/startup.hpp"
#include "logging/log.hpp"
#include "runtime/free_memory.hpp"
#include "runtime/json_writer.hpp"
#include "runtime/line_reader.hpp"

namespace quillora::headless {

namespace {
// Passes application events on to the bridge. The pointer is not owned, so the bridge must outlive
// the last emit.
class BridgeEvents : public EventSink {
 public:
  explicit BridgeEvents(Bridge* b) : bridge_(b) {}
  void emit(std::string_view name, const Json& payload) override { bridge_->write_event(name, payload); }

 private:
  Bridge* bridge_;
};
}  // namespace

void Bridge::write_line(const Json& j) {
  // The text is made before the lock is taken, so other writers wait only for the output itself.
  std::string text = dump_json(j);
  std::lock_guard lock(out_mutex_);
  out_ << text << '\n';
  out_.flush();
}

// The lock is held while the second value is being written, so its callback must not write through
// the bridge: the mutex is not recursive.
size_t Bridge::write_message(std::string_view first_key, const Json& first, std::string_view second_key,
                             const std::function<void(JsonWriter&)>& second) {
  // Written straight to the output in pieces: a large value is never held as one text as well.
  std::lock_guard lock(out_mutex_);
  JsonWriter w([this](const char* p, size_t n) { out_.write(p, static_cast<std::streamsize>(n)); });
  w.raw("{");
  w.value(Json(first_key));
  w.raw(":");
  w.value(first);
  w.raw(",");
  w.value(Json(second_key));
  w.raw(":");
  second(w);
  w.raw("}\n");
  // The writer hands its remaining bytes to the stream first; only then can flushing the stream
  // bring the whole line to the reader.
  w.flush();
  out_.flush();
  return w.written();
}

size_t Bridge::write_message(std::string_view first_key, const Json& first, std::string_view second_key,
                             const Json& second) {
  return write_message(first_key, first, second_key, [&](JsonWriter& w) { w.value(second); });
}

size_t Bridge::write_answer(const Json& id, const commands::Answer& answer) {
  if (!answer) return write_message("id", id, "error", Json(answer.error()));
  if (!answer.is_written())
    return write_message("id", id, "ok", [&](JsonWriter& w) { (void)answer.write_value(w); });
  // A written value is taken whole before any of it goes out: a writer that fails on the way
  // answers with its error alone. It is held in pieces that the answers of a run use again.
  HeldText text(held_pieces());
  Status wrote;
  {
    JsonWriter w([&text](const char* p, size_t n) { text.append(p, n); });
    wrote = answer.write_value(w);
    // An exception from the last flush becomes a failed status, so it takes the same way out as a
    // writer that reported an error.
    try {
      if (wrote) w.flush();
    } catch (const std::exception& e) {
      wrote = fail(std::string("the answer could not be written: ") + e.what());
    }
  }
  if (!wrote) {
    text.clear();
    return write_message("id", id, "error", Json(wrote.error()));
  }
  return write_message("id", id, "ok", [&](JsonWriter& w) {
    // The held text is JSON already; passing it as a value would quote it a second time.
    text.each_piece([&w](const char* p, size_t n) { w.raw(std::string_view(p, n)); });
  });
}

void Bridge::write_event(std::string_view name, const Json& payload) {
  // The size is known only once the message is out. Answers do not decide here: they report their
  // size to their OpenCall.
  if (write_message("event", Json(name), "payload", payload) >= large_answer_bytes) give_back_free_memory();
}

void Bridge::wait_idle() { pending_.wait(); }

void Bridge::refuse_long_line() {
  Json j = Json::object();
  // The line was never parsed, so there is no id to repeat and the answer carries null.
  j["id"] = nullptr;
  j["error"] = fmt::format("invalid request: message longer than the limit of {} bytes", max_request_line_bytes);
  write_line(j);
}

void Bridge::handle_line(const AppHandle& app, std::string_view line) {
  auto trimmed = line;
  while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == ' ')) trimmed.remove_suffix(1);
  // A blank line is no request and gets no answer; a line ending in "\r\n" is read like one ending
  // in "\n".
  if (trimmed.empty()) return;
  std::vector<RepeatedMember> repeats;
  auto parsed = parse_json_noting_repeats(trimmed, {.max_bytes = max_request_line_bytes}, repeats);
  Json id = nullptr;
  // Captures the id by reference: errors found before it is read answer with null, later ones with
  // the caller's id. A request with id 7 and no "cmd" is thus refused under id 7.
  auto reply_error = [&](std::string text) {
    Json j = Json::object();
    j["id"] = id;
    j["error"] = std::move(text);
    write_line(j);
  };
  if (!parsed) return reply_error("invalid request: expected one JSON object a line: " + lossy_utf8(parsed.error()));
  if (!parsed->is_object()) return reply_error("invalid request: expected one JSON object a line");
  Json& req = *parsed;
  // An id of another type, such as an object or a boolean, is treated as absent.
  if (auto it = req.find("id"); it != req.end() && (it->is_number() || it->is_string())) id = *it;
  auto cmd = req.find("cmd");
  if (cmd == req.end() || !cmd->is_string()) return reply_error("invalid request: missing \"cmd\"");

  commands::Call call;
  call.command = std::move(cmd->get_ref<std::string&>());
  if (auto a = req.find("args"); a != req.end()) call.payload = std::move(*a);
  call.repeated_members = repeats_within(repeats, "/args");
  if (auto w = req.find("window"); w != req.end() && w->is_string()) call.window = w->get<std::string>();
  call.app = app;
  // Counted before routing, because the call may respond at once or much later. Each begin is
  // matched by the end in respond, so a call has to respond exactly once or wait_idle misjudges
  // what is open.
  pending_.begin();
  // Open from the line's arrival to its answer: memory kept for a run of large answers stays
  // while a call is open, and the gap of a run is counted to the next call's arrival.
  auto open = std::make_shared<OpenCall>();
  // The id is copied since the parsed request is gone when handle_line returns, possibly long
  // before the answer.
  call.respond = [this, id, open](commands::Answer a) {
    size_t written = 0;
    {
      commands::Answer answer = std::move(a);  // freed before memory is given back
      written = write_answer(id, answer);
    }
    open->answered(written);
    // Comes last: once the count drops, wait_idle may return and the bridge may be destroyed.
    pending_.end();
  };
  commands::route_page_call(call, plugins_);
}

int run_bridge(std::istream& in, std::ostream& out, PluginHandler plugins) {
  auto bridge = std::make_shared<Bridge>(out);
  bridge->set_plugin_handler(std::move(plugins));
  auto app = startup::start_core(std::make_shared<BridgeEvents>(bridge.get()));
  // A failed set-up ends the run with status 1 before any request is read.
  if (auto r = startup::setup_app(*app); !r) {
    LOG_ERROR("quillora_tallisen", "❌ Set-up failed: {}", r.error());
    std::cerr << "error while running the application: set-up failed: " << r.error() << std::endl;
    return 1;
  }
  std::string line;
  for (;;) {
    LineRead r = read_bounded_line(in, line, max_request_line_bytes);
    if (r == LineRead::End) break;
    // An overlong line costs only its own request; reading goes on with the next one.
    if (r == LineRead::TooLong) bridge->refuse_long_line();
    else bridge->handle_line(app, line);
  }
  // Open calls finish first, since they may still need the servers that are stopped next;
  // analytics events go last so that those raised on the way are waited for too.
  bridge->wait_idle();
  startup::stop_mcp_servers(*app);
  startup::send_last_events();
  return 0;
}

}  // namespace quillora::headless
