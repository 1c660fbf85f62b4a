#pragma once
// JSON text written in pieces to a sink (a stream, a file), so that a large answer is never held
// as one text beside its tree.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/json.hpp"

namespace quillora {

class JsonWriter {
 public:
  // Receives the text in pieces of at most `buffer_bytes`, in order (a long text handed to raw()
  // or string() in whole pieces straight from the caller's memory, without a copy).
  using Sink = std::function<void(const char* data, size_t size)>;
  explicit JsonWriter(Sink sink, size_t buffer_bytes = 64 * 1024);
  ~JsonWriter();
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // Text as it stands (punctuation and keys the caller knows to be valid JSON).
  void raw(std::string_view text);
  // A value as compact JSON, invalid UTF-8 replaced (as dump_json writes it).
  void value(const Json& j);
  // A string, a whole number and null, each written as value() writes it, without a value to hold it.
  void string(std::string_view text);
  void integer(int64_t n);
  void null();
  // Hands what is buffered to the sink.
  void flush();
  // Bytes written so far, buffered ones included.
  size_t written() const;

 private:
  struct Buffer;
  std::shared_ptr<Buffer> buffer_;
};

}  // namespace quillora
