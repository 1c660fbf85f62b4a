// The stdio transport: newline-delimited JSON over the child's standard streams.
//
// A request is written straight from the thread that sends it (a non-blocking write; only what
// the pipe cannot take at once waits for it to drain; requests sent while another is being
// written go out together with that writer's next write), and the answers are read by a thread of
// the connection's own in blocking reads, which hands the last message of each read over within
// resume_here: its waiter goes on on the reader's thread, so a call costs one wake-up, that of the
// reader when its answer arrives, and its whole path runs without a hop through another queue.
// The reader ends when the child's output does (the child's group is killed on close and drop).
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "logging/log.hpp"
#include "mcp/transport.hpp"
#include "mcp/wire.hpp"
#include "runtime/set_once.hpp"

namespace quillora::mcp {

namespace {
constexpr size_t kMaxStderrLine = 2000;        // longer error lines are cut
constexpr size_t kMaxStderrLogged = 1u << 20;  // after this much, error output is only drained
constexpr size_t kReadChunk = 256u << 10;

using Descriptor = asio::posix::stream_descriptor;

class StdioTransport : public Transport {
  struct Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor ex, std::unique_ptr<process::ChildProcess> c, std::string name, SecretSet s)
        : in(ex), err(ex), child(std::move(c)), server_name(std::move(name)), secrets(std::move(s)) {
      out = child->take_stdout();
      // Room for large messages in the pipe: fewer wake-ups while one arrives (best effort).
      fcntl(out, F_SETPIPE_SZ, 1 << 20);
      // Read by the reader's thread, which waits in read(2) itself.
      fcntl(out, F_SETFL, fcntl(out, F_GETFL) & ~O_NONBLOCK);
      in.assign(child->take_stdin());
      err.assign(child->take_stderr());
    }
    ~Impl() {
      if (out >= 0) ::close(out);
    }

    Descriptor in;   // written with write(2) by the one writer of the moment (see below)
    int out = -1;    // read by the reader's thread only, closed by it at the end
    Descriptor err;  // read by its drain only
    std::unique_ptr<process::ChildProcess> child;
    std::string server_name;
    SecretSet secrets;
    Callbacks callbacks;  // set before the readers start, never changed afterwards

    // One writer at a time, and frames that arrive while it writes go out with its next write:
    // a thousand requests sent at once make a few large writes, not a thousand small ones, and
    // no sender waits on the lock while another is in write(2).
    std::mutex write_mutex;
    bool writing = false;   // under write_mutex: a thread is writing, or the pipe is awaited
    bool in_write = false;  // under write_mutex: that thread is in write(2) without the lock
    std::string backlog;    // under write_mutex: frames for the writer's next write
    bool closed = false;    // under write_mutex: nothing more is written
    std::atomic<bool> not_reading{false};  // ended because the backlog passed its bound
    std::atomic<bool> stopping{false};  // the owner ended the connection (close or abort)

    enum class Wrote { all, pipe_full, failed };

    // Writes from `data` on until it is all written, the pipe is full or the write fails; the
    // error number of a failure in `error`.
    Wrote write_some(const std::string& data, size_t& from, int& error) {
      while (from < data.size()) {
        ssize_t n = ::write(in.native_handle(), data.data() + from, data.size() - from);
        if (n > 0) {
          from += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return Wrote::pipe_full;
        error = n < 0 ? errno : EPIPE;
        return Wrote::failed;
      }
      return Wrote::all;
    }

    // Sends one frame: at once when no one else is writing, otherwise with the writer's next
    // write. Only a failure of the caller's own write is reported; later ones end the connection
    // through the reader, which sees the child go.
    Outcome<void> write_frame(std::string frame) {
      std::unique_lock l(write_mutex);
      if (closed) return fail(ErrorKind::closed, "Connection closed");
      if (writing) {
        // One frame may always wait, whatever its size; more only within the bound.
        if (!backlog.empty() && backlog.size() + frame.size() > kMaxUnwrittenBytes) {
          l.unlock();
          end_not_reading();
          return fail(ErrorKind::closed, std::string("Connection closed: ") + kNotReadingInput);
        }
        backlog.append(frame);
        return {};
      }
      writing = true;
      return write_batches(std::move(frame), 0, l);
    }

    // Under write_mutex as the writer: writes `batch` from `from` on, then whatever came in
    // meanwhile, until nothing is left (or the pipe is full: the rest waits for it to drain).
    Outcome<void> write_batches(std::string batch, size_t from, std::unique_lock<std::mutex>& l) {
      bool own = from == 0;  // the caller's own frame leads the first batch
      for (;;) {
        in_write = true;
        l.unlock();
        int error = 0;
        Wrote wrote = write_some(batch, from, error);
        l.lock();
        in_write = false;
        if (closed) {
          // stop_writing left the descriptor to us while we wrote.
          close_input();
          return {};
        }
        if (wrote == Wrote::failed) {
          writing = false;
          backlog.clear();
          std::string text = std::string("Failed to write to server: ") + std::strerror(error);
          if (own) return fail(ErrorKind::closed, std::move(text));
          LOG_DEBUG(kTransportTarget, "Writing to {} failed: {}", server_name, std::strerror(error));
          return {};
        }
        if (wrote == Wrote::pipe_full) {
          wait_writable(std::move(batch), from);
          return {};
        }
        own = false;
        if (backlog.empty()) {
          writing = false;
          return {};
        }
        batch = std::exchange(backlog, {});
        from = 0;
      }
    }

    // Under write_mutex as the writer: carries on once the pipe can take more.
    void wait_writable(std::string batch, size_t from) {
      in.async_wait(Descriptor::wait_write, [self = shared_from_this(), batch = std::move(batch),
                                             from](boost::system::error_code ec) mutable {
        std::unique_lock l(self->write_mutex);
        if (self->closed) return;
        if (ec) {
          self->writing = false;
          self->backlog.clear();
          return;
        }
        (void)self->write_batches(std::move(batch), from, l);
      });
    }

    // Under write_mutex.
    void close_input() {
      boost::system::error_code ec;
      in.close(ec);
    }

    // The server has left more than the bound unread: the connection ends (the reader sees the
    // child go and reports why).
    void end_not_reading() {
      if (not_reading.exchange(true)) return;
      LOG_WARN(kTransportTarget,
               "⚠️ MCP server {} does not read its input: more than {} bytes wait to be written to it; ending "
               "the connection", server_name, kMaxUnwrittenBytes);
      stop_writing();
      child->terminate(std::chrono::milliseconds(0));
    }

    void stop_writing() {
      std::lock_guard l(write_mutex);
      if (closed) return;
      closed = true;
      backlog.clear();
      // A writer in write(2) still uses the descriptor: it closes it once it returns.
      if (!in_write) close_input();
    }

    // The reader, on its own thread: each read's messages are handed over in order, the waiter of
    // the last one going on on this thread, which has nothing else to do until it suspends again.
    void read_messages() {
      try {
        read_until_end();
      } catch (const std::exception& e) {
        // Nothing can be read in order any more: the connection ends (the child is ended below).
        LOG_ERROR(kTransportTarget, "❌ Reading from MCP server {} failed: {}", server_name, e.what());
      }
      // The child closed its output or died: nothing more can arrive.
      ::close(std::exchange(out, -1));
      stop_writing();
      if (stopping) return;  // the owner ended it and knows
      // The watcher reports the end at once; a child that only closed its output is ended here.
      auto how = child->exit_description(std::chrono::milliseconds(1000));
      child->terminate(std::chrono::milliseconds(500));
      if (!how) how = child->exit_description(std::chrono::milliseconds(0));
      std::string cause = not_reading ? std::string(kNotReadingInput)
                          : how       ? "the server process " + *how
                                      : std::string("the server closed its output");
      LOG_INFO(kTransportTarget, "MCP server {} ended: {}", server_name, cause);
      if (callbacks.on_close) callbacks.on_close(Error(ErrorKind::closed, "Connection closed: " + cause));
    }

    void read_until_end() {
      wire::LineSplitter lines;
      std::vector<char> chunk(kReadChunk);
      std::vector<Json> messages;
      bool overflow_reported = false;
      for (;;) {
        ssize_t n = ::read(out, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lines.feed(
            std::string_view(chunk.data(), static_cast<size_t>(n)),
            [&](std::string_view line) {
              if (line.empty()) return;
              auto message = wire::read_message(line);
              if (!message) {
                callbacks.on_unreadable(wire::find_message_id(line), std::move(message.error()));
                return;
              }
              messages.push_back(std::move(*message));
            },
            [&](std::string_view head, std::string_view tail, bool ended) {
              // Its request fails as soon as it is known: from the head at once, else at the end.
              if (!ended) {
                overflow_reported = false;
                if (auto id = wire::find_message_id(head)) {
                  callbacks.on_unreadable(id, wire::too_large());
                  overflow_reported = true;
                }
              } else if (!overflow_reported) {
                callbacks.on_unreadable(wire::find_message_id(head, tail), wire::too_large());
              }
            });
        if (!messages.empty()) {
          for (size_t i = 0; i + 1 < messages.size(); ++i) callbacks.on_message(std::move(messages[i]));
          resume_here([&] { callbacks.on_message(std::move(messages.back())); });
        }
        messages.clear();
      }
    }

    Task<void> drain_errors() {
      auto self = shared_from_this();
      // A line is read this far before it is cut: a secret that starts before the cut is seen
      // whole, so that it is replaced whole.
      const size_t kept = kMaxStderrLine + secrets.margin();
      std::string buffer;
      bool skipping = false;  // the rest of a line that was too long, up to its end
      size_t logged = 0;
      std::vector<char> chunk(8192);
      auto emit = [&](std::string_view line) {
        if (logged >= kMaxStderrLogged) return;
        std::string text = secrets.redact_prefix(lossy_utf8(line.substr(0, kept)), kMaxStderrLine);
        logged += std::min(line.size(), kMaxStderrLine);
        LOG_DEBUG(kTransportTarget, "[{} stderr] {}", server_name, text);
        if (logged >= kMaxStderrLogged)
          LOG_DEBUG(kTransportTarget, "[{} stderr] further output is not logged", server_name);
      };
      for (;;) {
        boost::system::error_code ec;
        size_t n = co_await err.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        if (logged >= kMaxStderrLogged) continue;
        std::string_view read(chunk.data(), n);
        if (skipping) {
          size_t nl = read.find('\n');
          if (nl == std::string_view::npos) continue;
          read.remove_prefix(nl + 1);
          skipping = false;
        }
        buffer.append(read);
        size_t start = 0;
        for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1)
          emit(std::string_view(buffer).substr(start, nl - start));
        buffer.erase(0, start);
        if (buffer.size() > kept) {
          // Its head is logged; the rest of it is never taken for a line of its own.
          emit(buffer);
          buffer.clear();
          skipping = true;
        }
      }
      if (!buffer.empty()) emit(buffer);
      boost::system::error_code ignored;
      err.close(ignored);
    }
  };

 public:
  StdioTransport(std::unique_ptr<process::ChildProcess> child, std::string name, SecretSet secrets)
      : child_(std::move(child)), name_(std::move(name)), secrets_(std::move(secrets)) {}

  ~StdioTransport() override { abort(); }

  void abort() override {
    if (!impl_ || impl_->stopping.exchange(true)) return;
    impl_->stop_writing();
    // Killing the group ends the readers (their pipes reach end-of-file), which then let go.
    impl_->child->terminate(std::chrono::milliseconds(0));
  }

  Task<Status> start(Callbacks callbacks) override {
    auto ex = co_await asio::this_coro::executor;
    impl_ = std::make_shared<Impl>(ex, std::move(child_), name_, std::move(secrets_));
    impl_->callbacks = std::move(callbacks);
    try {
      // It holds the connection until the child's output ends; nobody waits for it.
      std::thread([impl = impl_] { impl->read_messages(); }).detach();
    } catch (const std::system_error& e) {
      abort();
      co_return fail(std::string("Cannot start the reader of the server's output: ") + e.what());
    }
    asio::co_spawn(ex, impl_->drain_errors(), asio::detached);
    co_return Status{};
  }

  Task<Outcome<void>> send(Json message) override {
    if (!impl_) co_return fail("Transport not started");
    co_return impl_->write_frame(dump_json(message) + "\n");
  }

  std::function<void()> start_request(Json message, int64_t, std::function<void(Error)> failed) override {
    if (!impl_) {
      failed(Error("Transport not started"));
      return {};
    }
    std::string frame = dump_json(message);
    frame += '\n';
    if (auto r = impl_->write_frame(std::move(frame)); !r) failed(std::move(r.error()));
    return {};
  }

  bool keeps_order() const override { return true; }

  Task<void> close() override {
    if (!impl_ || impl_->stopping.exchange(true)) co_return;
    impl_->stop_writing();
    auto impl = impl_;  // held by this frame while the child ends
    auto& proc = *impl->child;
    co_await Runtime::global().offload([&proc] { proc.terminate(); });
  }

 private:
  std::unique_ptr<process::ChildProcess> child_;
  std::string name_;
  SecretSet secrets_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace

std::unique_ptr<Transport> make_stdio_transport(std::unique_ptr<process::ChildProcess> child, std::string server_name,
                                                SecretSet secrets) {
  return std::make_unique<StdioTransport>(std::move(child), std::move(server_name), std::move(secrets));
}

}  // namespace quillora::mcp
