#include "runtime/free_memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <new>
#include <thread>

namespace quillora {

bool GiveBackRule::call_answered(Time arrived, Time now, size_t bytes) {
  if (auto it = open_.find(arrived); it != open_.end()) open_.erase(it);
  return ended(arrived, now, bytes);
}

bool GiveBackRule::ended(Time arrived, Time now, size_t bytes) {
  // A small answer changes nothing: memory kept for a run goes back at its due time.
  if (bytes < large_answer_bytes) return false;
  const bool in_run = last_large_ && arrived - *last_large_ < gap;
  last_large_ = now;
  kept_ = in_run;
  return !in_run;
}

std::optional<GiveBackRule::Time> GiveBackRule::due() const {
  if (!kept_) return std::nullopt;
  const Time when = *last_large_ + gap;
  if (!open_.empty() && *open_.begin() < when) return std::nullopt;
  return when;
}

bool GiveBackRule::take_due(Time now) {
  auto when = due();
  if (!when || now < *when) return false;
  kept_ = false;
  return true;
}

PiecePool::~PiecePool() { release(); }

char* PiecePool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      char* piece = idle_.back();
      idle_.pop_back();
      return piece;
    }
  }
  void* mapped = ::mmap(nullptr, held_piece_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  std::lock_guard lock(mutex_);
  ++mapped_;
  return static_cast<char*>(mapped);
}

void PiecePool::put_back(char* piece) {
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < keep_most_) {
      idle_.push_back(piece);
      return;
    }
    --mapped_;
  }
  ::munmap(piece, held_piece_bytes);
}

void PiecePool::release(size_t keep) {
  std::vector<char*> idle;
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() <= keep) return;
    idle.assign(idle_.begin() + static_cast<std::ptrdiff_t>(keep), idle_.end());
    idle_.resize(keep);
    mapped_ -= idle.size();
  }
  for (char* piece : idle) ::munmap(piece, held_piece_bytes);
}

size_t PiecePool::mapped() const {
  std::lock_guard lock(mutex_);
  return mapped_;
}

void HeldText::append(const char* data, size_t size) {
  while (size > 0) {
    size_t room = pieces_.size() * held_piece_bytes - size_;
    if (room == 0) {
      char* piece = pool_.take();
      if (!piece) throw std::bad_alloc();
      pieces_.push_back(piece);
      room = held_piece_bytes;
    }
    const size_t take = std::min(room, size);
    std::memcpy(pieces_.back() + (held_piece_bytes - room), data, take);
    data += take;
    size -= take;
    size_ += take;
  }
}

void HeldText::each_piece(const std::function<void(const char*, size_t)>& each) const {
  size_t left = size_;
  for (const char* piece : pieces_) {
    const size_t n = std::min(left, held_piece_bytes);
    each(piece, n);
    left -= n;
  }
}

void HeldText::clear() {
  for (char* piece : pieces_) pool_.put_back(piece);
  pieces_.clear();
  size_ = 0;
}

PiecePool& held_pieces() {
  static auto* pool = new PiecePool(held_pieces_kept_most);  // never destroyed: held texts may end after static destruction
  return *pool;
}

namespace {
// The held pieces that are not in use and the heap's free pages go back to the system (glibc
// keeps freed memory otherwise).
void give_back_now() {
  held_pieces().release();
  ::malloc_trim(0);
}

// The process-wide rule on the steady clock. Memory that goes back at once goes back on the thread
// that wrote the answer; kept memory goes back on a thread of its own at its due time; held pieces
// are kept only while a run keeps memory.
class ProcessMemory {
 public:
  using Clock = GiveBackRule::Clock;

  void call_arrived(GiveBackRule::Time now) {
    std::lock_guard lock(mutex_);
    rule_.call_arrived(now);
  }
  void call_answered(GiveBackRule::Time arrived, size_t bytes) {
    std::unique_lock lock(mutex_);
    settle(lock, rule_.call_answered(arrived, Clock::now(), bytes));
  }
  void text_written(size_t bytes) {
    std::unique_lock lock(mutex_);
    settle(lock, rule_.text_written(Clock::now(), bytes));
  }

 private:
  void settle(std::unique_lock<std::mutex>& lock, bool at_once) {
    if (at_once) {
      lock.unlock();
      give_back_now();
      return;
    }
    // Outside a run, no more pieces stay than a small answer fills, as the heap keeps the memory
    // of a small answer for the next one.
    if (!rule_.keeps()) {
      lock.unlock();
      held_pieces().release(large_answer_bytes / held_piece_bytes);
      return;
    }
    if (!rule_.due()) return;
    if (!waiting_) {
      waiting_ = true;
      std::thread([this] { give_back_when_due(); }).detach();
    }
    cv_.notify_one();
  }

  void give_back_when_due() {
    std::unique_lock lock(mutex_);
    for (;;) {
      auto due = rule_.due();
      if (!due) {
        cv_.wait(lock);
      } else if (Clock::now() < *due) {
        cv_.wait_until(lock, *due);
      } else if (rule_.take_due(Clock::now())) {
        lock.unlock();
        give_back_now();
        lock.lock();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  GiveBackRule rule_;
  bool waiting_ = false;  // the thread that gives kept memory back has started
};

ProcessMemory& process_memory() {
  static auto* memory = new ProcessMemory();  // never destroyed: its thread waits until the process ends
  return *memory;
}
}  // namespace

OpenCall::OpenCall() : arrived_(GiveBackRule::Clock::now()) { process_memory().call_arrived(arrived_); }

OpenCall::~OpenCall() { answered(0); }

void OpenCall::answered(size_t bytes) {
  if (answered_) return;
  answered_ = true;
  process_memory().call_answered(arrived_, bytes);
}

void give_back_free_memory() { process_memory().text_written(large_answer_bytes); }

void give_back_start_up_memory(std::chrono::milliseconds after) {
  std::thread([after] {
    std::this_thread::sleep_for(after);
    give_back_free_memory();
  }).detach();
}

}  // namespace quillora
