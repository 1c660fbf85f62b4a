// The guard of outside text on its own: every spelling of a secret found on the decoded text and
// replaced as the peer wrote it, cuts that never leave part of a secret, what counts as a secret,
// and the secrets held for the log.
#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "logging/redaction.hpp"
#include "support/log_capture.hpp"

namespace quillora {
namespace {

// One secret with a slash, a plus, a space, a quote, an accent and a character beyond the basic
// plane; each row is one way a peer may write it back.
TEST(SecretSet, FindsEverySpellingOnTheDecodedText) {
  const SecretSet secrets{"a/b+c d\"\xC3\xA9\xF0\x9F\x94\x91-12345"};
  struct Row {
    const char* spelling;
    std::string in, out;
  };
  const Row rows[] = {
      {"raw", "x a/b+c d\"\xC3\xA9\xF0\x9F\x94\x91-12345 y", "x [redacted] y"},
      {"percent-encoded", "?k=a%2Fb%2Bc%20d%22%C3%A9%F0%9F%94%91-12345&z", "?k=[redacted]&z"},
      {"lower-case hex", "a%2fb%2bc%20d%22%c3%a9%f0%9f%94%91-12345", "[redacted]"},
      {"form-encoded", "k=a%2Fb%2Bc+d%22%C3%A9%F0%9F%94%91-12345", "k=[redacted]"},
      {"JSON with \\/", R"("a\/b+c d\"é🔑-12345")", R"("[redacted]")"},
      {"JSON \\u throughout",
       R"("\u0061\u002F\u0062\u002b\u0063\u0020\u0064\u0022\u00e9\uD83D\uDD11\u002d\u0031\u0032\u0033\u0034\u0035")",
       R"("[redacted]")"},
      {"a mix", R"(a%2F\u0062+c%20d\"\u00E9%F0%9F%94%91\u002d12345)", "[redacted]"},
      {"twice, back to back", "a/b+c d\"\xC3\xA9\xF0\x9F\x94\x91-12345a%2Fb%2Bc%20d%22%C3%A9%F0%9F%94%91-12345",
       "[redacted][redacted]"},
      {"a space written as a plus", "a/b+c+d\"\xC3\xA9\xF0\x9F\x94\x91-12345", "[redacted]"},
      {"cut short", "a/b+c d\"\xC3\xA9\xF0\x9F\x94\x91-1234", "a/b+c d\"\xC3\xA9\xF0\x9F\x94\x91-1234"},
      {"a lone surrogate is no character", R"(a\/b+c d\"\u00e9\uD83D-12345)", R"(a\/b+c d\"\u00e9\uD83D-12345)"},
  };
  for (const auto& r : rows) EXPECT_EQ(secrets.redact(r.in), r.out) << r.spelling;
}

// Secrets that hold the escapes' own characters are found raw as well as encoded; where one
// secret holds another, or two matches overlap, their union goes.
TEST(SecretSet, KeepsRawValuesAndMergesOverlaps) {
  const SecretSet secrets{"100%25off\\now", "sk-ant-0123456789", "sk-ant-0123", "short", "deadbeef0123", "nightowl-0123"};
  EXPECT_EQ(secrets.redact("raw 100%25off\\now."), "raw [redacted].");
  EXPECT_EQ(secrets.redact("after a percent sign: 50%deadbeef0123"), "after a percent sign: 50%[redacted]");
  EXPECT_EQ(secrets.redact("after a backslash: C:\\nightowl-0123"), "after a backslash: C:\\[redacted]");
  EXPECT_EQ(secrets.redact("encoded 100%2525off%5Cnow."), "encoded [redacted].");
  EXPECT_EQ(secrets.redact(R"(json "100%25off\\now")"), R"(json "[redacted]")");
  EXPECT_EQ(secrets.redact("sk-ant-0123456789"), "[redacted]");
  EXPECT_EQ(secrets.redact("sk-ant-0123 and sk-ant-01234"), "[redacted] and [redacted]4");
  EXPECT_EQ(secrets.redact("a short text"), "a short text");
  const SecretSet overlapping{"abcdefgh", "efghijkl"};
  EXPECT_EQ(overlapping.redact("-abcdefghijkl-"), "-[redacted]-");
  EXPECT_TRUE(SecretSet{}.empty());
  EXPECT_TRUE(SecretSet{"seven77"}.empty());
  std::string untouched = "no secret here";
  EXPECT_FALSE(secrets.redact_in_place(untouched));
}

// A cut text keeps its first bytes up to the cut, on a character boundary, and every secret that
// starts before the cut goes whole, spelled as it may be.
TEST(SecretSet, CutsAfterRedacting) {
  const SecretSet secrets{"tok-0123456789abcdef"};
  const std::string head(10, 'x');
  struct Row {
    std::string in;
    size_t max;
    std::string out;
  };
  const Row rows[] = {
      {head + "tok-0123456789abcdef tail", 15, head + "[redacted]"},
      {head + "tok%2D0123456789abcdef tail", 12, head + "[redacted]"},
      {head + "tok-0123456789abcdef", 10, head},
      {head + "tok-0123456789abcdef tail", 100, head + "[redacted] tail"},
      {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9"},
  };
  for (const auto& r : rows) EXPECT_EQ(secrets.redact_prefix(r.in, r.max), r.out) << r.in << " at " << r.max;
  EXPECT_EQ(secrets.margin(), 20u * SecretSet::kLongestSpelling);
  EXPECT_EQ(SecretSet{}.redact_prefix("abcdef", 3), "abc");
}

TEST(SecretRule, CredentialNames) {
  for (const char* name : {"API_KEY", "apiKey", "GITHUB_TOKEN", "client_secret", "DB_PASSWORD", "PASSWD", "SMTP_PASS",
                           "MYSQL_PWD", "Authorization", "X-Auth-Token", "AWS_CREDENTIALS", "Cookie", "SESSION_ID",
                           "PRIVATE_KEY_PEM", "OAUTH_AUTHORIZATION", "AUTHOR_TOKEN"})
    EXPECT_TRUE(is_credential_name(name)) << name;
  for (const char* name : {"DATA_DIR", "ORG_NAME", "DEFAULT_MODE", "BASE_URL", "REGION", "PWD", "OLDPWD",
                           "GIT_AUTHOR_NAME", "gitAuthorEmail", "PORT", "Content-Type"})
    EXPECT_FALSE(is_credential_name(name)) << name;
}

TEST(SecretRule, WhatEachSourceAdds) {
  struct Row {
    const char* what;
    std::function<void(SecretSet&)> add;
    std::vector<std::string> secrets;
  };
  const Row rows[] = {
      {"a bearer header", [](SecretSet& s) { add_if_credential(s, "Authorization", "Bearer tok-0123456789"); },
       {"tok-0123456789"}},
      {"a basic proxy header", [](SecretSet& s) { add_if_credential(s, "proxy-authorization", "Basic dXNlcjpwYXNzd29yZA=="); },
       {"dXNlcjpwYXNzd29yZA=="}},
      {"a header without a scheme word", [](SecretSet& s) { add_if_credential(s, "Authorization", "tok-0123456789 x"); },
       {"tok-0123456789 x"}},
      {"a credential header", [](SecretSet& s) { add_if_credential(s, "X-Api-Key", "key-0123456789"); }, {"key-0123456789"}},
      {"a plain variable", [](SecretSet& s) { add_if_credential(s, "DATA_DIR", "/srv/data-2024"); }, {}},
      {"an address",
       [](SecretSet& s) { add_url_secrets(s, "https://ann:pw%2F0123456@host.example/mcp?api_key=k%2B0123456789&region=eu+west+1&flag"); },
       {"ann:pw/0123456", "pw/0123456", "k+0123456789", "eu west 1"}},
      {"an address without secrets", [](SecretSet& s) { add_url_secrets(s, "https://host.example/mcp/v1"); }, {}},
  };
  for (const auto& r : rows) {
    SecretSet s;
    r.add(s);
    EXPECT_EQ(s.values(), r.secrets) << r.what;
  }
}

// A log line loses every secret a live hold holds, in any spelling, whoever writes it; once the
// hold ends, the line stands as written.
TEST(HeldSecrets, NoLogLineCarriesThem) {
  testing::LogCapture logs;
  const std::string secret = "held/secret+0123";
  {
    SecretHold hold(SecretSet{secret});
    SecretHold copy = hold;
    LOG_WARN("quillora_tallisen::test", "raw {} encoded held%2Fsecret%2B0123 escaped held\\/secret\\u002b0123", secret);
  }
  LOG_WARN("quillora_tallisen::test", "after {}", secret);
  std::string text = logs.text();
  EXPECT_NE(text.find("raw [redacted] encoded [redacted] escaped [redacted]"), std::string::npos) << text;
  EXPECT_NE(text.find("after " + secret), std::string::npos) << text;
}

}  // namespace
}  // namespace quillora
