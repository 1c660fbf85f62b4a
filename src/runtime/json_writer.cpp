#include "runtime/json_writer.hpp"

#include <malloc.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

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

void JsonWriter::string(std::string_view text) {
  // Text that is not valid UTF-8 takes the serializer's path, which replaces what is invalid.
  if (!is_valid_utf8(text)) return value(Json(std::string(text)));
  Buffer& b = *buffer_;
  b.write_character('"');
  size_t run = 0;  // start of the bytes not yet written
  for (size_t i = 0; i < text.size(); ++i) {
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

namespace {
// Large answers that follow one another within this gap make a run (a script reading one long
// conversation again and again, a user opening long conversations one after another).
constexpr auto kRunGap = std::chrono::seconds(10);

// Gives the heap's free pages back once it pays. A large answer that follows none within the gap
// gives them back at once. The later answers of a run leave them for the next one, which would
// otherwise fault in as many fresh pages as it builds (tens of thousands for a 100,000-item list);
// the run's pages go back on a thread of their own once the gap has passed without another.
class FreeMemory {
 public:
  void after_large_answer() {
    auto now = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    bool in_run = last_ && now - *last_ < kRunGap;
    last_ = now;
    if (!in_run) {
      lock.unlock();
      ::malloc_trim(0);
      return;
    }
    due_ = now + kRunGap;
    if (!waiting_) {
      waiting_ = true;
      std::thread([this] { wait_for_the_run_to_end(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  void wait_for_the_run_to_end() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!due_) {
        cv_.wait(lock);
      } else if (auto due = *due_; std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock, due);
      } else {
        due_.reset();
        lock.unlock();
        ::malloc_trim(0);
        lock.lock();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> last_, due_;
  bool waiting_ = false;  // the thread that gives a run's pages back has started
};
}  // namespace

void give_back_free_memory() {
  static auto* memory = new FreeMemory();  // never destroyed: its thread waits until the process ends
  memory->after_large_answer();
}

}  // namespace quillora
