/*
 * Runs coroutines on worker threads that share one io_context, and plain functions on a second
 * thread pool. A work guard keeps the workers inside run() while nothing is queued, until shutdown
 * releases it. An exception that leaves a spawned coroutine ends in the log, since no caller is
 * there to receive it.
 */
#include "runtime/runtime.hpp"

#include <algorithm>

#include "logging/log.hpp"

namespace quillora {

namespace {
thread_local Runtime* current_runtime = nullptr;
}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_workers)
    : guard_(asio::make_work_guard(io_)),
      blocking_(blocking_workers ? blocking_workers : std::max(4u, std::thread::hardware_concurrency() * 2)) {
  // hardware_concurrency() may return 0 when the count is unknown; the floor of 2 covers that too.
  if (!workers) workers = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i)
    threads_.emplace_back([this] {
      current_runtime = this;
      io_.run();
    });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<Task<void>()> make) {
  asio::co_spawn(io_, std::move(make), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      LOG_ERROR("quillora_tallisen", "❌ Task ended with an exception: {}", ex.what());
    } catch (...) {
      LOG_ERROR("quillora_tallisen", "❌ Task ended with an unknown exception");
    }
  });
}

void Runtime::run_blocking(std::function<void()> fn) {
  asio::post(blocking_, [fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& ex) {
      LOG_ERROR("quillora_tallisen", "❌ Blocking job ended with an exception: {}", ex.what());
    }
  });
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  // Joined before the guard is released: a blocking job may post a completion to io_, which needs
  // workers still running.
  blocking_.join();
  guard_.reset();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

Runtime* Runtime::current() { return current_runtime; }

Runtime& Runtime::global() {
  static Runtime* rt = new Runtime();  // lives until the process ends
  return *rt;
}

}  // namespace quillora
