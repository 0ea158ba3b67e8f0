// Selection as GoogleTest users write it, repetition and sharding: filters
// with * and ?, --filter 'POSITIVE:-NEGATIVE', --repeat, and the shares that
// TEST_TOTAL_SHARDS and TEST_SHARD_INDEX ask for.
//
// run: --test-threads 1 --filter queue::*:-queue::slow_* --repeat 2
// prints: running 2 tests, 2 rounds
// prints: test queue::push ... ok
// prints: test queue::pop ... ok
// prints: test result: ok. 4 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out
//
// Try also: `selection 'queue::p?sh'`, `selection --skip '*slow*'`,
// `selection --repeat until-fail:100 queue::pop` (hunting a flaky check),
// `TEST_TOTAL_SHARDS=2 TEST_SHARD_INDEX=1 selection` (the second of two shares).
#include <deque>

#include "tally/tally.h"

TALLY_SUITE("queue") {

TALLY_TEST(push) {
  std::deque<int> q;
  q.push_back(1);
  ASSERT_EQ(q.size(), 1u);
}

TALLY_TEST(pop) {
  std::deque<int> q{1, 2};
  q.pop_front();
  ASSERT_EQ(q.front(), 2);
}

TALLY_TEST(slow_fill) {
  std::deque<int> q;
  for (int i = 0; i < 1000000; ++i) q.push_back(i);
  ASSERT_EQ(q.size(), 1000000u);
}

TALLY_TEST(slow_drain) {
  std::deque<int> q(1000000, 1);
  while (!q.empty()) q.pop_front();
  ASSERT(q.empty());
}

}  // TALLY_SUITE
