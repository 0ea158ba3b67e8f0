// The slots of the running checks.
#include "board.h"

#include <atomic>
#include <thread>

namespace tally::detail {
namespace {

// A cache line each: every worker writes its own slot at each check's start
// and end, and slots that shared a line would make those writes contend.
struct alignas(64) BoardSlot {
  std::atomic<bool> taken{false};
  std::atomic<const TestDesc*> check{nullptr};
  std::atomic<CheckSink*> sink{nullptr};
  std::atomic<std::uint64_t> generation{0};
  // Threads adding a failure to `sink` at this moment: the check's worker
  // waits for them before the sink goes.
  std::atomic<int> writers{0};
};
constexpr std::size_t kBoardSlots = 1024;
BoardSlot g_board[kBoardSlots];

thread_local std::optional<CheckRef> t_owner;

// Adds to the slot's sink while the slot still holds `generation` (any, when
// nothing is given). The writers count and the sink are read and written in
// one total order (seq_cst): a worker that cleared the sink and then saw no
// writer cannot have a writer that saw the old sink.
bool add_to_slot(BoardSlot& slot, std::optional<std::uint64_t> generation,
                 const AssertionFailure& failure) {
  slot.writers.fetch_add(1);
  bool added = false;
  if (!generation || slot.generation.load() == *generation) {
    if (CheckSink* sink = slot.sink.load()) {
      sink->add(failure);
      added = true;
    }
  }
  slot.writers.fetch_sub(1);
  return added;
}

}  // namespace

void CheckSink::add(AssertionFailure failure) {
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(failure));
  added_.store(true, std::memory_order_release);
}

std::vector<AssertionFailure> CheckSink::take() {
  if (!added_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mutex_);
  return std::move(failures_);
}

BoardSeat::BoardSeat() {
  for (std::size_t i = 0; i < kBoardSlots; ++i) {
    bool expected = false;
    if (g_board[i].taken.compare_exchange_strong(expected, true)) {
      slot_ = i;
      return;
    }
  }
}

BoardSeat::~BoardSeat() {
  if (!slot_) return;
  leave();
  g_board[*slot_].check.store(nullptr, std::memory_order_release);
  g_board[*slot_].taken.store(false, std::memory_order_release);
}

void BoardSeat::enter(const TestDesc* desc, CheckSink* sink) {
  if (!slot_) {
    t_owner.reset();
    return;
  }
  BoardSlot& slot = g_board[*slot_];
  // Only this worker writes its slot; readers need the generation before
  // the sink they find.
  std::uint64_t generation = slot.generation.load(std::memory_order_relaxed) + 1;
  slot.generation.store(generation, std::memory_order_release);
  slot.sink.store(sink, std::memory_order_release);
  slot.check.store(desc, std::memory_order_release);
  t_owner = CheckRef{*slot_, generation};
}

void BoardSeat::leave() {
  t_owner.reset();
  if (!slot_) return;
  BoardSlot& slot = g_board[*slot_];
  slot.check.store(nullptr, std::memory_order_release);
  slot.sink.store(nullptr);
  while (slot.writers.load() != 0) std::this_thread::yield();
}

std::optional<CheckRef> current_check() { return t_owner; }

void set_thread_owner(std::optional<CheckRef> owner) { t_owner = owner; }

bool add_failure_to(const CheckRef& ref, const AssertionFailure& failure) {
  if (ref.slot >= kBoardSlots) return false;
  return add_to_slot(g_board[ref.slot], ref.generation, failure);
}

std::size_t add_failure_to_running(const AssertionFailure& failure) {
  std::size_t added = 0;
  for (BoardSlot& slot : g_board) {
    if (slot.sink.load() != nullptr && add_to_slot(slot, std::nullopt, failure)) ++added;
  }
  return added;
}

std::size_t count_running_sinks() {
  std::size_t n = 0;
  for (BoardSlot& slot : g_board) {
    if (slot.sink.load() != nullptr) ++n;
  }
  return n;
}

std::size_t running_checks(const TestDesc** out, std::size_t max) {
  std::size_t n = 0;
  for (BoardSlot& slot : g_board) {
    if (n == max) break;
    const TestDesc* desc = slot.check.load(std::memory_order_acquire);
    if (desc != nullptr) out[n++] = desc;
  }
  return n;
}

}  // namespace tally::detail
