/*
 * Checks how the HTTP client handles header text, URL encoding and status phrases. The header test
 * runs each bad request through both the blocking and the awaitable entry point against a mock
 * server that counts requests, while the other two compare plain functions with tables.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/use_future.hpp>

#include "runtime/http_client.hpp"
#include "support/mock_server.hpp"

using namespace quillora;

namespace {

TEST(HttpHeaders, LineBreakOrNulInANameOrValueIsRefusedBeforeAnythingIsSent) {
  quillora::testing::MockServer mock;
  std::atomic<int> requests = 0;
  mock.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("ok", "text/plain");
  });
  std::string url = mock.start() + "/";
  struct Case {
    std::string name, value, expected;
  };
  const Case cases[] = {
      {"x-api-key", "SECRET\r\nX-Injected: 1", "Invalid request header `x-api-key`: the value contains CR, LF or NUL"},
      {"Authorization", "Bearer SECRET\n", "Invalid request header `Authorization`: the value contains CR, LF or NUL"},
      {"x-api-key", std::string("SECRET\0tail", 11), "Invalid request header `x-api-key`: the value contains CR, LF or NUL"},
      {"X-Evil\r\nX-Injected", "SECRET", "Invalid request header: the name contains CR, LF or NUL"},
  };
  for (const Case& c : cases) {
    // The bad header comes second, so checking just the first one would not be enough.
    http::Request r{.url = url, .headers = {{"Accept", "text/plain"}, {c.name, c.value}}};
    auto blocking = http::send_blocking(r);
    ASSERT_FALSE(blocking);
    // Comparing the whole message also shows that it names the header but does not repeat the
    // value.
    EXPECT_EQ(blocking.error(), c.expected);
    // The coroutine runs on the global runtime while get() blocks this thread until its result is
    // there.
    auto awaited = asio::co_spawn(Runtime::global().executor(), http::send(r), asio::use_future).get();
    ASSERT_FALSE(awaited);
    EXPECT_EQ(awaited.error(), c.expected);
  }
  EXPECT_EQ(requests.load(), 0);
  // Clean headers still go out.
  auto fine = http::send_blocking({.url = url, .headers = {{"x-api-key", "SECRET"}}});
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->status, 200);
  EXPECT_EQ(requests.load(), 1);
}

// Encoding goes byte by byte with uppercase hex digits, so é, two bytes in UTF-8, becomes two
// escapes.
TEST(HttpHeaders, PercentEncodingKeepsOnlyUnreservedCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"AIzaSy-_.~09azAZ", "AIzaSy-_.~09azAZ"},
      {"a b&c=d/e?f#g+h%", "a%20b%26c%3Dd%2Fe%3Ff%23g%2Bh%25"},
      {"\r\n", "%0D%0A"},
      {"é", "%C3%A9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(http::percent_encode(in), out) << in;
}

// A status without a standard phrase, such as 529, gives an empty string.
TEST(HttpHeaders, StandardReasonPhrases) {
  const std::pair<long, std::string> cases[] = {
      {200, "OK"}, {401, "Unauthorized"}, {418, "I'm a teapot"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {529, ""}, {599, ""},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(http::canonical_reason(status), phrase) << status;
}

}  // namespace
