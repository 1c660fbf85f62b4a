// When freed memory goes back after large answers (on a clock the test moves: times in seconds),
// and the held text that a run of large answers writes into again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/free_memory.hpp"

namespace quillora {
namespace {

using std::chrono::seconds;
using Time = GiveBackRule::Time;
// The smallest size that counts as large, and one byte less, so the scripts test the threshold
// itself.
constexpr size_t kLarge = large_answer_bytes;
constexpr size_t kSmall = large_answer_bytes - 1;

// One step of a script over the rule, at `at` seconds: a call arriving (it gets the next number)
// or answering (the number of its arrival), or an event written; then what the rule says at once,
// and when kept memory is due (seconds, -1 for none).
struct Step {
  enum Kind { Arrive, Answer, Event, Check } kind;
  double at;
  // Counts from 0 in the order of the Arrive steps; other kinds ignore it.
  int call = 0;  // for Answer: which arrival
  size_t bytes = 0;
  bool at_once = false;
  double due = -1;
  bool keeps = false;
};

// Runs the steps against one fresh rule and checks its three answers after each, so a step's
// expectations depend on all steps before it. Arrivals have no immediate answer, so their at_once
// stays false.
void run_script(const char* what, const std::vector<Step>& steps) {
  GiveBackRule rule;
  const Time start{};
  auto t = [&](double s) { return start + std::chrono::duration_cast<GiveBackRule::Clock::duration>(std::chrono::duration<double>(s)); };
  std::vector<Time> arrivals;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(::testing::Message() << what << ", step " << i << " at " << s.at << " s");
    bool at_once = false;
    switch (s.kind) {
      case Step::Arrive:
        arrivals.push_back(t(s.at));
        rule.call_arrived(t(s.at));
        break;
      // The rule is given the arrival time of the call, not its number; at() throws if a script
      // names an arrival that has not happened.
      case Step::Answer: at_once = rule.call_answered(arrivals.at(s.call), t(s.at), s.bytes); break;
      case Step::Event: at_once = rule.text_written(t(s.at), s.bytes); break;
      case Step::Check: at_once = rule.take_due(t(s.at)); break;
    }
    EXPECT_EQ(at_once, s.at_once);
    auto due = rule.due();
    EXPECT_EQ(due ? std::chrono::duration<double>(*due - start).count() : -1.0, s.due);
    EXPECT_EQ(rule.keeps(), s.keeps);
  }
}

TEST(GiveBackRule, ARunKeepsMemoryUntilIdleAndAnIsolatedAnswerGivesItBackAtOnce) {
  using S = Step;
  // The large answer at 2 has no run to belong to and is given back at once; the small one at 4
  // leaves nothing due.
  run_script("an isolated large answer, then small ones",
             {{S::Arrive, 0}, {S::Answer, 2, 0, kLarge, true},  //
              {S::Arrive, 3}, {S::Answer, 4, 1, kSmall}, {S::Check, 100}});
  // The call at 6 comes 5 s after the answer at 1, within the 10 s gap, so its answer at 7 is kept
  // until 17. An open call clears the due time, and the answer at 13 sets it to 23.
  run_script("a run of answers 5 s apart: kept from the second on, back 10 s after the last",
             {{S::Arrive, 0}, {S::Answer, 1, 0, kLarge, true},
              {S::Arrive, 6}, {S::Answer, 7, 1, kLarge, false, 17, true},
              {S::Arrive, 12, 0, 0, false, -1, true}, {S::Answer, 13, 2, kLarge, false, 23, true},
              {S::Check, 22.9, 0, 0, false, 23, true},
              {S::Check, 23, 0, 0, true, -1, false}});
  // The gap runs from the last large answer to the next arrival, not to its answer: the call at 14
  // arrives as the first is answered, so its answer at 28 still continues the run.
  run_script("calls slower than the gap, each sent as the one before is answered, continue their run",
             {{S::Arrive, 0}, {S::Answer, 14, 0, kLarge, true},
              {S::Arrive, 14}, {S::Check, 24}, {S::Answer, 28, 1, kLarge, false, 38, true},
              {S::Arrive, 28, 0, 0, false, -1, true}, {S::Check, 38, 0, 0, false, -1, true},
              {S::Answer, 42, 2, kLarge, false, 52, true}});
  // 3 + 10 = 13, and an arrival at exactly 13 is already outside the gap.
  run_script("a call that arrives a gap after the last large answer starts a new run",
             {{S::Arrive, 0}, {S::Answer, 1, 0, kLarge, true},
              {S::Arrive, 2}, {S::Answer, 3, 1, kLarge, false, 13, true},
              {S::Check, 13, 0, 0, true},
              {S::Arrive, 13}, {S::Answer, 14, 2, kLarge, true}});
  // The call at 12 beats the due time of 13 and suspends it. Its small answer at 31 does not
  // extend the run, so the old due time returns, already past, and the next check gives the memory
  // back.
  run_script("a call open at the due time holds the memory until it ends",
             {{S::Arrive, 0}, {S::Answer, 1, 0, kLarge, true},
              {S::Arrive, 2}, {S::Answer, 3, 1, kLarge, false, 13, true},
              {S::Arrive, 12, 0, 0, false, -1, true}, {S::Check, 13, 0, 0, false, -1, true}, {S::Check, 30, 0, 0, false, -1, true},
              {S::Answer, 31, 2, kSmall, false, 13, true},
              {S::Check, 31, 0, 0, true}});
  // Here the arrival at 20 leaves the due time at 13, so the check at 20 succeeds with the call
  // still open.
  run_script("a call that arrives after the due time, which could not continue the run, holds nothing",
             {{S::Arrive, 0}, {S::Answer, 1, 0, kLarge, true},
              {S::Arrive, 2}, {S::Answer, 3, 1, kLarge, false, 13, true},
              {S::Arrive, 20, 0, 0, false, 13, true}, {S::Check, 20, 0, 0, true}});
  // The second call arrived at 0.5, before the large answer at 20, so its answer at 40 belongs to
  // the run although 20 s have passed.
  run_script("calls answered out of order: one that arrived before the last large answer continues the run",
             {{S::Arrive, 0}, {S::Arrive, 0.5}, {S::Answer, 20, 0, kLarge, true},
              {S::Answer, 40, 1, kLarge, false, 50, true}});
  // The event at 9 follows the one at 0 within the gap and is due at 19. The small one at 18 does
  // not move that, and the one at 30 is 21 s after the last large event, so it starts afresh.
  run_script("large events count as answers to calls that arrived as they were written",
             {{S::Event, 0, 0, kLarge, true}, {S::Event, 9, 0, kLarge, false, 19, true},
              {S::Event, 18, 0, kSmall, false, 19, true}, {S::Event, 30, 0, kLarge, true}});
}

TEST(HeldText, HoldsEveryByteAcrossPiecesAndAnswersOfARunReuseThem) {
  PiecePool pool;
  std::string expected;
  {
    HeldText text(pool);
    // Appends that end exactly at, just before and just after a piece's end, and one of several pieces.
    for (size_t n : {held_piece_bytes - 3, size_t{3}, size_t{1}, held_piece_bytes - 2, size_t{5}, 2 * held_piece_bytes + 7}) {
      std::string part(n, '\0');
      // The letter depends on the position in the whole text, not in this part, so the pattern
      // runs on across appends.
      for (size_t i = 0; i < n; ++i) part[i] = static_cast<char>('a' + (expected.size() + i) % 23);
      text.append(part.data(), part.size());
      expected += part;
    }
    ASSERT_EQ(text.size(), expected.size());
    std::string read;
    std::vector<size_t> sizes;
    text.each_piece([&](const char* p, size_t n) {
      read.append(p, n);
      sizes.push_back(n);
    });
    EXPECT_TRUE(read == expected) << "the held text differs from what was appended";
    // The appends add up to four pieces and 11 bytes: the first two fill one piece, the next three
    // reach 4 bytes into the third, and the last adds two pieces and 7.
    EXPECT_EQ(sizes, (std::vector<size_t>{held_piece_bytes, held_piece_bytes, held_piece_bytes, held_piece_bytes, 11}));
    EXPECT_EQ(pool.mapped(), 5u);
  }
  // The next text of the run writes into the same pieces; releasing unmaps those not in use.
  {
    HeldText again(pool);
    again.append(expected.data(), expected.size());
    EXPECT_EQ(pool.mapped(), 5u);
    pool.release();
    EXPECT_EQ(pool.mapped(), 5u) << "pieces in use stay";
    again.clear();
    EXPECT_EQ(again.size(), 0u);
    again.each_piece([](const char*, size_t) { ADD_FAILURE() << "an empty text has no piece"; });
  }
  // A release may keep some of the pieces not in use.
  pool.release(2);
  // All five pieces are unused once the text above has ended, so three are unmapped.
  EXPECT_EQ(pool.mapped(), 2u);
  {
    HeldText small(pool);
    // Exactly two pieces long, so it fits the kept ones without mapping another.
    small.append(expected.data(), 2 * held_piece_bytes);
    EXPECT_EQ(pool.mapped(), 2u) << "the kept pieces are written into again";
  }
  pool.release();
  EXPECT_EQ(pool.mapped(), 0u);
}

TEST(HeldText, APoolKeepsNoMoreUnusedPiecesThanItsBound) {
  // The bound limits unused pieces only; a text in use may go beyond it.
  PiecePool pool(3);
  const std::string piece(held_piece_bytes, 'x');
  {
    HeldText text(pool);
    for (int i = 0; i < 5; ++i) text.append(piece.data(), piece.size());
    EXPECT_EQ(pool.mapped(), 5u) << "a text in use has every piece it needs";
  }
  EXPECT_EQ(pool.mapped(), 3u) << "the pieces beyond the bound go back as the text ends";
  {
    HeldText again(pool);
    // Three pieces come from the pool and the fourth is new; when the text ends, the count falls
    // back to the bound.
    for (int i = 0; i < 4; ++i) again.append(piece.data(), piece.size());
    std::string read;
    again.each_piece([&](const char* p, size_t n) { read.append(p, n); });
    EXPECT_TRUE(read == piece + piece + piece + piece) << "kept and fresh pieces hold the text alike";
    EXPECT_EQ(pool.mapped(), 4u) << "the kept pieces are written into again, one more is mapped";
  }
  EXPECT_EQ(pool.mapped(), 3u);
}

}  // namespace
}  // namespace quillora
