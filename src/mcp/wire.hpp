#pragma once
// Reading what a server sends, for both transports: lines of a byte stream and the events of an
// event stream, each scanned once however the bytes are split into chunks and bounded in size;
// the messages themselves read with invalid UTF-8 and lone surrogate escapes turned into U+FFFD,
// so that one bad byte costs a character and not the whole message.
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/json.hpp"
#include "logging/redaction.hpp"
#include "runtime/result.hpp"

namespace quillora::mcp::wire {

// One message (a line, or an event's data) may be large, not endless.
inline constexpr size_t kMaxMessageBytes = size_t{64} << 20;

// The error of a message over the limit.
Error too_large(size_t limit = kMaxMessageBytes);

// Splits a byte stream into lines. Each byte is searched for a line end once; memory stays within
// the limit plus one chunk. A line longer than the limit is dropped as it arrives: its first and
// last bytes are kept, so that the request it answers can still be found. Such a line is reported
// twice: once when it passes the limit (with its head only) and once when it ends.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line = kMaxMessageBytes) : max_(max_line) {}

  // Hands each complete line (without its line end and a trailing CR) to `line(std::string_view)`
  // and each line that is too long to `too_long(head, tail, ended)`: at the moment it passes the
  // limit (`ended` false, no tail yet), and again at its end. The views are valid during the call.
  template <typename Line, typename TooLong>
  void feed(std::string_view chunk, Line&& line, TooLong&& too_long);

  size_t buffered() const { return buffer_.size(); }
  // How many bytes have been searched for a line end, for the tests: each byte once.
  size_t bytes_searched() const { return searched_; }

 private:
  static constexpr size_t kKept = 4096;  // of an over-long line: its head and its tail
  void drop_consumed(size_t start);
  void keep_tail(std::string_view bytes);

  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ already searched for a line end
  size_t searched_ = 0;
  size_t max_;
  bool skipping_ = false;  // inside a line that passed the limit
  std::string head_, tail_;
};

// Splits an event stream into events and hands over the data of each message event. A line or
// an event's data longer than the limit stops the parser with the size error.
class EventStreamParser {
 public:
  explicit EventStreamParser(size_t max = kMaxMessageBytes) : lines_(max), max_(max) {}

  // `on_data(std::string& data)` gets the data of each event whose type is "message" (or none).
  // Returns false once the stream has passed a limit; it reads nothing more after that.
  template <typename OnData>
  bool feed(std::string_view chunk, OnData&& on_data);

 private:
  template <typename OnData>
  void line(std::string_view l, OnData& on_data);

  LineSplitter lines_;
  size_t max_;
  std::string data_, event_;
  bool has_data_ = false;
  bool failed_ = false;
};

// Reads one message: invalid UTF-8 and escaped lone surrogates become U+FFFD first. The error of a
// text that still cannot be read is of kind `invalid` and never quotes the text.
Outcome<Json> read_message(std::string_view text);

// The id of the request a message answers, found without parsing it: the integer value of the
// top-level member "id". For messages that cannot be read.
std::optional<int64_t> find_message_id(std::string_view text);
// The same from what is left of a line that was too long: its first and its last bytes.
std::optional<int64_t> find_message_id(std::string_view head, std::string_view tail);

// Text with every escaped lone surrogate (a \uD800-\uDFFF escape that is not half of a pair)
// replaced by \uFFFD in place; true when one was found. Only escapes inside strings count.
bool repair_lone_surrogates(std::string& text);
bool has_lone_surrogates(std::string_view text);

// Replaces the secrets, in any spelling, in every string (and member name) of the value.
void redact(Json& value, const SecretSet& secrets);

// --- templates ---

template <typename Line, typename TooLong>
void LineSplitter::feed(std::string_view chunk, Line&& line, TooLong&& too_long) {
  while (skipping_ && !chunk.empty()) {
    const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
    if (!nl) {
      searched_ += chunk.size();
      keep_tail(chunk);
      return;
    }
    size_t at = static_cast<size_t>(static_cast<const char*>(nl) - chunk.data());
    searched_ += at + 1;
    keep_tail(chunk.substr(0, at));
    skipping_ = false;
    too_long(std::string_view(head_), std::string_view(tail_), true);
    head_.clear();
    tail_.clear();
    chunk.remove_prefix(at + 1);
  }
  buffer_.append(chunk);
  size_t start = 0;
  for (;;) {
    const void* nl = scanned_ < buffer_.size() ? std::memchr(buffer_.data() + scanned_, '\n', buffer_.size() - scanned_)
                                               : nullptr;
    if (!nl) {
      searched_ += buffer_.size() - scanned_;
      break;
    }
    size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buffer_.data());
    searched_ += at + 1 - scanned_;
    std::string_view l(buffer_.data() + start, at - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    start = scanned_ = at + 1;
    if (l.size() > max_) {
      too_long(l.substr(0, kKept), std::string_view(), false);
      too_long(l.substr(0, kKept), l.substr(l.size() - std::min(l.size(), kKept)), true);
    } else {
      line(l);
    }
  }
  scanned_ = buffer_.size();
  if (buffer_.size() - start > max_) {
    // The line has passed the limit: keep only its head and, from now on, its tail.
    std::string_view partial(buffer_.data() + start, buffer_.size() - start);
    head_.assign(partial.substr(0, kKept));
    tail_.clear();
    keep_tail(partial);
    skipping_ = true;
    start = buffer_.size();
    drop_consumed(start);
    too_long(std::string_view(head_), std::string_view(), false);
    return;
  }
  drop_consumed(start);
}

template <typename OnData>
bool EventStreamParser::feed(std::string_view chunk, OnData&& on_data) {
  if (failed_) return false;
  lines_.feed(
      chunk, [&](std::string_view l) { line(l, on_data); },
      [&](std::string_view, std::string_view, bool) { failed_ = true; });
  return !failed_;
}

template <typename OnData>
void EventStreamParser::line(std::string_view l, OnData& on_data) {
  if (failed_) return;
  if (l.empty()) {
    if (has_data_ && (event_.empty() || event_ == "message")) on_data(data_);
    if (data_.capacity() > (size_t{1} << 20)) std::string().swap(data_);  // a large event's room goes back
    data_.clear();
    event_.clear();
    has_data_ = false;
    return;
  }
  if (l.front() == ':') return;  // a comment (keep-alive)
  auto colon = l.find(':');
  std::string_view field = l.substr(0, colon), value = colon == l.npos ? "" : l.substr(colon + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (field == "data") {
    if (data_.size() + value.size() + 1 > max_) {
      failed_ = true;
      data_.clear();
      return;
    }
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_.assign(value);
  }
}

}  // namespace quillora::mcp::wire
