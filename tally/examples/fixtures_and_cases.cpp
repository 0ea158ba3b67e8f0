// Fixtures and cases from a table. TALLY_TEST_F gives each run of a check a
// fresh fixture (its constructor and set_up() before, tear_down() and its
// destructor after, also when the check fails); TALLY_TEST_CASES makes one
// check per value of a table, named after the value's `name` (or its index),
// each listed, filtered and reported on its own.
//
// run: --test-threads 1
// prints: test ring::starts_empty ... ok
// prints: test ring::drops_the_oldest_when_full ... ok
// prints: test ring::holds/one ... ok
// prints: test ring::holds/three ... ok
// prints: test ring::powers/0 ... ok
// prints: test ring::powers/2 ... ok
// prints: test result: ok. 7 passed; 0 failed
#include <cstddef>
#include <vector>

#include "tally/tally.h"

namespace {

// The code under test: a ring of at most `capacity` values that drops the
// oldest when full.
class Ring {
 public:
  explicit Ring(std::size_t capacity) : capacity_(capacity) {}
  void push(int v) {
    if (values_.size() == capacity_) values_.erase(values_.begin());
    values_.push_back(v);
  }
  const std::vector<int>& values() const { return values_; }

 private:
  std::size_t capacity_;
  std::vector<int> values_;
};

// A fresh ring of three for each check that names the fixture.
struct RingOfThree {
  Ring ring{3};
  void set_up() { ring.push(0); }
  void tear_down() { ASSERT(ring.values().size() <= 3); }  // a failure here fails the check
};

struct Holding {
  const char* name;  // the case's name
  int pushes;
  std::size_t held;
};
const Holding kHolding[] = {{"one", 1, 2}, {"three", 3, 3}};

}  // namespace

TALLY_SUITE("ring") {

TALLY_TEST_F(RingOfThree, starts_empty) { ASSERT_EQ(ring.values(), std::vector<int>{0}); }

TALLY_TEST_F(RingOfThree, drops_the_oldest_when_full) {
  for (int v : {1, 2, 3}) ring.push(v);
  ASSERT_EQ(ring.values(), (std::vector<int>{1, 2, 3}));
}

TALLY_TEST_CASES(holds, kHolding) {
  RingOfThree f;
  f.set_up();
  for (int i = 0; i < param.pushes; ++i) f.ring.push(i);
  ASSERT_EQ(f.ring.values().size(), param.held);
}

// A table without names: the cases are powers/0, powers/1, powers/2.
TALLY_TEST_CASES(powers, (std::vector<int>{1, 2, 4})) { ASSERT_EQ(param & (param - 1), 0); }

}  // TALLY_SUITE
