#include "runtime/json_writer.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>

namespace quillora {

struct JsonWriter::Buffer : nlohmann::detail::output_adapter_protocol<char> {
  Sink sink;
  size_t capacity;
  std::unique_ptr<char[]> data;
  size_t used = 0;
  size_t total = 0;

  Buffer(Sink s, size_t c)
      : sink(std::move(s)), capacity(c > 0 ? c : 1), data(std::make_unique_for_overwrite<char[]>(capacity)) {}
  void write_character(char c) override {
    data[used++] = c;
    ++total;
    if (used == capacity) drain();
  }
  void write_characters(const char* s, std::size_t n) override {
    total += n;
    if (n < capacity - used) {
      std::memcpy(data.get() + used, s, n);
      used += n;
      return;
    }
    if (used > 0) {
      const size_t take = capacity - used;
      std::memcpy(data.get() + used, s, take);
      s += take;
      n -= take;
      used = capacity;
      drain();
    }
    // Whole pieces go to the sink straight from the caller's text.
    for (; n >= capacity; s += capacity, n -= capacity) sink(s, capacity);
    std::memcpy(data.get(), s, n);
    used = n;
  }
  void drain() {
    if (used == 0) return;
    sink(data.get(), used);
    used = 0;
  }
};

namespace {
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;
// Whether one of the eight bytes of `w` is zero.
constexpr bool has_zero_byte(uint64_t w) { return ((w - kOnes) & ~w & kHighBits) != 0; }
// Whether one of the eight bytes of `w` is written escaped in a JSON string: a control character
// below 0x20, a quotation mark or a backslash.
constexpr bool needs_escape(uint64_t w) {
  return ((w - 0x20 * kOnes) & ~w & kHighBits) != 0 || has_zero_byte(w ^ ('"' * kOnes)) ||
         has_zero_byte(w ^ ('\\' * kOnes));
}
}  // namespace

JsonWriter::JsonWriter(Sink sink, size_t buffer_bytes)
    : buffer_(std::make_shared<Buffer>(std::move(sink), buffer_bytes)) {}

JsonWriter::~JsonWriter() = default;

void JsonWriter::raw(std::string_view text) { buffer_->write_characters(text.data(), text.size()); }

void JsonWriter::value(const Json& j) {
  nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter_t<char>(buffer_), ' ',
                                       Json::error_handler_t::replace);
  s.dump(j, false, false, 0);
}

void JsonWriter::string(std::string_view text) {
  // Text that is not valid UTF-8 takes the serializer's path, which replaces what is invalid.
  if (!is_valid_utf8(text)) return value(Json(std::string(text)));
  Buffer& b = *buffer_;
  b.write_character('"');
  size_t run = 0;  // start of the bytes not yet written
  for (size_t i = 0; i < text.size(); ++i) {
    // Eight bytes at a time past those that stand as they are.
    for (uint64_t w; i + 8 <= text.size(); i += 8) {
      std::memcpy(&w, text.data() + i, 8);
      if (needs_escape(w)) break;
    }
    if (i >= text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    if (i > run) b.write_characters(text.data() + run, i - run);
    run = i + 1;
    char escaped[7] = {'\\', 0, 0, 0, 0, 0, 0};
    size_t len = 2;
    switch (c) {
      case '\b': escaped[1] = 'b'; break;
      case '\t': escaped[1] = 't'; break;
      case '\n': escaped[1] = 'n'; break;
      case '\f': escaped[1] = 'f'; break;
      case '\r': escaped[1] = 'r'; break;
      case '"': escaped[1] = '"'; break;
      case '\\': escaped[1] = '\\'; break;
      default: {
        static constexpr char hex[] = "0123456789abcdef";
        escaped[1] = 'u';
        escaped[2] = '0';
        escaped[3] = '0';
        escaped[4] = hex[c >> 4];
        escaped[5] = hex[c & 0xF];
        len = 6;
      }
    }
    b.write_characters(escaped, len);
  }
  if (text.size() > run) b.write_characters(text.data() + run, text.size() - run);
  b.write_character('"');
}

void JsonWriter::integer(int64_t n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  buffer_->write_characters(digits, static_cast<size_t>(end - digits));
}

void JsonWriter::null() { buffer_->write_characters("null", 4); }

void JsonWriter::flush() { buffer_->drain(); }

size_t JsonWriter::written() const { return buffer_->total; }

}  // namespace quillora
