#include "runtime/set_once.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>

namespace quillora::handoff_detail {

namespace {

thread_local HereScope* open_scope = nullptr;

// Handlers of the runtime's pool may run on any thread: its coroutines count neither on which of
// its threads runs them nor on running one at a time. Other executors (a lane of one thread, a
// strand) keep their handlers on their own threads.
bool runs_on_any_thread(const asio::any_io_executor& ex) {
  const auto* plain = ex.target<asio::io_context::executor_type>();
  return plain && &plain->context() == &Runtime::global().io();
}

}  // namespace

void Parked::resume(bool got) && {
  if (!resume_) return;
  std::move_only_function<void()> run = [resume = std::move(resume_), work = std::move(work_), got]() mutable {
    resume(got);
  };
  if (got && HereScope::keep(ex_, run)) return;
  asio::defer(ex_, std::move(run));
}

HereScope::HereScope() : outer_(open_scope) { open_scope = this; }

HereScope::~HereScope() {
  if (open_) open_scope = outer_;
  for (auto& run : kept_)
    if (run) asio::defer(Runtime::global().executor(), std::move(run));
}

void HereScope::close() {
  open_scope = outer_;
  open_ = false;
  for (auto& run : kept_) std::exchange(run, {})();
  kept_.clear();
}

bool HereScope::keep(const asio::any_io_executor& ex, std::move_only_function<void()>& resume) {
  if (!open_scope || !runs_on_any_thread(ex)) return false;
  open_scope->kept_.push_back(std::move(resume));
  return true;
}

}  // namespace quillora::handoff_detail
