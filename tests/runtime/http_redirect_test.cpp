// Redirects are followed hop by hop under the transport rule, credentials never travel to another
// origin, a redirect that is not followed is the answer with its body, and a body limit, a
// streaming reader or an answer decided at its head holds for what actually arrives.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "runtime/http_client.hpp"
#include "support/mock_server.hpp"

using namespace quillora;

namespace {

class HttpRedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    // Echoes what arrived: method, body and the headers that matter here.
    auto echo = [](const httplib::Request& r, httplib::Response& res) {
      std::string text = r.method + " " + r.body + " auth=" + r.get_header_value("Authorization") +
                         " key=" + r.get_header_value("X-Api-Key") + " trace=" + r.get_header_value("X-Trace") +
                         " type=" + r.get_header_value("Content-Type");
      res.set_content(text, "text/plain");
    };
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    auto to = [](std::string target, int status) {
      return [target, status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_header("Location", target);
        res.set_content("moved", "text/plain");
      };
    };
    s.Get("/same", to("/echo", 302));
    s.Get("/other-host", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "http://localhost:" + base_.substr(base_.rfind(':') + 1) + "/echo");
    });
    s.Get("/plain-outside", to("http://updates.example.com/pkg", 302));
    s.Get("/https-outside", to("https://127.0.0.1:1/pkg", 301));
    s.Get("/loop", to("/loop", 302));
    s.Post("/see-other", to("/echo", 303));
    s.Post("/temporary", to("/echo", 307));
    s.Post("/found", to("/echo", 302));
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1 << 20, 'x'), "application/octet-stream");
    });
    s.Get("/to-big", to("/big", 302));
    // A redirect status without a Location: nothing to follow, so the body is the answer's.
    auto nowhere = [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_content("no location given", "text/plain");
    };
    s.Get("/nowhere", nowhere);
    s.Post("/nowhere", nowhere);
    // Half a body, then nothing until the test lets the rest go.
    auto stalling = [this](int status) {
      return [this, status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
          sink.write("half ", 5);
          std::unique_lock l(stall_mutex_);
          stall_cv_.wait_for(l, std::chrono::seconds(30), [this] { return go_on_; });
          sink.write("and the rest", 12);
          sink.done();
          return true;
        });
      };
    };
    s.Post("/stalls-ok", stalling(200));
    s.Post("/stalls-error", stalling(500));
    base_ = server_.start();
  }
  void TearDown() override { let_the_body_go_on(); }

  void let_the_body_go_on() {
    {
      std::lock_guard l(stall_mutex_);
      go_on_ = true;
    }
    stall_cv_.notify_all();
  }

  http::Request get(const std::string& path) {
    http::Request r;
    r.url = base_ + path;
    r.headers = {{"Authorization", "Bearer T0KEN"}, {"X-Api-Key", "K3Y"}, {"X-Trace", "t1"}};
    return r;
  }

  quillora::testing::MockServer server_;
  std::string base_;
  std::mutex stall_mutex_;
  std::condition_variable stall_cv_;
  bool go_on_ = false;
};

TEST_F(HttpRedirectTest, EachHopKeepsTheTransportRuleAndCredentialsStayWithTheirOrigin) {
  struct Case {
    std::string path;
    std::string method;
    std::string body;  // sent
    std::string want;  // the echoed text, or the error text when `fails`
    bool fails = false;
  };
  const std::vector<Case> cases{
      {"/same", "GET", "", "GET  auth=Bearer T0KEN key=K3Y trace=t1 type="},
      // localhost and 127.0.0.1 are two hosts: the bearer and the key stay behind.
      {"/other-host", "GET", "", "GET  auth= key= trace=t1 type="},
      {"/plain-outside", "GET", "", "refused redirect to http://updates.example.com: only https, or http to a loopback host",
       true},
      {"/loop", "GET", "", "Maximum (10) redirects followed", true},
      {"/see-other", "POST", "data", "GET  auth=Bearer T0KEN key=K3Y trace=t1 type="},
      {"/found", "POST", "data", "GET  auth=Bearer T0KEN key=K3Y trace=t1 type="},
      {"/temporary", "POST", "data", "POST data auth=Bearer T0KEN key=K3Y trace=t1 type=text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto req = get(c.path);
    req.method = c.method;
    if (!c.body.empty()) {
      req.body = c.body;
      req.headers.emplace_back("Content-Type", "text/plain");
    }
    auto resp = http::send_blocking(req);
    if (c.fails) {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error(), c.want);
      continue;
    }
    ASSERT_TRUE(resp) << resp.error();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.want);
  }

  // A redirect to https elsewhere is allowed (this one then fails to connect, as it must).
  auto https = http::send_blocking(get("/https-outside"));
  ASSERT_FALSE(https);
  EXPECT_EQ(https.error().find("refused redirect"), std::string::npos) << https.error();

  // Not following: the redirect itself is the answer.
  auto req = get("/same");
  req.follow_redirects = false;
  auto moved = http::send_blocking(req);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->header("location"), "/echo");
}

TEST_F(HttpRedirectTest, AnUnfollowedRedirectIsTheAnswerWithItsBody) {
  struct Case {
    std::string path;
    std::string method;
    bool follow_body_dropping;
    long status;
    std::string body;
  };
  const std::vector<Case> cases{
      {"/nowhere", "GET", true, 302, "no location given"},
      {"/nowhere", "POST", true, 302, "no location given"},
      // A caller that wants its body delivered: a redirect that would drop it is the answer.
      {"/found", "POST", false, 302, "moved"},
      {"/see-other", "POST", false, 303, "moved"},
      // One that keeps method and body is still followed.
      {"/temporary", "POST", false, 200, "POST data auth=Bearer T0KEN key=K3Y trace=t1 type=text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto req = get(c.path);
    req.method = c.method;
    if (c.method == "POST") {
      req.body = "data";
      req.headers.emplace_back("Content-Type", "text/plain");
    }
    req.follow_body_dropping_redirects = c.follow_body_dropping;
    std::vector<long> heads;
    req.on_head = [&heads](long status) { heads.push_back(status); };
    auto resp = http::send_blocking(req);
    ASSERT_TRUE(resp) << resp.error();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
    EXPECT_EQ(heads, std::vector<long>{c.status});
  }
}

TEST_F(HttpRedirectTest, ASuccessDecidedAtTheHeadDoesNotWaitForTheBody) {
  auto ok = get("/stalls-ok");
  ok.method = "POST";
  ok.body = "ticket";
  ok.success_at_head = true;
  auto answered = http::send_blocking(ok);
  // The body is still held back: the answer came from the head alone.
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(answered->body, "");
  EXPECT_EQ(answered->reason, "OK");

  // An error status is read whole, as without the setting.
  auto failing = get("/stalls-error");
  failing.method = "POST";
  failing.body = "ticket";
  failing.success_at_head = true;
  auto pending = std::async(std::launch::async, [&] { return http::send_blocking(failing); });
  let_the_body_go_on();
  auto error = pending.get();
  ASSERT_TRUE(error) << error.error();
  EXPECT_EQ(error->status, 500);
  EXPECT_EQ(error->body, "half and the rest");
}

TEST(HttpRedirectHeaders, OnlyTheSameOriginKeepsCredentials) {
  const std::vector<std::pair<std::string, std::string>> headers{
      {"Authorization", "Bearer a"}, {"cookie", "c"}, {"x-goog-api-key", "g"}, {"Accept", "*/*"}};
  struct Case {
    const char* to;
    size_t kept;
  };
  for (const Case& c : std::vector<Case>{{"https://api.example.com/v2", 4},
                                         {"https://api.example.com:443/x", 4},
                                         {"https://API.example.com/x", 4},
                                         {"https://api.example.com:8443/x", 1},
                                         {"http://api.example.com/x", 1},
                                         {"https://evil.example.com/x", 1},
                                         {"not a url", 1}})
    EXPECT_EQ(http::redirect_headers(headers, "https://api.example.com/v1", c.to).size(), c.kept) << c.to;
}

TEST_F(HttpRedirectTest, BodyLimitAndStreamingHoldForWhatArrives) {
  auto limited = get("/to-big");
  limited.max_body_bytes = 1000;
  auto refused = http::send_blocking(limited);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "response body larger than the limit of 1000 bytes");

  // A streamed answer behind a redirect: the head callback and the chunks see only the final hop.
  std::string streamed;
  std::vector<long> heads;
  std::vector<long> chunk_statuses;
  auto streaming = get("/to-big");
  streaming.on_head = [&](long status) { heads.push_back(status); };
  streaming.on_chunk = [&](const http::Response& head, std::string_view piece) {
    if (chunk_statuses.empty() || chunk_statuses.back() != head.status) chunk_statuses.push_back(head.status);
    streamed.append(piece);
    return true;
  };
  auto whole = http::send_blocking(streaming);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->raw_body.empty());
  EXPECT_EQ(streamed, std::string(1 << 20, 'x'));  // the redirect's own body ("moved") is not part of it
  EXPECT_EQ(heads, std::vector<long>{200});
  EXPECT_EQ(chunk_statuses, std::vector<long>{200});

  auto stopping = get("/big");
  stopping.on_chunk = [](const http::Response&, std::string_view) { return false; };
  auto stopped = http::send_blocking(stopping);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Request cancelled");
}

}  // namespace
