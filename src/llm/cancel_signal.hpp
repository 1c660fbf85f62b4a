#pragma once
// A watched "cancel requested" flag: one sending end, any number of receivers. A receiver notices
// every change made by the sender (also one made before it started waiting) and the sender going
// away. Built on CancellationToken: the token fires at the first change.
#include <atomic>
#include <memory>
#include <utility>

#include "runtime/cancellation.hpp"

namespace quillora::llm {

class CancelReceiver {
 public:
  // A receiver whose flag never changes: for callers that never cancel.
  CancelReceiver();
  // A receiver of an interaction's token: the flag is the token's state, and it changes once, to true.
  static CancelReceiver watching(CancellationToken token);

  // Fires at the first change of the flag or when the sender goes away.
  const CancellationToken& changed() const { return changed_; }
  // The flag's current value: true means cancel requested.
  bool requested() const;

 private:
  friend class CancelSender;
  CancelReceiver(CancellationToken changed, std::shared_ptr<std::atomic<bool>> value)
      : changed_(std::move(changed)), value_(std::move(value)) {}
  CancellationToken changed_;
  std::shared_ptr<std::atomic<bool>> value_;  // none: the token's own state is the flag
};

// The sending end; move-only. Dropping it counts as a change for every receiver.
class CancelSender {
 public:
  CancelSender();
  CancelSender(CancelSender&&) noexcept = default;
  CancelSender& operator=(CancelSender&& o) noexcept;
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;
  ~CancelSender();

  void send(bool cancel);
  CancelReceiver subscribe() const;

 private:
  CancellationToken changed_;
  std::shared_ptr<std::atomic<bool>> value_;
};

// A fresh channel, flag false.
inline std::pair<CancelSender, CancelReceiver> cancel_channel() {
  CancelSender s;
  auto r = s.subscribe();
  return {std::move(s), std::move(r)};
}

}  // namespace quillora::llm
