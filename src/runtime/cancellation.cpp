/*
 * Copies of a token share one state, whose mutex makes setting the flag and registering a callback
 * exclude each other: a callback is either in the list that cancel() takes or runs at once in
 * on_cancel().
 */
#include "runtime/cancellation.hpp"


#include "runtime/set_once.hpp"

namespace quillora {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::vector<std::pair<size_t, std::function<void()>>> run;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.exchange(true)) return;
    run.swap(state_->callbacks);
  }
  // Runs outside the mutex so that a callback may call on_cancel() or remove() without deadlock.
  for (auto& [id, fn] : run) fn();
}

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

size_t CancellationToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      size_t id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancellationToken::remove(size_t id) const {
  // Zero means the callback already ran in on_cancel(); stored ids start at 1.
  if (!id) return;
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->callbacks, [id](auto& p) { return p.first == id; });
}

Task<void> CancellationToken::cancelled() const {
  CancellationToken self = *this;  // keeps the shared state alive while waiting
  auto signal = std::make_shared<OnceSignal>();
  // The callback shares ownership of the signal, since it may still run after remove().
  size_t id = self.on_cancel([signal] { signal->fire(); });  // runs at once if already cancelled
  struct Remove {
    const CancellationToken* t;
    size_t id;
    ~Remove() { t->remove(id); }
  } remover{&self, id};
  co_await signal->wait();
}

}  // namespace quillora
