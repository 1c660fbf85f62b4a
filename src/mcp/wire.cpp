/*
 * Holds the parts of message reading that need no template: the buffer upkeep of `LineSplitter`,
 * the repair and parsing of a message, the search for an id in text that cannot be parsed, and the
 * removal of secrets from a parsed value. `read_message` makes the text valid UTF-8 first, then
 * replaces lone surrogate escapes, then parses, and copies the text just when a repair is needed.
 * The id searches work on raw bytes and give nothing when unsure.
 */
#include "mcp/wire.hpp"

#include <fmt/format.h>

#include <charconv>

#include "logging/utf8.hpp"

namespace quillora::mcp::wire {

Error too_large(size_t limit) {
  return Error(ErrorKind::too_large, fmt::format("Message from server larger than the limit of {} bytes", limit));
}

// Call it once the whole buffer has been searched: what remains is marked as scanned, so a line
// end still unseen in it would be missed. The second step shrinks, for example, a buffer of 8 MiB
// capacity once less than 2 MiB is in use.
void LineSplitter::drop_consumed(size_t start) {
  if (start > 0) buffer_.erase(0, start);
  scanned_ = buffer_.size();
  // The room a large message needed goes back once it has been read.
  if (buffer_.capacity() > (size_t{4} << 20) && buffer_.size() < buffer_.capacity() / 4) std::string(buffer_).swap(buffer_);
}

// Keeps the last `kKept` bytes across chunks. With 4,000 bytes held and 200 arriving, 104 are cut
// from the front to leave 4,096; a chunk of at least that size replaces the tail outright.
void LineSplitter::keep_tail(std::string_view bytes) {
  if (bytes.size() >= kKept) {
    tail_.assign(bytes.substr(bytes.size() - kKept));
    return;
  }
  tail_.append(bytes);
  if (tail_.size() > kKept) tail_.erase(0, tail_.size() - kKept);
}

namespace {

// The code unit of a \uXXXX escape starting at text[i] (the backslash), or -1.
int escape_unit(std::string_view text, size_t i) {
  // The length check also covers an `i` past the end, which happens when a high surrogate closes
  // the text and its partner is looked for.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  return hex4(text, i + 2);
}

// Calls `lone(pos)` for the position of every escaped lone surrogate inside a string.
template <typename F>
void each_lone_surrogate(std::string_view text, F&& lone) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    int unit = escape_unit(text, i);
    if (unit < 0) {
      ++i;  // any other escape: skip the escaped character
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int next = escape_unit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // With the loop's own step this passes twelve characters, both escapes of the pair.
        i += 11;  // a pair
        continue;
      }
      lone(i);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      lone(i);
    }
    i += 5;
  }
}

}  // namespace

bool has_lone_surrogates(std::string_view text) {
  bool found = false;
  // A plain search first: most messages hold no \u escape at all.
  if (text.find("\\u") == text.npos) return false;
  each_lone_surrogate(text, [&](size_t) { found = true; });
  return found;
}

bool repair_lone_surrogates(std::string& text) {
  bool found = false;
  each_lone_surrogate(std::string_view(text), [&](size_t at) {
    text.replace(at + 2, 4, "FFFD");
    found = true;
  });
  return found;
}

namespace {

// Whether the text is valid UTF-8; runs of ASCII are checked eight bytes at a time, since nearly
// every message is mostly ASCII.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      // A byte outside ASCII has its top bit set, so a zero result clears all eight at once.
      // Otherwise one character is decoded below and the fast path is tried again.
      if ((word & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
    else return false;
    // A sequence cut off by the end of the text is invalid; this also keeps the loop below within
    // bounds.
    if (static_cast<size_t>(end - p) < n) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    // Rejects code points written longer than needed (C0 80 for zero), those above U+10FFFF, and
    // surrogates encoded directly as bytes.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += n;
  }
  return true;
}

}  // namespace

Outcome<Json> read_message(std::string_view text) {
  std::string repaired;
  std::string_view readable = text;
  if (!valid_utf8(text)) {
    repaired = lossy_utf8(text);
    readable = repaired;
  }
  if (has_lone_surrogates(readable)) {
    // Empty means the UTF-8 step made no copy. If it did, that copy is repaired further, since
    // starting again from `text` would bring the bad bytes back.
    if (repaired.empty()) repaired.assign(text);
    repair_lone_surrogates(repaired);
    readable = repaired;
  }
  auto parsed = parse_json(readable);
  if (!parsed) return fail(ErrorKind::invalid, "Invalid message from server: " + parsed.error());
  return std::move(*parsed);
}

namespace {

size_t skip_blank(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  return i;
}

// The end of the string starting at t[i] (the opening quote): the index after its closing quote.
size_t string_end(std::string_view t, size_t i) {
  // A backslash hides the character after it, so `\"` does not end the string. An unclosed string
  // ends at the end of the text.
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return t.size();
}

// Gives nothing for a quoted id, for null, or for a number that does not fit in 64 bits.
std::optional<int64_t> integer_at(std::string_view t, size_t i) {
  i = skip_blank(t, i);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data() + i, t.data() + t.size(), v);
  if (ec != std::errc() || ptr == t.data() + i) return std::nullopt;
  return v;
}

}  // namespace

// Tracks nesting so that just a member of the outermost object counts:
// `{"result":{"id":5},"id":7}` gives 7. Strings are skipped whole, so brackets and commas inside
// them do not disturb the depth.
std::optional<int64_t> find_message_id(std::string_view t) {
  size_t i = skip_blank(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  size_t depth = 0;
  bool expect_key = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c == '"') {
      size_t end = string_end(t, i);
      if (depth == 1 && expect_key) {
        // When an opening quote is the last character, `end - i - 2` wraps to a huge number, and
        // the comparison turns that into an empty key.
        std::string_view key = t.substr(i + 1, end - i - 2 < t.size() ? end - i - 2 : 0);
        size_t colon = skip_blank(t, end);
        if (colon < t.size() && t[colon] == ':') {
          if (key == "id") return integer_at(t, colon + 1);
          expect_key = false;
          i = colon;
          continue;
        }
      }
      i = end - 1;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
      expect_key = depth == 1;
    } else if (c == '}' || c == ']') {
      if (depth == 0 || --depth == 0) return std::nullopt;
    } else if (c == ',' && depth == 1) {
      expect_key = true;
    }
  }
  return std::nullopt;
}

std::optional<int64_t> find_message_id(std::string_view head, std::string_view tail) {
  // Servers write "id" first or last: the head is read as the start of the message; the tail is
  // searched for a closing `"id": N }`.
  if (auto id = find_message_id(head)) return id;
  size_t end = tail.find_last_not_of(" \t\r\n");
  if (end == tail.npos || tail[end] != '}') return std::nullopt;
  size_t at = tail.rfind("\"id\"", end);
  if (at == tail.npos) return std::nullopt;
  size_t colon = skip_blank(tail, at + 4);
  if (colon >= tail.size() || tail[colon] != ':') return std::nullopt;
  size_t num = skip_blank(tail, colon + 1);
  size_t after = num;
  if (after < tail.size() && tail[after] == '-') ++after;
  while (after < tail.size() && tail[after] >= '0' && tail[after] <= '9') ++after;
  // The number must be followed directly by the final brace. `"id":5}` matches, while `"id":5}}`
  // does not, because that id belongs to a nested object.
  if (skip_blank(tail, after) != end) return std::nullopt;
  return integer_at(tail, num);
}

// Walks the value recursively and changes it in place; numbers, booleans and null are left alone.
void redact(Json& value, const SecretSet& secrets) {
  if (secrets.empty()) return;
  if (value.is_string()) {
    secrets.redact_in_place(value.get_ref<std::string&>());
  } else if (value.is_array()) {
    for (auto& v : value) redact(v, secrets);
  } else if (value.is_object()) {
    bool key_changed = false;
    std::string ignored;
    for (auto it = value.begin(); it != value.end(); ++it) {
      redact(it.value(), secrets);
      if (secrets.redact_to(it.key(), ignored)) key_changed = true;
    }
    if (key_changed) {
      // Member names cannot be changed in place, so the object is built anew, with the cleaned
      // values moved over. If two names become equal after redaction, the later value replaces the
      // earlier.
      Json rebuilt = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it) rebuilt[secrets.redact(it.key())] = std::move(it.value());
      value = std::move(rebuilt);
    }
  }
}

}  // namespace quillora::mcp::wire
