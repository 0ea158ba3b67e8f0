// The steps of one round of spool::wait_for_pending, internal to the
// library: choosing what to watch, arming the watch, the look that found
// nothing, and the end of a sleep. The test builds let a test run code of its own at each step on the
// waiting thread (a message sent between the look and the sleep, say), so
// that every interleaving is reached by construction rather than by luck.
// The production library has no such seam.
#pragma once

#include <functional>

namespace vesh::common::spool::wait_steps {

// kChosen: the directory to watch is chosen and about to be armed; kArmed:
// the watch is armed (or kept) and the look is next; kLooked: the look found
// nothing and the sleep is next; kWoke: a sleep ended.
enum class Step { kChosen, kArmed, kLooked, kWoke };

#ifdef VESH_WITH_CHECKS
// Sets (or, with an empty function, clears) the observer of the calling
// thread's waits; other threads' waits are not observed. A thread clears
// its observer before it ends (else the observer is never destroyed).
void set_observer(std::function<void(Step)> observer);
#endif

}  // namespace vesh::common::spool::wait_steps
