/*
 * Supplies the helpers that the provider code builds on: tolerant JSON lookups, text cutting and
 * trimming by Unicode character, and the cancellable HTTP exchange. The central piece is
 * exchange(), which lets a cancellation token race the request, and send_for_json() adds status
 * checks, error texts and parsing on top. Lookups and trims return pointers or views into their
 * argument, so that argument must outlive the result.
 */
#include "llm/conversions.hpp"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>

#include "logging/log.hpp"

namespace quillora::llm {
namespace {
constexpr const char* kExchangeTarget = "quillora_tallisen::llm::exchange";
}  // namespace

const Json* member(const Json& j, std::string_view key) {
  // Checked first so that a lookup in a string, list or null yields "absent" instead of an error.
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::optional<std::string_view> string_member(const Json& j, std::string_view key) {
  const Json* m = member(j, key);
  if (!m || !m->is_string()) return std::nullopt;
  // The view points into the JSON value and is valid while that value is neither changed nor
  // destroyed.
  return std::string_view(m->get_ref<const std::string&>());
}

std::vector<std::string> sorted_keys(const Json& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  keys.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string_view first_chars(std::string_view text, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Characters are counted by their first byte, so a cut cannot split one. For "aéb" and n = 2
    // the loop stops at byte 3 and returns "aé", which is three bytes long.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == n) return text.substr(0, i);
    ++chars;
  }
  return text;
}

std::string preview(std::string_view text, size_t max_chars) {
  // Cleaned before it is cut: a secret across the cut would keep its first characters, which the
  // log's own cleaning no longer knows for a secret.
  std::string clean;
  if (redact_held_secrets(text, clean)) text = clean;
  auto head = first_chars(text, max_chars);
  // Equal sizes mean nothing was cut, so the dots mark shortened text alone. The result is a copy
  // because text may view the local string.
  return head.size() == text.size() ? std::string(text) : std::string(head) + "...";
}

std::string seconds_since(std::chrono::steady_clock::time_point start) {
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  return fmt::format("{:.1f}", d.count());
}

std::vector<Json> assistant_blocks(const std::string& text, const std::vector<models::ToolCall>& calls) {
  std::vector<Json> blocks;
  blocks.reserve(calls.size() + 1);
  if (!text.empty()) blocks.push_back(Json{{"text", text}, {"type", "text"}});
  for (const auto& c : calls)
    blocks.push_back(Json{{"id", c.id}, {"input", c.input}, {"name", c.name}, {"type", "tool_use"}});
  return blocks;
}

std::string body_text(const Json& body) { return sorted_json_text(body); }

std::string without_address(std::string text, std::string_view url) {
  // An empty search string matches everywhere and erases nothing, so the loop below would not end.
  if (url.empty()) return text;
  for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at)) text.erase(at, url.size());
  return text;
}

Error redacted(Error error, const SecretSet& secrets) {
  error.text = secrets.redact(error.text);
  return error;
}

// The start time serves the log lines alone and sets no limit on the call.
Task<Outcome<Json>> send_for_json(http::Request request, CancellationToken cancel, std::string_view target,
                                  std::string_view name, uint32_t n, std::chrono::steady_clock::time_point start) {
  std::string url = request.url;
  // With UntilHead a cancellation counts until the response head arrives; after that the body is
  // read to its end.
  auto ex = co_await exchange(std::move(request), cancel, CancelScope::UntilHead);
  if (ex.cancelled) {
    LOG_INFO(target, "🛑 {} API Request #{} cancelled after {}s", name, n, seconds_since(start));
    co_return fail(ErrorKind::cancelled, kCancelledByUser);
  }
  if (!ex.response) {
    auto& e = ex.response.error();
    co_return fail(e.kind, without_address(std::move(e.text), url));
  }
  const http::Response& response = *ex.response;
  if (response.status < 200 || response.status > 299) {
    LOG_ERROR(target, "❌ {} API Request #{} failed after {}s", name, n, seconds_since(start));
    co_return fail(ErrorKind::refused, fmt::format("{} API error: {}", name, response.body));
  }
  // The text goes once it is read: a long answer is then held once, as the parsed value.
  auto parsed = parse_json(std::exchange(ex.response->body, {}));
  if (!parsed) co_return fail(ErrorKind::invalid, "error decoding response body: " + parsed.error());
  co_return std::move(*parsed);
}

// State and status are shared with the two callbacks, so each holds them itself and does not
// depend on this coroutine's frame.
Task<Exchange> exchange(http::Request request, CancellationToken cancel, CancelScope scope) {
  // 0: racing, 1: the head arrived and the token no longer counts, 2: the token won.
  auto state = std::make_shared<std::atomic<int>>(0);
  auto head_status = std::make_shared<std::atomic<long>>(0);
  CancellationToken abort;
  request.keep_raw_body = false;  // the answer is read as text alone
  request.on_head = [state, head_status, scope](long status) {
    head_status->store(status);
    int racing = 0;
    // Both callbacks can change the state from 0 alone, so one side wins. In WholeExchange the
    // head leaves it at 0, and the token can still win during the body.
    bool settled = scope == CancelScope::UntilHead && state->compare_exchange_strong(racing, 1);
    LOG_DEBUG(kExchangeTarget, "Response head {}{}", status, settled ? ", reading the body to its end" : "");
  };
  size_t watch = cancel.on_cancel([state, abort] {
    int racing = 0;
    if (state->compare_exchange_strong(racing, 2)) abort.cancel();
  });
  Exchange out{.response = fail(ErrorKind::cancelled, "Request cancelled")};
  // The token may already have fired while the callback was being registered. Then nothing is sent
  // and the placeholder failure stays.
  if (state->load() != 2) out.response = co_await http::perform(std::move(request), abort);
  // The token may outlive this call, so its callback is taken off before the outcome is read.
  cancel.remove(watch);
  out.cancelled = state->load() == 2;
  out.head_status = head_status->load();
  co_return out;
}

}  // namespace quillora::llm

namespace quillora::llm {
namespace {
// Decodes the code point at `i` of valid UTF-8 and its length.
std::pair<uint32_t, size_t> decode_at(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  // A sequence cut off by the end of the text becomes the replacement character with length 1,
  // which is not white space, so trimming stops there.
  if (i + n > s.size()) return {0xFFFD, 1};
  // Keeps the payload bits of the first byte. For "é" (C3 A9) the mask is 0x1F, leaving 3;
  // shifting by 6 and adding 0x29 gives 0xE9.
  uint32_t cp = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return {cp, n};
}

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
}  // namespace

std::string_view trim_start_white_space(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto [cp, n] = decode_at(text, i);
    if (!is_white_space(cp)) break;
    i += n;
  }
  return text.substr(i);
}

// Works backwards from the end: it steps over continuation bytes to the start of the last
// character, then tests that character whole. U+3000 takes three bytes, so two steps back are
// needed before it is recognised and removed. Text made up of white space alone gives an empty
// view.
std::string_view trim_white_space(std::string_view text) {
  text = trim_start_white_space(text);
  size_t end = text.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_at(text, start).first)) break;
    end = start;
  }
  return text.substr(0, end);
}
}  // namespace quillora::llm
