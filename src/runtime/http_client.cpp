#include "runtime/http_client.hpp"

#include <fmt/format.h>

#include <curl/curl.h>
#include <dlfcn.h>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

#include "runtime/json.hpp"
#include "runtime/settings.hpp"
#include "runtime/set_once.hpp"

namespace quillora::http {

namespace {
// libcurl is loaded when the first address is read or the first request made, not with the
// program: it brings the TLS, LDAP and SSH libraries and theirs, whose loading and relocation
// would lengthen every start, and most starts make no request.
#define QT_CURL_FUNCTIONS(X)                                                                        \
  X(global_init) X(multi_init) X(multi_wakeup) X(multi_add_handle) X(multi_remove_handle) X(multi_perform) \
  X(multi_info_read) X(multi_poll) X(easy_init) X(easy_setopt) X(easy_getinfo) X(easy_strerror)          \
  X(easy_cleanup) X(slist_append) X(slist_free_all) X(url) X(url_set) X(url_get) X(url_cleanup) X(free)

// The functions used here, each named without the library's prefix.
struct CurlLibrary {
#define QT_CURL_SLOT(name) decltype(&::curl_##name) name;
  QT_CURL_FUNCTIONS(QT_CURL_SLOT)
#undef QT_CURL_SLOT
};

// The library as loaded, once: its functions, or why it cannot be had.
struct LoadedCurl {
  std::optional<CurlLibrary> library;
  std::string error;
};

const LoadedCurl& curl_library() {
  static const LoadedCurl loaded = [] {
    LoadedCurl out;
    void* handle = ::dlopen(kNetworkLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* e = ::dlerror();
      out.error = fmt::format("the network library {} cannot be loaded: {}", kNetworkLibrary, e ? e : "unknown error");
      return out;
    }
    CurlLibrary lib{};
    bool complete = true;
    auto take = [&](auto& slot, const char* name) {
      void* symbol = ::dlsym(handle, name);
      if (!symbol) {
        complete = false;
        out.error = fmt::format("the network library {} lacks {}", kNetworkLibrary, name);
      }
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
    };
#define QT_CURL_TAKE(name) take(lib.name, "curl_" #name);
    QT_CURL_FUNCTIONS(QT_CURL_TAKE)
#undef QT_CURL_TAKE
    if (complete) out.library = lib;
    return out;
  }();
  return loaded;
}

// The library where it is known to be loaded already (the transfer engine runs only then).
const CurlLibrary& curl() { return *curl_library().library; }
#undef QT_CURL_FUNCTIONS
}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  std::string l(name);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [k, v] : headers)
    if (k == l) return v;
  return std::nullopt;
}

std::string_view canonical_reason(long s) {
  switch (s) {
    case 100: return "Continue"; case 101: return "Switching Protocols"; case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK"; case 201: return "Created"; case 202: return "Accepted";
    case 203: return "Non Authoritative Information"; case 204: return "No Content"; case 205: return "Reset Content";
    case 206: return "Partial Content"; case 207: return "Multi-Status"; case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices"; case 301: return "Moved Permanently"; case 302: return "Found";
    case 303: return "See Other"; case 304: return "Not Modified"; case 305: return "Use Proxy";
    case 307: return "Temporary Redirect"; case 308: return "Permanent Redirect";
    case 400: return "Bad Request"; case 401: return "Unauthorized"; case 402: return "Payment Required";
    case 403: return "Forbidden"; case 404: return "Not Found"; case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable"; case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout"; case 409: return "Conflict"; case 410: return "Gone";
    case 411: return "Length Required"; case 412: return "Precondition Failed"; case 413: return "Payload Too Large";
    case 414: return "URI Too Long"; case 415: return "Unsupported Media Type"; case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed"; case 418: return "I'm a teapot"; case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity"; case 423: return "Locked"; case 424: return "Failed Dependency";
    case 425: return "Too Early"; case 426: return "Upgrade Required"; case 428: return "Precondition Required";
    case 429: return "Too Many Requests"; case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error"; case 501: return "Not Implemented"; case 502: return "Bad Gateway";
    case 503: return "Service Unavailable"; case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported"; case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage"; case 508: return "Loop Detected"; case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

bool is_safe_header_text(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Status check_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_safe_header_text(name)) return fail("Invalid request header: the name contains CR, LF or NUL");
    if (!is_safe_header_text(value))
      return fail("Invalid request header `" + name + "`: the value contains CR, LF or NUL");
  }
  return {};
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

namespace {

constexpr int kMaxRedirects = 10;

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Scheme, host and port of an absolute address (the port filled in for http and https).
std::optional<Origin> origin_of(std::string_view url) {
  if (!curl_library().library) return std::nullopt;
  const CurlLibrary& lib = curl();
  CURLU* u = lib.url();
  if (!u) return std::nullopt;
  std::optional<Origin> out;
  std::string text(url);
  if (lib.url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (lib.url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        lib.url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        lib.url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      out = Origin{lower(scheme), lower(host), port};
    lib.free(scheme);
    lib.free(host);
    lib.free(port);
  }
  lib.url_cleanup(u);
  return out;
}

bool is_credential_header(std::string_view name) {
  std::string n = lower(name);
  return n == "authorization" || n == "proxy-authorization" || n == "cookie" || n.ends_with("api-key");
}

bool is_redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Whether following this redirect turns the request into a GET without its body.
bool turns_into_get(std::string_view method, long status) {
  return status == 303 ? method != "HEAD" : ((status == 301 || status == 302) && method == "POST");
}

// A request the transport must never send twice: it carries a body or its method is not
// idempotent. Such a request never takes a kept-alive connection, since curl sends a request again
// on a fresh connection when a reused one turns out to be dead before the answer.
bool needs_fresh_connection(const Request& r) {
  if (r.body) return true;
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "PUT", "DELETE", "TRACE"})
    if (r.method == m) return false;
  return true;
}

// One transfer in flight on the curl thread.
struct Transfer {
  Request request;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  Response response;
  std::string status_line;
  std::function<void(Outcome<Response>)> done;
  std::atomic<bool> cancelled{false};
  bool head_seen = false;
  bool stopped_at_head = false;  // a successful head ended the transfer (success_at_head)
  char error_buffer[CURL_ERROR_SIZE] = {0};
  int redirects = 0;
  std::optional<std::chrono::steady_clock::time_point> started;  // of the first hop
  uint64_t body_bytes = 0;              // of the current hop
  size_t body_sent = 0;  // of the request's body, handed to the transport on the current hop
  std::optional<Error> abort_error;  // why a body callback stopped the transfer
};

// Whether the answer of the current hop is a redirect that is followed: only then is its body
// nobody's business. Without a Location header, or when following would drop the body the caller
// wants delivered, the answer is the final one.
bool follows(const Transfer& t, long status) {
  const Request& r = t.request;
  if (!r.follow_redirects || !is_redirect_status(status) || !t.response.header("location")) return false;
  return r.follow_body_dropping_redirects || !(r.body && turns_into_get(r.method, status));
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const Request& r = t->request;
  long status = 0;
  curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (follows(*t, status)) return len;
  if (r.on_chunk) {
    if (t->response.status == 0) {
      t->response.status = status;
      if (t->response.reason.empty()) t->response.reason = std::string(canonical_reason(status));
    }
    if (t->cancelled || !r.on_chunk(t->response, std::string_view(data, len))) {
      t->abort_error = Error(ErrorKind::cancelled, "Request cancelled");
      return 0;
    }
    return len;
  }
  t->body_bytes += len;
  if (t->body_bytes > r.max_body_bytes) {
    t->abort_error = Error(ErrorKind::too_large,
                           fmt::format("response body larger than the limit of {} bytes", r.max_body_bytes));
    return 0;  // ends the transfer with a write error
  }
  if (r.discard_body) return len;
  t->response.raw_body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // End of one response head: interim (1xx) and followed redirects are not the final one.
    long status = 0;
    curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || follows(*t, status) || t->head_seen) return size * n;
    t->head_seen = true;
    if (t->request.on_head) t->request.on_head(status);
    if (t->request.success_at_head && status >= 200 && status <= 299) {
      t->stopped_at_head = true;
      return 0;  // ends the transfer; the loop answers with the head
    }
    return size * n;
  }
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response (redirect or 100 Continue)
    t->response.status = 0;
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

// Hands the request's body to the transport, from where the last piece ended.
size_t read_body(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string& body = *t->request.body;
  size_t len = std::min(size * n, body.size() - t->body_sent);
  std::memcpy(buffer, body.data() + t->body_sent, len);
  t->body_sent += len;
  return len;
}

// The body of a request sent on a kept connection is never read again: curl asks for this when
// the connection turned out dead after some of the body had left, to send it again on a new one,
// and the refusal fails the request instead.
int refuse_seek(void*, curl_off_t, int) { return CURL_SEEKFUNC_CANTSEEK; }

// The curl multi loop on its own thread; new transfers and cancellations wake it at once.
class Engine {
 public:
  Engine() {
    curl().global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl().multi_init();
    thread_ = std::thread([this] { loop(); });
    thread_.detach();
  }

  void add(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(t));
    }
    curl().multi_wakeup(multi_);
  }

  void cancel(const std::shared_ptr<Transfer>& t) {
    t->cancelled = true;
    {
      std::lock_guard lock(mutex_);
      cancels_.push_back(t);
    }
    curl().multi_wakeup(multi_);
  }

  static Engine& get() {
    static Engine* e = new Engine();
    return *e;
  }

 private:
  void start(std::shared_ptr<Transfer> t) {
    const CurlLibrary& lib = curl();
    CURL* e = lib.easy_init();
    t->easy = e;
    const Request& r = t->request;
    lib.easy_setopt(e, CURLOPT_URL, r.url.c_str());
    lib.easy_setopt(e, CURLOPT_VERBOSE, 0L);
    lib.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    lib.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    lib.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    lib.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, hop by hop (see redirect()), never by curl.
    lib.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    if (needs_fresh_connection(r) && !r.reuse_connection) lib.easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    lib.easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    lib.easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
    lib.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
    // The time bound covers all hops together.
    auto now = std::chrono::steady_clock::now();
    if (!t->started) t->started = now;
    if (r.timeout) {
      auto left = *r.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(now - *t->started);
      lib.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));
    }
    lib.easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    lib.easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    lib.easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    lib.easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    lib.easy_setopt(e, CURLOPT_PRIVATE, t.get());
    for (const auto& [k, v] : r.headers)
      t->header_list = lib.slist_append(t->header_list, (k + ": " + v).c_str());
    t->header_list = lib.slist_append(t->header_list, "Expect:");
    lib.easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    if (r.method == "GET") {
      lib.easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
      lib.easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      lib.easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (r.body && r.reuse_connection) {
      t->body_sent = 0;
      lib.easy_setopt(e, CURLOPT_POST, 1L);
      lib.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
      lib.easy_setopt(e, CURLOPT_READFUNCTION, read_body);
      lib.easy_setopt(e, CURLOPT_READDATA, t.get());
      lib.easy_setopt(e, CURLOPT_SEEKFUNCTION, refuse_seek);
    } else if (r.body) {
      lib.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
      lib.easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
    }
    active_.emplace(e, std::move(t));
    lib.multi_add_handle(multi_, e);
  }

  // Takes a transfer's handle off the loop; the transfer itself stays alive for the caller.
  std::shared_ptr<Transfer> detach(CURL* e) {
    auto it = active_.find(e);
    if (it == active_.end()) return nullptr;
    auto t = it->second;
    active_.erase(it);
    curl().multi_remove_handle(multi_, e);
    curl().easy_cleanup(e);
    curl().slist_free_all(t->header_list);
    t->header_list = nullptr;
    t->easy = nullptr;
    return t;
  }

  void finish(CURL* e, Outcome<Response> result) {
    auto t = detach(e);
    if (!t) return;
    auto done = std::move(t->done);
    if (done) done(std::move(result));
  }

  // Follows the redirect a finished hop answered with: checks the next address against the
  // transport rule, adjusts method, body and headers, and starts the next hop. An error ends the
  // transfer.
  Status redirect(CURL* e, long status, const std::string& next) {
    auto it = active_.find(e);
    if (it == active_.end()) return {};
    Transfer& t = *it->second;
    if (++t.redirects > kMaxRedirects) return fail("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    if (!settings::is_acceptable_url(next)) {
      auto o = origin_of(next);
      std::string where = o ? o->scheme + "://" + o->host : std::string("an unreadable address");
      return fail("refused redirect to " + where + ": only https, or http to a loopback host");
    }
    Request& r = t.request;
    r.headers = redirect_headers(r.headers, r.url, next);
    if (turns_into_get(r.method, status)) {
      r.method = "GET";
      r.body.reset();
      std::erase_if(r.headers, [](const auto& h) { return lower(h.first) == "content-type"; });
    }
    r.url = next;
    auto self = detach(e);
    self->response = Response{};
    self->body_bytes = 0;
    self->head_seen = false;
    self->error_buffer[0] = 0;
    start(std::move(self));
    return {};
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
          if (done) done(fail(ErrorKind::cancelled, "Request cancelled"));
        } else {
          start(std::move(t));
        }
      }
      for (auto& t : cancels)
        if (t->easy) finish(t->easy, fail(ErrorKind::cancelled, "Request cancelled"));

      int running = 0;
      curl().multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* m = curl().multi_info_read(multi_, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        CURL* e = m->easy_handle;
        auto it = active_.find(e);
        if (it == active_.end()) continue;
        Transfer* t = it->second.get();
        if (m->data.result == CURLE_OK) {
          long status = 0;
          curl().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
          char* location = nullptr;
          if (follows(*t, status) && curl().easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
              location) {
            if (auto st = redirect(e, status, location); !st) finish(e, fail(st.error()));
            continue;
          }
          finish(e, final_response(*t, status));
        } else if (m->data.result == CURLE_WRITE_ERROR && t->stopped_at_head) {
          long status = 0;
          curl().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
          t->response.raw_body.clear();
          finish(e, final_response(*t, status));
        } else if (m->data.result == CURLE_WRITE_ERROR && t->abort_error) {
          finish(e, std::unexpected(*t->abort_error));
        } else if (m->data.result == CURLE_OPERATION_TIMEDOUT) {
          finish(e, fail(ErrorKind::timed_out, "Request timed out"));
        } else {
          std::string msg = t->error_buffer[0] ? t->error_buffer : curl().easy_strerror(m->data.result);
          finish(e, fail(msg));
        }
      }
      curl().multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  static Response final_response(Transfer& t, long status) {
    t.response.status = status;
    if (t.response.reason.empty()) t.response.reason = std::string(canonical_reason(status));
    if (t.request.keep_raw_body) {
      t.response.body = lossy_utf8(t.response.raw_body);
    } else {
      std::string bytes = std::move(t.response.raw_body);
      t.response.raw_body = {};
      t.response.body = is_valid_utf8(bytes) ? std::move(bytes) : lossy_utf8(bytes);
    }
    return std::move(t.response);
  }

  CURLM* multi_;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Transfer>> pending_, cancels_;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
};

}  // namespace

Task<Result<Response>> send(Request request, std::optional<CancellationToken> cancel) {
  co_return plain(co_await perform(std::move(request), std::move(cancel)));
}

Task<Outcome<Response>> perform(Request request, std::optional<CancellationToken> cancel) {
  if (auto checked = check_headers(request.headers); !checked) co_return fail(ErrorKind::invalid, checked.error());
  if (const LoadedCurl& lib = curl_library(); !lib.library) co_return fail(lib.error);
  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  // The curl thread leaves the outcome here; one kept before this coroutine starts waiting counts.
  auto outcome = std::make_shared<SetOnce<Outcome<Response>>>();
  t->done = [outcome](Outcome<Response> r) { outcome->set(std::move(r)); };
  if (cancel && cancel->is_cancelled()) co_return fail(ErrorKind::cancelled, "Request cancelled");
  size_t cancel_id = 0;
  if (cancel) cancel_id = cancel->on_cancel([t] { Engine::get().cancel(t); });
  // Added even when the token fired meanwhile: the engine answers a cancelled transfer at once.
  Engine::get().add(t);
  auto answer = co_await outcome->wait();
  if (!answer) Engine::get().cancel(t);  // this coroutine itself was cancelled
  if (cancel) cancel->remove(cancel_id);
  if (!answer) co_return fail(ErrorKind::cancelled, "Request cancelled");
  co_return std::move(*answer);
}

Result<Response> send_blocking(Request request, std::optional<CancellationToken> cancel) {
  QT_TRY_VOID(check_headers(request.headers));
  if (const LoadedCurl& lib = curl_library(); !lib.library) return fail(lib.error);
  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  std::promise<Result<Response>> promise;
  auto future = promise.get_future();
  t->done = [&promise](Outcome<Response> r) { promise.set_value(plain(std::move(r))); };
  size_t cancel_id = 0;
  if (cancel) cancel_id = cancel->on_cancel([t] { Engine::get().cancel(t); });
  Engine::get().add(t);
  auto r = future.get();
  if (cancel) cancel->remove(cancel_id);
  return r;
}


std::vector<std::pair<std::string, std::string>> redirect_headers(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view from, std::string_view to) {
  auto a = origin_of(from), b = origin_of(to);
  if (a && b && *a == *b) return headers;
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& h : headers)
    if (!is_credential_header(h.first)) kept.push_back(h);
  return kept;
}

}  // namespace quillora::http
