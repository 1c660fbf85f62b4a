#include "runtime/json_writer.hpp"

#include <malloc.h>

namespace quillora {

struct JsonWriter::Buffer : nlohmann::detail::output_adapter_protocol<char> {
  Sink sink;
  std::string pending;
  size_t capacity;
  size_t total = 0;

  Buffer(Sink s, size_t c) : sink(std::move(s)), capacity(c > 0 ? c : 1) { pending.reserve(capacity); }
  void write_character(char c) override {
    pending.push_back(c);
    ++total;
    if (pending.size() >= capacity) drain();
  }
  void write_characters(const char* s, std::size_t n) override {
    total += n;
    while (n > 0) {
      size_t room = capacity - pending.size();
      size_t take = n < room ? n : room;
      pending.append(s, take);
      s += take;
      n -= take;
      if (pending.size() >= capacity) drain();
    }
  }
  void drain() {
    if (pending.empty()) return;
    sink(pending.data(), pending.size());
    pending.clear();
  }
};

JsonWriter::JsonWriter(Sink sink, size_t buffer_bytes)
    : buffer_(std::make_shared<Buffer>(std::move(sink), buffer_bytes)) {}

JsonWriter::~JsonWriter() = default;

void JsonWriter::raw(std::string_view text) { buffer_->write_characters(text.data(), text.size()); }

void JsonWriter::value(const Json& j) {
  nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter_t<char>(buffer_), ' ',
                                       Json::error_handler_t::replace);
  s.dump(j, false, false, 0);
}

void JsonWriter::flush() { buffer_->drain(); }

size_t JsonWriter::written() const { return buffer_->total; }

void give_back_free_memory() { ::malloc_trim(0); }

}  // namespace quillora
