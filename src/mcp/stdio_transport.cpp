// The stdio transport: newline-delimited JSON over the child's standard streams.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "logging/log.hpp"
#include "mcp/transport.hpp"

namespace quillora::mcp {

namespace {

constexpr const char* T = kTransportTarget;
constexpr size_t kMaxLine = 64u << 20;            // one message may be large, not endless
constexpr size_t kMaxStderrLine = 2000;           // longer error lines are cut
constexpr size_t kMaxStderrLogged = 1u << 20;     // after this much, error output is only drained

using Descriptor = asio::posix::stream_descriptor;

class StdioTransport : public Transport {
  struct Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor ex, std::unique_ptr<process::ChildProcess> c, std::string name)
        : strand(asio::make_strand(ex)), in(strand), out(strand), err(strand), child(std::move(c)),
          server_name(std::move(name)) {
      in.assign(child->take_stdin());
      out.assign(child->take_stdout());
      err.assign(child->take_stderr());
    }

    asio::strand<asio::any_io_executor> strand;
    Descriptor in, out, err;
    std::unique_ptr<process::ChildProcess> child;
    std::string server_name;
    Callbacks callbacks;
    std::deque<std::string> queue;
    bool writing = false;
    std::atomic<bool> closed{false};
    bool close_reported = false;
    std::mutex close_mutex;

    void report_close() {
      std::function<void()> fn;
      {
        std::lock_guard l(close_mutex);
        if (close_reported) return;
        close_reported = true;
        fn = std::move(callbacks.on_close);
      }
      if (fn) fn();
    }

    // On the strand.
    void shut() {
      if (closed) return;
      closed = true;
      boost::system::error_code ec;
      in.close(ec);
      out.close(ec);
      err.close(ec);
      queue.clear();
    }

    Task<void> read_messages() {
      auto self = shared_from_this();
      std::string buffer;
      char chunk[65536];
      for (;;) {
        boost::system::error_code ec;
        size_t n = co_await out.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        buffer.append(chunk, n);
        size_t start = 0;
        for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
          std::string_view line(buffer.data() + start, nl - start);
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          if (line.empty()) continue;
          auto message = parse_json(line);
          if (!message) {
            LOG_DEBUG(T, "Ignoring a line from {} that is not JSON", server_name);
            if (callbacks.on_error) callbacks.on_error("Invalid JSON from server: " + message.error());
            continue;
          }
          if (callbacks.on_message) callbacks.on_message(std::move(*message));
        }
        buffer.erase(0, start);
        if (buffer.size() > kMaxLine) {
          if (callbacks.on_error) callbacks.on_error("Message from server exceeds the size limit");
          break;
        }
      }
      // The child closed its output or died: nothing more can arrive.
      shut();
      child->terminate(std::chrono::milliseconds(500));
      report_close();
    }

    Task<void> drain_errors() {
      auto self = shared_from_this();
      std::string buffer;
      size_t logged = 0;
      char chunk[8192];
      auto emit = [&](std::string_view line) {
        if (logged >= kMaxStderrLogged) return;
        if (line.size() > kMaxStderrLine) line = line.substr(0, kMaxStderrLine);
        logged += line.size();
        LOG_DEBUG(T, "[{} stderr] {}", server_name, lossy_utf8(line));
        if (logged >= kMaxStderrLogged) LOG_DEBUG(T, "[{} stderr] further output is not logged", server_name);
      };
      for (;;) {
        boost::system::error_code ec;
        size_t n = co_await err.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        buffer.append(chunk, n);
        size_t start = 0;
        for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1)
          emit(std::string_view(buffer).substr(start, nl - start));
        buffer.erase(0, start);
        if (buffer.size() > kMaxStderrLine) {
          emit(buffer);
          buffer.clear();
        }
      }
      if (!buffer.empty()) emit(buffer);
    }

    // On the strand: writes the queue's front, then the rest, one after the other.
    void write_next() {
      if (queue.empty() || closed) {
        writing = false;
        return;
      }
      asio::async_write(in, asio::buffer(queue.front()),
                        asio::bind_executor(strand, [self = shared_from_this()](boost::system::error_code ec, size_t) {
                          if (ec) {
                            if (self->callbacks.on_error) self->callbacks.on_error("Failed to write to server: " + ec.message());
                            self->queue.clear();
                            self->writing = false;
                            return;
                          }
                          if (!self->queue.empty()) self->queue.pop_front();
                          self->write_next();
                        }));
    }
  };

 public:
  StdioTransport(std::unique_ptr<process::ChildProcess> child, std::string name)
      : child_(std::move(child)), name_(std::move(name)) {}

  ~StdioTransport() override { abort(); }

  void abort() override {
    if (!impl_) return;
    impl_->child->terminate(std::chrono::milliseconds(0));
    asio::post(impl_->strand, [impl = impl_] { impl->shut(); });
  }

  Task<Status> start(Callbacks callbacks) override {
    auto ex = co_await asio::this_coro::executor;
    impl_ = std::make_shared<Impl>(ex, std::move(child_), name_);
    impl_->callbacks = std::move(callbacks);
    asio::co_spawn(impl_->strand, impl_->read_messages(), asio::detached);
    asio::co_spawn(impl_->strand, impl_->drain_errors(), asio::detached);
    co_return Status{};
  }

  Task<Status> send(Json message) override {
    if (!impl_) co_return fail("Transport not started");
    std::string line = dump_json(message) + "\n";
    if (impl_->closed) co_return fail("Connection closed");
    // Runs at once when the strand is idle (no wake-up of another thread), queued behind it otherwise.
    asio::dispatch(impl_->strand, [impl = impl_, line = std::move(line)]() mutable {
      if (impl->closed) return;
      impl->queue.push_back(std::move(line));
      if (!impl->writing) {
        impl->writing = true;
        impl->write_next();
      }
    });
    co_return Status{};
  }

  Task<void> close() override {
    if (!impl_) co_return;
    auto impl = impl_;
    impl->child->terminate();
    asio::post(impl->strand, [impl] { impl->shut(); });
    impl->report_close();
  }

  bool answers_within_send() const override { return false; }

 private:
  std::unique_ptr<process::ChildProcess> child_;
  std::string name_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace

std::unique_ptr<Transport> make_stdio_transport(std::unique_ptr<process::ChildProcess> child, std::string server_name) {
  return std::make_unique<StdioTransport>(std::move(child), std::move(server_name));
}

}  // namespace quillora::mcp
