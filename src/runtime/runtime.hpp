#pragma once
// The asynchronous runtime: one io_context served by a pool of worker threads for coroutines, and a
// separate pool for blocking work so that long file or database work never starves the coroutines.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace quillora {

namespace asio = boost::asio;
template <typename T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  explicit Runtime(unsigned workers = 0, unsigned blocking_workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }

  // Starts a coroutine; nobody waits for it.
  void spawn(std::function<Task<void>()> make);
  // Runs a plain function on the blocking pool.
  void run_blocking(std::function<void()> fn);
  // Awaits a plain function run on the blocking pool and resumes with its value.
  template <typename F>
  auto offload(F fn) -> Task<decltype(fn())>;

  // Waits until every spawned task and blocking job has finished, then stops the threads.
  void shutdown();

  // The process-wide runtime, created on first use.
  static Runtime& global();
  // The runtime whose worker thread this is; null on any other thread.
  static Runtime* current();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace quillora

#include "runtime/runtime_impl.hpp"
