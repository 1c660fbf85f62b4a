#include "llm/cancel_signal.hpp"

namespace quillora::llm {

CancelReceiver::CancelReceiver() : value_(std::make_shared<std::atomic<bool>>(false)) {}

CancelReceiver CancelReceiver::watching(CancellationToken token) { return CancelReceiver(std::move(token), nullptr); }

bool CancelReceiver::requested() const { return value_ ? value_->load() : changed_.is_cancelled(); }

CancelSender::CancelSender() : value_(std::make_shared<std::atomic<bool>>(false)) {}

CancelSender& CancelSender::operator=(CancelSender&& o) noexcept {
  if (this != &o) {
    if (value_) changed_.cancel();
    changed_ = std::move(o.changed_);
    value_ = std::move(o.value_);
  }
  return *this;
}

CancelSender::~CancelSender() {
  if (value_) changed_.cancel();  // a moved-from sender holds nothing
}

void CancelSender::send(bool cancel) {
  if (!value_) return;
  value_->store(cancel);
  changed_.cancel();
}

CancelReceiver CancelSender::subscribe() const { return CancelReceiver(changed_, value_); }

}  // namespace quillora::llm
