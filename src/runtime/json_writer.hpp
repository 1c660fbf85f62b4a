#pragma once
// JSON text written in pieces to a sink (a stream, a file), so that a large answer is never held
// as one text beside its tree; and giving freed memory back to the system after one.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/json.hpp"

namespace quillora {

// An answer this large (in bytes of JSON text) is followed by giving freed memory back.
inline constexpr size_t large_answer_bytes = 4u * 1024u * 1024u;

class JsonWriter {
 public:
  // Receives the text in pieces of at most `buffer_bytes`, in order.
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

// Called after a large answer: returns the heap's free pages to the system (glibc keeps freed
// memory otherwise), at once after a large answer that follows none in the last seconds, and after
// a run of large answers one after another only once the run has ended, so that each answer of the
// run reuses the pages of the one before instead of faulting in new ones.
void give_back_free_memory();

}  // namespace quillora
