// JSON written in pieces: the same text as one dump, in pieces no larger than the buffer.
#include <gtest/gtest.h>

#include "runtime/json_writer.hpp"

namespace quillora {
namespace {

TEST(JsonWriter, WritesTheSameTextAsOneDumpInBoundedPieces) {
  Json value = Json::array();
  for (int i = 0; i < 2000; ++i) value.push_back({{"n", i}, {"text", std::string("caf\xc3\xa9 \xff ") + std::to_string(i)}});
  for (size_t buffer : {1u, 7u, 4096u, 1u << 20}) {
    std::string out;
    size_t largest = 0, pieces = 0;
    JsonWriter w(
        [&](const char* p, size_t n) {
          out.append(p, n);
          largest = std::max(largest, n);
          ++pieces;
        },
        buffer);
    w.raw("{\"v\":");
    w.value(value);
    w.raw("}");
    EXPECT_LE(out.size(), w.written());
    w.flush();
    EXPECT_EQ(out, "{\"v\":" + dump_json(value) + "}") << buffer;
    EXPECT_EQ(w.written(), out.size());
    EXPECT_LE(largest, buffer);
    if (buffer < out.size()) {
      EXPECT_GT(pieces, 1u);
    }
  }
}

}  // namespace
}  // namespace quillora
