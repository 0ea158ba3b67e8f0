// The spool's wait for a pending message (wait_for_pending, PendingWait):
// arm a directory watch, look, sleep until a change or a settling look.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "vesh/common/spool.h"
#include "vesh/common/veshery.h"
#include "vesh/platform/watch.h"
#include "common/result_try.h"
#include "common/spool_read.h"
#include "common/spool_schema.h"
#include "common/spool_wait_steps.h"

namespace vesh::common::spool {

std::string debug_repr(WaitOutcome outcome) {
  return outcome == WaitOutcome::kPending ? "Pending" : "TimedOut";
}

namespace {

using veshery::AgentId;
using wait_steps::Step;

#ifdef VESH_WITH_CHECKS
// The calling thread's observer, on the heap: a thread_local with a
// destructor hangs (or crashes) the exit of a mingw-w64 program's threads
// under Wine (winpthreads' thread-specific keys).
thread_local std::function<void(Step)>* t_wait_observer = nullptr;
void at_step(Step step) {
  if (t_wait_observer != nullptr) (*t_wait_observer)(step);
}
#else
void at_step(Step) {}
#endif

// The files whose change can mean a new message: the database, its log and
// a rollback journal (a peer may have left the spool in that mode). Not the
// log's index, which every reader writes, a look of this wait included.
bool names_database(std::string_view name) {
  constexpr std::string_view db = veshery::SPOOL_DATABASE_NAME;
  if (!name.starts_with(db)) return false;
  std::string_view rest = name.substr(db.size());
  return rest.empty() || rest == "-wal" || rest == "-journal";
}

// The nearest parent of `dir` that is a directory ("." for a relative path
// that runs out).
fs::path nearest_existing_parent(const fs::path& dir) {
  fs::path p = dir.parent_path();
  while (!p.empty() && !platform::is_directory(p)) {
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  return p.empty() ? fs::path(".") : p;
}

// The directory a wait watches: the spool directory, or while it is not
// there its nearest existing parent.
fs::path watch_target(const fs::path& dir) {
  return platform::is_directory(dir) ? dir : nearest_existing_parent(dir);
}

// Which of the spool's files are there, and the sizes of the database and
// its log (which every commit changes, and no reader). A look that fails
// compares them with what it found when it began, to tell a spool that
// changed under it (removed, made, set up, written meanwhile) from one that
// cannot be read.
struct Present {
  bool dir = false;
  std::optional<std::uint64_t> database;
  std::optional<std::uint64_t> log;
  bool index = false;
  friend bool operator==(const Present&, const Present&) = default;
};

std::optional<std::uint64_t> size_of(const fs::path& p) {
  platform::IoResult<std::uint64_t> size = platform::file_size(p);
  return size ? std::optional<std::uint64_t>(*size) : std::nullopt;
}

Present present(const fs::path& dir, const fs::path& db) {
  return {platform::is_directory(dir), size_of(db), size_of(veshery::SpoolRoot::log_of(db)),
          platform::exists(veshery::SpoolRoot::index_of(db))};
}

// The refusal of a spool directory that cannot come to be: the first entry
// that exists on its path (itself, the root or a directory above) is not a
// directory, as creating the spool would find. Nothing where the spool
// directory may yet appear.
std::optional<Error> blocked(const fs::path& dir) {
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (platform::exists(p)) {
      if (platform::is_directory(p)) return std::nullopt;
      return Error::io("Failed to watch spool directory",
                       std::make_error_code(std::errc::not_a_directory));
    }
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

// Pending messages by the rule of the counts, read on a read-only
// connection, which creates, sets up and migrates nothing (the files and
// the view of the watch alike): a spool that is missing, or not set up yet,
// holds none, and one of an earlier schema is read as its next open leaves
// it. A look that fails while the spool's files came, went or were written
// (a removal under way, a spool being made or set up) holds none as well:
// the watch, armed before the look, has seen that change, and the wait goes
// on.
Result<std::size_t> look(const AgentId& id, const veshery::SpoolRoot& spools, bool non_deferred) {
  const fs::path dir = spools.dir(id);
  if (!platform::is_directory(dir)) {
    if (std::optional<Error> refused = blocked(dir)) return platform::unexpected(std::move(*refused));
    return std::size_t{0};
  }
  const fs::path db = spools.database(id);
  const Present before = present(dir, db);
  if (!before.database) return std::size_t{0};
  Result<std::size_t> n = [&]() -> Result<std::size_t> {
    Result<sqlite::Connection> conn = sqlite::Connection::open_read_only(db, BUSY_TIMEOUT_MS);
    VESH_TRY(conn);
    return spool_inspect::count_as_it_stands(
        *conn, non_deferred ? schema::kCountNonDeferred : schema::kCount);
  }();
  if (!n && present(dir, db) != before) return std::size_t{0};
  return n;
}

// After a wake by a write that showed no message, the next looks, in ms.
constexpr std::int64_t kSettleMs[] = {5, 25, 125, 625};
constexpr std::size_t kNoSettle = std::size(kSettleMs);

}  // namespace

// The watch a wait sleeps on, and what it watches: the spool directory
// itself, or the nearest existing parent while the spool directory is not
// there. Kept by PendingWait between its waits; by wait_for_pending for one
// call.
struct PendingWait::Watch {
  std::optional<platform::DirectoryWatch> watch;
  fs::path path;  // what `watch` watches
  bool notification = true;  // false once a watch failed while waiting
};

namespace {

// One call of the wait: rounds of arming the watch, one look, then sleeps
// until something calls for the next look.
class Waiter {
 public:
  Waiter(const AgentId& id, const fs::path& root, bool non_deferred,
         std::chrono::milliseconds timeout, PendingWait::Watch& w)
      : id_(id), spools_(root), dir_(spools_.dir(id)), non_deferred_(non_deferred), w_(w),
        deadline_(platform::monotonic_now_ns() + limit_ms(timeout) * 1'000'000) {}

  Result<WaitOutcome> run() {
    for (;;) {
      arm();
      at_step(Step::kArmed);
      Result<std::size_t> n = look(id_, spools_, non_deferred_);
      VESH_TRY(n);
      if (*n > 0) return WaitOutcome::kPending;
      at_step(Step::kLooked);
      for (;;) {
        const Slept slept = sleep();
        if (slept == Slept::kTimedOut) return WaitOutcome::kTimedOut;
        if (slept == Slept::kLook) break;
      }
    }
  }

 private:
  enum class Slept { kLook, kSleepAgain, kTimedOut };

  static std::int64_t limit_ms(std::chrono::milliseconds timeout) {
    constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max() / 2'000'000;
    return std::clamp<std::int64_t>(timeout.count(), 0, kMaxMs);
  }

  // Arm, then look, then sleep: what is committed after the look wakes the
  // watch armed before it. A watch that is kept (closing one makes the
  // system wait out a grace period) first drops everything it queued: the
  // look that follows sees all of that. (On Windows one wait collects one
  // completed request, and more may be queued behind it.)
  void arm() {
    fs::path target = watch_target(dir_);
    if (w_.watch && (rearm_ || target != w_.path)) w_.watch.reset();
    rearm_ = false;
    while (w_.watch) {
      platform::IoResult<platform::DirectoryChanges> queued = w_.watch->wait(0);
      if (!queued || queued->gone) w_.watch.reset();
      else if (queued->timed_out) break;
    }
    while (!w_.watch && w_.notification) {
      at_step(Step::kChosen);
      platform::IoResult<platform::DirectoryWatch> armed = platform::DirectoryWatch::open(target);
      if (!armed) break;  // this round polls
      w_.watch.emplace(std::move(*armed));
      w_.path = target;
      // A directory made between the choice and the arming is not reported
      // to a watch on its parent, nor is anything done inside it: choose
      // again until the choice holds once the watch is armed.
      if (fs::path now = watch_target(dir_); now != target) {
        w_.watch.reset();
        target = std::move(now);
      }
    }
    on_spool_ = w_.watch && w_.path == dir_;
  }

  // One sleep: on the watch until a change, the next settling look or the
  // deadline; without a watch, one poll interval at most.
  Slept sleep() {
    const std::int64_t left_ns = deadline_ - platform::monotonic_now_ns();
    if (left_ns <= 0) return Slept::kTimedOut;
    const std::int64_t left_ms = (left_ns + 999'999) / 1'000'000;
    const bool settling = settle_ < kNoSettle;
    const std::int64_t ms = settling ? std::min(left_ms, kSettleMs[settle_]) : left_ms;
    if (!w_.watch) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::min<std::int64_t>(ms, WAIT_POLL_INTERVAL_MS)));
      at_step(Step::kWoke);
      if (settling) ++settle_;
      return Slept::kLook;
    }
    platform::IoResult<platform::DirectoryChanges> got = w_.watch->wait(ms);
    at_step(Step::kWoke);
    if (!got) {
      w_.notification = false;
      w_.watch.reset();
      return Slept::kLook;
    }
    if (got->timed_out) {
      if (!settling) return Slept::kSleepAgain;  // the deadline, checked above
      ++settle_;
      return Slept::kLook;
    }
    return woken_by(*got);
  }

  // What a wake's changes call for. After a write that may be a commit
  // under way, the settling looks start again.
  Slept woken_by(const platform::DirectoryChanges& got) {
    bool relook = false, wrote = false;
    if (got.gone || got.overflowed || !on_spool_) relook = rearm_ = true;
    for (const platform::DirectoryChange& c : got.changes) {
      if (!names_database(c.name)) continue;
      relook = true;
      if (c.kind == platform::DirectoryChange::Kind::kWritten ||
          c.kind == platform::DirectoryChange::Kind::kAdded)
        wrote = true;
    }
    if (wrote) settle_ = 0;
    return relook ? Slept::kLook : Slept::kSleepAgain;
  }

  const AgentId& id_;
  const veshery::SpoolRoot spools_;
  const fs::path dir_;
  const bool non_deferred_;
  PendingWait::Watch& w_;
  const std::int64_t deadline_;
  std::size_t settle_ = kNoSettle;
  bool rearm_ = false;
  bool on_spool_ = false;
};

Result<WaitOutcome> wait_until_pending(const AgentId& id, std::chrono::milliseconds timeout,
                                       const fs::path& root, bool non_deferred,
                                       PendingWait::Watch& w) {
  return Waiter(id, root, non_deferred, timeout, w).run();
}

Result<WaitOutcome> wait_once(const Result<AgentId>& id, std::chrono::milliseconds timeout,
                              const fs::path& root, bool non_deferred) {
  VESH_TRY(id);
  PendingWait::Watch w;
  return wait_until_pending(*id, timeout, root, non_deferred, w);
}

}  // namespace

Result<PendingWait> PendingWait::open(std::string_view vesh_id, const fs::path& root,
                                      bool non_deferred) {
  Result<AgentId> id = AgentId::make(vesh_id);
  VESH_TRY(id);
  return PendingWait(*id, root, non_deferred);
}

PendingWait::PendingWait(std::string_view vesh_id, const fs::path& root, bool non_deferred)
    : id_(AgentId::make(vesh_id)), root_(root), non_deferred_(non_deferred),
      watch_(std::make_unique<Watch>()) {}
PendingWait::PendingWait(const AgentId& id, const fs::path& root, bool non_deferred)
    : id_(id), root_(root), non_deferred_(non_deferred), watch_(std::make_unique<Watch>()) {}
PendingWait::PendingWait(PendingWait&&) noexcept = default;
PendingWait& PendingWait::operator=(PendingWait&&) noexcept = default;
PendingWait::~PendingWait() = default;

Result<WaitOutcome> PendingWait::wait(std::chrono::milliseconds timeout) {
  VESH_TRY(id_);
  if (!watch_) watch_ = std::make_unique<Watch>();  // moved from: no null watch
  return wait_until_pending(*id_, timeout, root_, non_deferred_, *watch_);
}

#ifdef VESH_WITH_CHECKS
void wait_steps::set_observer(std::function<void(Step)> observer) {
  delete t_wait_observer;
  t_wait_observer = observer ? new std::function<void(Step)>(std::move(observer)) : nullptr;
}
#endif

Result<WaitOutcome> wait_for_pending(std::string_view vesh_id, std::chrono::milliseconds timeout,
                                     const fs::path& root) {
  return wait_once(AgentId::make(vesh_id), timeout, root, false);
}

Result<WaitOutcome> wait_for_pending_non_deferred(std::string_view vesh_id,
                                                  std::chrono::milliseconds timeout,
                                                  const fs::path& root) {
  return wait_once(AgentId::make(vesh_id), timeout, root, true);
}

Result<WaitOutcome> wait_for_pending(const AgentId& id, std::chrono::milliseconds timeout,
                                     const fs::path& root) {
  PendingWait::Watch w;
  return wait_until_pending(id, timeout, root, false, w);
}

Result<WaitOutcome> wait_for_pending_non_deferred(const AgentId& id,
                                                  std::chrono::milliseconds timeout,
                                                  const fs::path& root) {
  PendingWait::Watch w;
  return wait_until_pending(id, timeout, root, true, w);
}

}  // namespace vesh::common::spool
