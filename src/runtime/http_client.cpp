#include "runtime/http_client.hpp"

#include <fmt/format.h>

#include <curl/curl.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "runtime/json.hpp"

namespace quillora::http {

std::optional<std::string> Response::header(std::string_view name) const {
  std::string l(name);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [k, v] : headers)
    if (k == l) return v;
  return std::nullopt;
}

std::string_view canonical_reason(long s) {
  switch (s) {
    case 200: return "OK"; case 201: return "Created"; case 202: return "Accepted"; case 204: return "No Content";
    case 301: return "Moved Permanently"; case 302: return "Found"; case 304: return "Not Modified";
    case 400: return "Bad Request"; case 401: return "Unauthorized"; case 403: return "Forbidden";
    case 404: return "Not Found"; case 405: return "Method Not Allowed"; case 408: return "Request Timeout";
    case 409: return "Conflict"; case 413: return "Payload Too Large"; case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests"; case 500: return "Internal Server Error"; case 501: return "Not Implemented";
    case 502: return "Bad Gateway"; case 503: return "Service Unavailable"; case 504: return "Gateway Timeout";
    default: return "";
  }
}

namespace {

// One transfer in flight on the curl thread.
struct Transfer {
  Request request;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  Response response;
  std::string status_line;
  std::function<void(Result<Response>)> done;
  std::atomic<bool> cancelled{false};
  bool body_too_large = false;
  char error_buffer[CURL_ERROR_SIZE] = {0};
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request.discard_body) return size * n;
  if (size * n > t->request.max_body_bytes - t->response.raw_body.size()) {
    t->body_too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t->response.raw_body.append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response (redirect or 100 Continue)
    auto sp = line.find(' ');
    auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
    t->response.reason = sp2 == std::string_view::npos ? "" : std::string(line.substr(sp2 + 1));
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    t->response.headers.emplace_back(std::move(name), std::string(value));
  }
  return size * n;
}

// The curl multi loop on its own thread; new transfers and cancellations wake it at once.
class Engine {
 public:
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { loop(); });
    thread_.detach();
  }

  void add(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  void cancel(const std::shared_ptr<Transfer>& t) {
    t->cancelled = true;
    {
      std::lock_guard lock(mutex_);
      cancels_.push_back(t);
    }
    curl_multi_wakeup(multi_);
  }

  static Engine& get() {
    static Engine* e = new Engine();
    return *e;
  }

 private:
  void start(std::shared_ptr<Transfer> t) {
    CURL* e = curl_easy_init();
    t->easy = e;
    const Request& r = t->request;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
    if (r.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout->count()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    for (const auto& [k, v] : r.headers)
      t->header_list = curl_slist_append(t->header_list, (k + ": " + v).c_str());
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    if (r.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (r.body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
    }
    active_.emplace(e, std::move(t));
    curl_multi_add_handle(multi_, e);
  }

  void finish(CURL* e, Result<Response> result) {
    auto it = active_.find(e);
    if (it == active_.end()) return;
    auto t = it->second;
    active_.erase(it);
    curl_multi_remove_handle(multi_, e);
    curl_easy_cleanup(e);
    curl_slist_free_all(t->header_list);
    t->header_list = nullptr;
    t->easy = nullptr;
    auto done = std::move(t->done);
    if (done) done(std::move(result));
  }

  void loop() {
    for (;;) {
      std::deque<std::shared_ptr<Transfer>> pending, cancels;
      {
        std::lock_guard lock(mutex_);
        pending.swap(pending_);
        cancels.swap(cancels_);
      }
      for (auto& t : pending) {
        if (t->cancelled) {
          auto done = std::move(t->done);
          if (done) done(fail("Request cancelled"));
        } else {
          start(std::move(t));
        }
      }
      for (auto& t : cancels)
        if (t->easy) finish(t->easy, fail("Request cancelled"));

      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        CURL* e = m->easy_handle;
        auto it = active_.find(e);
        if (it == active_.end()) continue;
        Transfer* t = it->second.get();
        if (m->data.result == CURLE_OK) {
          long status = 0;
          curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
          t->response.status = status;
          if (t->response.reason.empty()) t->response.reason = std::string(canonical_reason(status));
          t->response.body = lossy_utf8(t->response.raw_body);
          finish(e, std::move(t->response));
        } else if (m->data.result == CURLE_OPERATION_TIMEDOUT) {
          finish(e, fail("Request timed out"));
        } else if (t->body_too_large) {
          finish(e, fail(fmt::format("response body larger than the limit of {} bytes", t->request.max_body_bytes)));
        } else {
          std::string msg = t->error_buffer[0] ? t->error_buffer : curl_easy_strerror(m->data.result);
          finish(e, fail(msg));
        }
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Transfer>> pending_, cancels_;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
};

}  // namespace

Task<Result<Response>> send(Request request, std::optional<CancellationToken> cancel) {
  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto result = std::make_shared<std::optional<Result<Response>>>();
  t->done = [timer, result, ex](Result<Response> r) {
    asio::post(ex, [timer, result, r = std::move(r)]() mutable {
      *result = std::move(r);
      timer->cancel();
    });
  };
  size_t cancel_id = 0;
  if (cancel) cancel_id = cancel->on_cancel([t] { Engine::get().cancel(t); });
  if (!(cancel && cancel->is_cancelled())) Engine::get().add(t);
  for (;;) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (result->has_value()) break;
    // Woken without a result: this coroutine itself was cancelled (e.g. it lost a race).
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      Engine::get().cancel(t);
      break;
    }
  }
  if (cancel) cancel->remove(cancel_id);
  if (!result->has_value()) co_return fail("Request cancelled");
  co_return std::move(**result);
}

Result<Response> send_blocking(Request request, std::optional<CancellationToken> cancel) {
  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  std::promise<Result<Response>> promise;
  auto future = promise.get_future();
  t->done = [&promise](Result<Response> r) { promise.set_value(std::move(r)); };
  size_t cancel_id = 0;
  if (cancel) cancel_id = cancel->on_cancel([t] { Engine::get().cancel(t); });
  Engine::get().add(t);
  auto r = future.get();
  if (cancel) cancel->remove(cancel_id);
  return r;
}

}  // namespace quillora::http
