#pragma once
// Giving freed memory back to the system after large answers, only when it pays: a large answer
// that follows none gives it back at once; the answers of a run of large ones keep it for the next
// one, which would otherwise fault in as many fresh pages as it writes, and it goes back once the
// process has been idle a while after the run.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace quillora {

// An answer this large (in bytes of JSON text) is followed by giving freed memory back.
inline constexpr size_t large_answer_bytes = 4u * 1024u * 1024u;

// When freed memory goes back, from the calls' arrivals and answers and the large texts written
// (each time given by the caller, so that the rule is the same under any clock).
//
// A large answer belongs to a run when its call arrived less than `gap` after the previous large
// answer was written (or before it was): the gap is counted from that answer to the next call's
// arrival, so a call that itself takes longer than the gap still continues its run. The first
// large answer of a run gives memory back at once; the later ones keep it, and it goes back once
// `gap` has passed after the last of them, or later, once no call is open that arrived before then
// (one that might still continue the run).
class GiveBackRule {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;
  static constexpr Clock::duration gap = std::chrono::seconds(10);

  // A call arrived at `now`.
  void call_arrived(Time now) { open_.insert(now); }
  // The call that arrived at `arrived` was answered at `now` with `bytes` of text; true when
  // memory goes back now.
  bool call_answered(Time arrived, Time now, size_t bytes);
  // `bytes` of text written at `now` for no call (an event); true when memory goes back now.
  bool text_written(Time now, size_t bytes) { return ended(now, now, bytes); }
  // When the kept memory is due to go back: none while nothing is kept, or while a call is open
  // that arrived before that time.
  std::optional<Time> due() const;
  // True when the kept memory goes back at `now` (then nothing is kept any more).
  bool take_due(Time now);

  // Whether memory is kept for the next large answer of a run.
  bool keeps() const { return kept_; }

 private:
  bool ended(Time arrived, Time now, size_t bytes);
  std::multiset<Time> open_;  // the arrivals of the calls not answered yet
  std::optional<Time> last_large_;  // when the last large answer was written
  bool kept_ = false;
};

// Texts held whole before any of it goes out are made of pieces of this size.
inline constexpr size_t held_piece_bytes = 1u << 20;

// The most pieces of the process's held texts kept unused between the answers of a run (32 MiB): a
// larger answer writes the rest into fresh pages, a few thousand faults, so that what the process
// keeps through a run stays bounded whatever the size of its answers.
inline constexpr size_t held_pieces_kept_most = 32;

// The pieces of held texts that are not in use, kept for the next large answer of a run (at most
// `keep_most` of them; one put back beyond that goes back at once); they go back to the system with
// the rest of the freed memory.
class PiecePool {
 public:
  explicit PiecePool(size_t keep_most = SIZE_MAX) : keep_most_(keep_most) {}
  ~PiecePool();
  PiecePool(const PiecePool&) = delete;
  PiecePool& operator=(const PiecePool&) = delete;

  // A piece of held_piece_bytes, kept or newly mapped (nothing when no memory can be had).
  char* take();
  void put_back(char* piece);
  // Unmaps the kept pieces but `keep` of them.
  void release(size_t keep = 0);
  // Pieces mapped now, kept or in use.
  size_t mapped() const;

 private:
  const size_t keep_most_;
  mutable std::mutex mutex_;
  std::vector<char*> idle_;
  size_t mapped_ = 0;
};

// A text taken whole before any of it goes out (an answer that goes out complete or not at all), in
// pieces from a pool: no piece is copied as the text grows, and a run of large answers writes into
// the same memory again.
class HeldText {
 public:
  explicit HeldText(PiecePool& pool) : pool_(pool) {}
  ~HeldText() { clear(); }
  HeldText(const HeldText&) = delete;
  HeldText& operator=(const HeldText&) = delete;

  // Appends bytes; throws std::bad_alloc when no piece can be had.
  void append(const char* data, size_t size);
  size_t size() const { return size_; }
  // Hands the text to `each` in order, piece by piece.
  void each_piece(const std::function<void(const char* data, size_t size)>& each) const;
  // Empties the text, its pieces back to the pool.
  void clear();

 private:
  PiecePool& pool_;
  std::vector<char*> pieces_;
  size_t size_ = 0;
};

// The pool of the process's held texts.
PiecePool& held_pieces();

// One call from its arrival to its answer, as the process-wide rule counts it (GiveBackRule on
// the steady clock): while one is open, memory kept for a run stays. Its end without answered()
// (a call dropped unanswered) counts as a small answer.
class OpenCall {
 public:
  OpenCall();
  ~OpenCall();
  OpenCall(const OpenCall&) = delete;
  OpenCall& operator=(const OpenCall&) = delete;
  // The call's answer is written, `bytes` of text, and freed: memory goes back when it pays.
  void answered(size_t bytes);

 private:
  GiveBackRule::Time arrived_;
  bool answered_ = false;
};

// Called after a large text written for no open call (an event, a window's answer): memory goes
// back by the process-wide rule, as for a call that arrived now.
void give_back_free_memory();

// How long after the first screen is up the start-up's freed memory goes back: long enough for
// the page's own start (its calls, the code it fetches once idle) to have ended.
inline constexpr std::chrono::milliseconds start_up_settled{2000};

// Called once the first screen is up: the memory the start-up freed (its reads, the pages' files,
// the set-up's work) goes back to the system once it has settled, by the process-wide rule (kept
// while a run of large answers goes on).
void give_back_start_up_memory(std::chrono::milliseconds after = start_up_settled);

}  // namespace quillora
