/*
 * Tests the vault's text encodings: base64 in both directions and the UTF-8 check. Tables pair an
 * input with its exact result or its full error text, so they also fix which fault is reported
 * first and at which position. No database or home folder is needed.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/ids.hpp"
#include "vault/encoding.hpp"

using namespace quillora;

// Bits that no byte uses must be zero, so that each byte string has one encoding. In "Zg==" the g
// is 32, binary 100000, and its last four bits are dropped; h is 33, binary 100001, so "Zh=="
// would lose a set bit and is refused.
TEST(VaultBase64, StrictDecodingAcceptsOnlyCanonicalPaddedText) {
  struct Case {
    const char* text;
    const char* decoded;  // null when an error is expected
    const char* error;
  };
  // A single symbol left after the groups of four carries 6 bits, less than a byte, so no padding
  // can complete it and the length is reported: 5 for "Zm9vY". Two or three left over lack only
  // padding. Symbols are reported by byte value and offsets count from 0, so the "=" in "Zg=a" is
  // symbol 61 at offset 2.
  const Case cases[] = {
      {"", "", nullptr},
      {"Zg==", "f", nullptr},
      {"Zm8=", "fo", nullptr},
      {"Zm9v", "foo", nullptr},
      {"Zm9vYmFy", "foobar", nullptr},
      {"Zm9vYg==", "foob", nullptr},
      // padding left out or short
      {"Zg", nullptr, "Invalid padding"},
      {"Zm9", nullptr, "Invalid padding"},
      {"Zg=", nullptr, "Invalid padding"},
      {"Zm9vYg=", nullptr, "Invalid padding"},
      // a lone symbol at the end
      {"Z", nullptr, "Invalid input length: 1"},
      {"Zm9vY", nullptr, "Invalid input length: 5"},
      // line breaks and foreign symbols
      {"Zm9v\n", nullptr, "Invalid symbol 10, offset 4."},
      {"Zm\n9v", nullptr, "Invalid symbol 10, offset 2."},
      {"Zm9v\r\nYmFy", nullptr, "Invalid symbol 13, offset 4."},
      {"Zm9v-A==", nullptr, "Invalid symbol 45, offset 4."},
      {"Zm9v_A==", nullptr, "Invalid symbol 95, offset 4."},
      // padding in the wrong place
      {"====", nullptr, "Invalid symbol 61, offset 0."},
      {"Z===", nullptr, "Invalid symbol 61, offset 1."},
      {"Zg=a", nullptr, "Invalid symbol 61, offset 2."},
      {"Zg==Zg==", nullptr, "Invalid symbol 61, offset 2."},
      {"Zg===", nullptr, "Invalid symbol 61, offset 2."},
      // leftover bits of the last symbol must be zero
      {"Zh==", nullptr, "Invalid last symbol 104, offset 1."},
      {"Zm9=", nullptr, "Invalid last symbol 57, offset 2."},
      {"Zm9vYh==", nullptr, "Invalid last symbol 104, offset 5."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto r = vault::base64_decode(tc.text);
    if (tc.decoded) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, tc.decoded);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), tc.error);
    }
  }
}

TEST(VaultBase64, EncodingRoundTripsEveryLengthAndByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(vault::base64_decode(vault::base64_encode(all)).value(), all);
  for (size_t n = 0; n < 70; ++n) {
    std::string bytes(n, '\0');
    // Length 0 has nothing to fill, but the empty text must round-trip as well.
    if (n) ids::random_bytes(bytes.data(), n);
    std::string text = vault::base64_encode(bytes);
    // Each started group of three bytes gives four symbols: 4 bytes give (4 + 2) / 3 * 4 = 8.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto back = vault::base64_decode(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, bytes);
  }
  // The 16 bits split into 62, 63 and 60, which covers the two symbols where the standard alphabet
  // differs from the URL one.
  EXPECT_EQ(vault::base64_encode("\xfb\xff"), "+/8=");
}

TEST(VaultUtf8, CheckNamesTheFirstBadSequence) {
  struct Case {
    // A std::string, because one case has a zero byte in the middle, which would end a C string.
    std::string bytes;
    const char* error;  // null: valid
  };
  // "Incomplete" means the text ends inside a sequence that was valid so far. "Invalid" counts the
  // bytes that were valid before the bad one, at least 1: E2 82 before "(" gives 2, E2 before "("
  // gives 1. The index is where the sequence starts, not where the bad byte stands.
  const Case cases[] = {
      {"", nullptr},
      {"plain ascii", nullptr},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91", nullptr},
      {"\xC3", "incomplete utf-8 byte sequence from index 0"},
      {"ab\xC3", "incomplete utf-8 byte sequence from index 2"},
      {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"\xF0\x9F\x94", "incomplete utf-8 byte sequence from index 0"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC3(", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE2(\xA1", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"x\xF0\x9F\x94(", "invalid utf-8 sequence of 3 bytes from index 1"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xF5\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {std::string("a\0\xFF", 3), "invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const auto& tc : cases) {
    // PrintToString escapes the bytes, so a failing case stays readable.
    SCOPED_TRACE(::testing::PrintToString(tc.bytes));
    auto r = vault::check_utf8(tc.bytes);
    if (!tc.error) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), tc.error);
    }
  }
}
