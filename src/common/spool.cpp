#include "vesh/common/spool.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "vesh/common/id_validate.h"
#include "vesh/common/quote.h"
#include "common/spool_schema.h"
#include "common/spool_wait_steps.h"
#include "vesh/common/veshery.h"
#include "vesh/platform/watch.h"

namespace vesh::common::spool {
namespace {

using platform::unexpected;

using namespace schema;

// After a commit that leaves the log this long (pages), the committing
// connection copies it into the database and truncates it, without waiting
// for readers; the log's bound in the README rests on it. Short, because a
// connection that opens while no other is open reads the whole log to
// rebuild its index; long enough that the checkpoint's own syncs are rare:
// at 100 pages (about 33 enqueues) they add some 0.1 syncs to each enqueue.
constexpr int kCheckpointFrames = 100;

// Passes the error of a failed step on to the caller.
#define SPOOL_TRY(expr)                                               \
  do {                                                                \
    auto&& spool_try_ = (expr);                                       \
    if (!spool_try_) return unexpected(std::move(spool_try_).error()); \
  } while (0)

Result<void> enqueue(std::string_view insert, std::string_view vesh_id, std::string_view from_id,
                     std::string_view body, const fs::path& root);

// Deletes every expired row, delivered or not.
Result<void> purge_expired(sqlite::Connection& conn) {
  Result<sqlite::Statement> stmt = conn.prepare(kPurge);
  SPOOL_TRY(stmt);
  SPOOL_TRY(stmt->bind(1, now_epoch_secs()));
  return stmt->run();
}

// The has-messages marker in the agent directory of the home tree.
// Resolving the home may throw.
fs::path has_messages_marker(std::string_view vesh_id) {
  return veshery::vesh_dir(vesh_id) / ".has-messages";
}

// Writes the empty marker, best effort.
// Never blocks on what stands at the path (a FIFO is left alone).
void touch_has_messages(const fs::path& marker) {
  (void)platform::write_regular_file(marker, "");
}

// A sender is written on the reply line of a drained text, so one holding a
// line break could forge the line that follows (and so the body's start).
bool sender_is_one_line(std::string_view from_id) {
  return from_id.find_first_of("\r\n") == std::string_view::npos;
}

using sqlite::is_busy;

// Refuses an identifier that is not a valid agent identifier, so that no
// identifier can place a database outside `root`.
Result<void> check_id(std::string_view vesh_id) {
  if (!id_validate::validate_id(vesh_id)) return unexpected(Error::invalid_id(vesh_id));
  return {};
}

// Runs `step` again while SQLite refuses it as busy, until `deadline` on the
// monotonic clock; the last outcome. SQLite waits out most locks itself, but
// refuses at once where waiting could deadlock, as in the switch to WAL of
// a database that others are reading.
Result<void> waiting(std::int64_t deadline_ns, const std::function<Result<void>()>& step) {
  std::chrono::milliseconds pause{1};
  for (;;) {
    Result<void> r = step();
    if (r || !is_busy(r.error())) return r;
    std::int64_t left_ns = deadline_ns - platform::monotonic_now_ns();
    if (left_ns <= 0) return r;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, std::chrono::nanoseconds(left_ns)));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// Creates `dir` with its missing parents and makes each new entry durable
// by syncing the directory that holds it: a spool whose directory a power
// loss can take away holds nothing durably. A failed sync is tried once
// more; when it fails again, that error.
std::error_code create_spool_directory(const fs::path& dir) {
  platform::DirectoriesMade made = platform::create_directories_durable(dir);
  return made.created ? made.created : made.synced;
}

// ---- Connection set-up ----

// The journal-mode switch, the table, its migrations and its indexes, each
// statement as it stands. On a spool set up already each changes nothing.
Result<void> set_up(sqlite::Connection& c, std::int64_t deadline) {
  auto exec = [&c](std::string_view sql) { return [&c, sql] { return c.exec(sql); }; };
  SPOOL_TRY(waiting(deadline, exec("PRAGMA journal_mode = WAL")));
  SPOOL_TRY(c.exec("PRAGMA busy_timeout = 5000"));
  SPOOL_TRY(waiting(deadline, exec(kCreateTable)));
  // A migration or index refused because the column or index exists (or for
  // any other reason) is no failure; one still locked out after the wait is.
  for (std::string_view migration : kMigrations) {
    Result<void> r = waiting(deadline, exec(migration));
    if (!r && is_busy(r.error())) return unexpected(std::move(r).error());
  }
  for (std::string_view index : kIndexes) {
    Result<void> r = waiting(deadline, exec(index));
    if (!r && is_busy(r.error())) return unexpected(std::move(r).error());
  }
  return {};
}

bool same_name(std::string_view a, std::string_view b) {
  auto fold = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&fold](char x, char y) { return fold(x) == fold(y); });
}

// True when column 1 of the rows of `pragma` holds every name of `wanted`.
Result<bool> names_include(sqlite::Connection& c, std::string_view pragma,
                           std::span<const std::string_view> wanted) {
  Result<sqlite::Statement> stmt = c.prepare(pragma);
  SPOOL_TRY(stmt);
  std::vector<bool> found(wanted.size(), false);
  for (;;) {
    Result<bool> row = stmt->step();
    SPOOL_TRY(row);
    if (!*row) break;
    std::string name = stmt->column_text(1);
    for (std::size_t i = 0; i < wanted.size(); ++i) found[i] = found[i] || same_name(name, wanted[i]);
  }
  return std::find(found.begin(), found.end(), false) == found.end();
}

// Whether set_up would change nothing: the journal mode in force is WAL,
// and the table has both migrated columns and both indexes (the tests
// SQLite applies itself: a column or index of that name exists). The
// spool's usual state, told by the connection's first statement, which
// reads the schema (and so waits like set_up's), and two pragmas over the
// schema in memory that open no transaction, where set_up runs seven
// statements. A spool still to be created, migrated or switched, or a
// pragma that fails, means set_up runs, as it did on every open before.
Result<bool> set_up_already(sqlite::Connection& c, std::int64_t deadline) {
  std::string mode;
  SPOOL_TRY(waiting(deadline, [&c, &mode]() -> Result<void> {
    Result<sqlite::Statement> stmt = c.prepare(kJournalMode);
    SPOOL_TRY(stmt);
    Result<bool> row = stmt->step();
    SPOOL_TRY(row);
    mode = *row ? stmt->column_text(0) : std::string();
    return {};
  }));
  if (!same_name(mode, "wal")) return false;
  Result<bool> columns = names_include(c, kColumns, kMigratedColumns);
  if (!columns || !*columns) return false;
  Result<bool> indexes = names_include(c, kIndexList, kIndexNames);
  return indexes && *indexes;
}

std::string drained_text(const std::string& from_id, std::string body) {
  if (from_id.empty()) return body;
  std::string out = "__REPLY_TO__:";
  out += from_id;
  out += '\n';
  out += body;
  return out;
}

// A commit whose log sync failed leaves its frames whole in the log, yet
// absent from the shared index: SQLite rolls a commit that failed on I/O
// back and the connection stays usable. Were the call to report failure and
// close, the next connection to rebuild the index from the log (the first to
// open once none is) would commit those frames: a refused enqueue stored, a
// failed mark marking. While this connection is open no other rebuilds the
// index, so the frames stay invisible; one more commit on it writes over
// them (a rebuild stops where their checksum chain breaks) and settles the
// outcome. `redo` repeats the call's writes inside the new transaction.
// Once only: false when that fails too (or the transaction is still open, so
// BEGIN fails); the caller's first error then stands.
bool settle_failed_commit(sqlite::Connection& conn, const std::function<Result<void>()>& redo) {
  return conn.exec("BEGIN IMMEDIATE") && redo() && conn.exec("COMMIT");
}

struct Taken {
  std::int64_t id;
  std::string text;
};

// Marks each of `rows` with `mark` inside the open transaction and keeps
// those whose mark changed a row.
Result<void> mark_rows(sqlite::Connection& conn, std::string_view mark,
                       std::vector<Taken>& rows) {
  if (rows.empty()) return {};
  Result<sqlite::Statement> stmt = conn.prepare(mark);
  SPOOL_TRY(stmt);
  std::vector<Taken> kept;
  kept.reserve(rows.size());
  for (Taken& row : rows) {
    SPOOL_TRY(stmt->bind(1, row.id));
    SPOOL_TRY(stmt->run());
    if (conn.changes() > 0) kept.push_back(std::move(row));
  }
  rows = std::move(kept);
  return {};
}

// The drains' common core: purge, then read and mark the rows of `select`
// inside one write transaction. Taking the write lock before reading keeps
// two drains from reading the same pending row; any failure leaves the
// transaction open, and closing the connection rolls it back.
Result<std::vector<Taken>> take(std::string_view vesh_id, const fs::path& root,
                                std::string_view select) {
  Result<sqlite::Connection> conn = open_spool(vesh_id, root);
  SPOOL_TRY(conn);
  SPOOL_TRY(purge_expired(*conn));
  SPOOL_TRY(conn->exec("BEGIN IMMEDIATE"));
  std::vector<Taken> rows;
  {
    Result<sqlite::Statement> stmt = conn->prepare(select);
    SPOOL_TRY(stmt);
    for (;;) {
      Result<bool> row = stmt->step();
      SPOOL_TRY(row);
      if (!*row) break;
      rows.push_back({stmt->column_int64(0),
                      drained_text(stmt->column_text(1), stmt->column_text(2))});
    }
  }
  SPOOL_TRY(mark_rows(*conn, kMark, rows));
  Result<void> committed = conn->exec("COMMIT");
  if (committed) return rows;
  // A commit whose log sync failed leaves its frames whole in the log, yet
  // absent from the shared index: SQLite rolls a commit that failed on I/O
  // back and the connection stays usable. Were the drain to report failure and close,
  // the next connection to rebuild the index from the log (the first to open
  // once none is) would commit those frames: rows marked, never handed out.
  // While this connection is open no other rebuilds the index, so the
  // frames stay invisible; one more commit writes over them (a rebuild stops
  // where their checksum chain breaks) and settles the outcome. Once only:
  // when it fails too (or the transaction is still open, so BEGIN fails),
  // the first error stands.
  if (!conn->exec("BEGIN IMMEDIATE") || !mark_rows(*conn, kMarkPending, rows) ||
      !conn->exec("COMMIT"))
    return unexpected(std::move(committed).error());
  return rows;
}

Result<std::vector<std::string>> drain(std::string_view vesh_id, const fs::path& root,
                                       std::string_view select) {
  Result<std::vector<Taken>> rows = take(vesh_id, root, select);
  SPOOL_TRY(rows);
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (Taken& row : *rows) out.push_back(std::move(row.text));
  return out;
}

Result<std::size_t> count(std::string_view vesh_id, const fs::path& root, std::string_view sql) {
  Result<sqlite::Connection> conn = open_spool(vesh_id, root);
  SPOOL_TRY(conn);
  Result<sqlite::Statement> stmt = conn->prepare(sql);
  SPOOL_TRY(stmt);
  SPOOL_TRY(stmt->bind(1, now_epoch_secs()));
  Result<bool> row = stmt->step();
  SPOOL_TRY(row);
  if (!*row) return std::size_t{0};
  return static_cast<std::size_t>(stmt->column_int64(0));
}

Result<void> enqueue(std::string_view insert, std::string_view vesh_id, std::string_view from_id,
                     std::string_view body, const fs::path& root) {
  if (!sender_is_one_line(from_id)) {
    return unexpected(Error::io("Invalid sender: a sender may not hold a line feed or carriage return",
                                std::make_error_code(std::errc::invalid_argument)));
  }
  // Everything that can stop the enqueue comes before the insert, so that a
  // caller told of a failure never finds its message stored.
  SPOOL_TRY(check_id(vesh_id));
  fs::path marker = has_messages_marker(vesh_id);
  {
    Result<sqlite::Connection> conn = open_spool(vesh_id, root);
    SPOOL_TRY(conn);
    auto insert_row = [&]() -> Result<void> {
      Result<sqlite::Statement> stmt = conn->prepare(insert);
      SPOOL_TRY(stmt);
      SPOOL_TRY(stmt->bind(1, from_id));
      SPOOL_TRY(stmt->bind(2, body));
      SPOOL_TRY(stmt->bind(3, now_epoch_secs()));
      SPOOL_TRY(stmt->bind(4, std::int64_t{0}));
      return stmt->run();
    };
    Result<void> stored = insert_row();
    // A failed commit may have left its frames whole in the log (see
    // settle_failed_commit): the insert once more, in a transaction of its
    // own, either stores the row for good or the first error stands. A
    // busy refusal wrote nothing.
    if (!stored && (is_busy(stored.error()) || !settle_failed_commit(*conn, insert_row)))
      return stored;
  }
  touch_has_messages(marker);
  return {};
}

}  // namespace

std::string debug_repr(const PendingMessage& m) {
  std::string out = "PendingMessage { id: " + std::to_string(m.id);
  out += ", from_id: " + quote(m.from_id);
  out += ", body: " + quote(m.body);
  out += ", created_at: " + std::to_string(m.created_at) + " }";
  return out;
}

std::int64_t epoch_secs_or_throw(platform::WallTime t) {
  if (t.secs < 0) {
    throw FatalError("System clock before UNIX epoch",
                     std::to_string(-t.secs) + " seconds before 1970-01-01 00:00:00 UTC");
  }
  return t.secs;
}

std::int64_t now_epoch_secs() { return epoch_secs_or_throw(platform::wall_now()); }

Result<sqlite::Connection> open_spool(std::string_view vesh_id, const fs::path& root) {
  SPOOL_TRY(check_id(vesh_id));
  fs::path dir = root / platform::path_from_utf8(vesh_id);
  if (!platform::exists(dir)) {
    if (std::error_code ec = create_spool_directory(dir)) {
      return unexpected(Error::io("Failed to create spool directory", ec));
    }
  }
  // Each step waits for other connections up to the busy timeout, measured
  // from here, including those where SQLite gives up at once. The busy
  // timeout itself is in force from the open on.
  const std::int64_t deadline =
      platform::monotonic_now_ns() + std::int64_t{BUSY_TIMEOUT_MS} * 1'000'000;
  Result<sqlite::Connection> conn = sqlite::Connection::open(dir / "spool.db", BUSY_TIMEOUT_MS);
  SPOOL_TRY(conn);
  // One disk sync per commit: the log outlives the connection and is copied
  // into the database only once it has grown (see kCheckpointFrames).
  SPOOL_TRY(conn->keep_log_on_close());
  SPOOL_TRY(conn->checkpoint_log_at(kCheckpointFrames, BUSY_TIMEOUT_MS));
  sqlite::Connection& c = *conn;
  Result<bool> current = set_up_already(c, deadline);
  SPOOL_TRY(current);
  // Every commit syncs the log, whatever default this SQLite was built with.
  SPOOL_TRY(c.exec("PRAGMA synchronous = FULL"));
  if (!*current) SPOOL_TRY(set_up(c, deadline));
  return conn;
}

Result<void> spool_message(std::string_view vesh_id, std::string_view from_id,
                           std::string_view body, const fs::path& root) {
  return enqueue(kInsertNormal, vesh_id, from_id, body, root);
}

Result<void> spool_message_deferred(std::string_view vesh_id, std::string_view from_id,
                                    std::string_view body, const fs::path& root) {
  return enqueue(kInsertDeferred, vesh_id, from_id, body, root);
}

Result<std::vector<PendingMessage>> peek_all(std::string_view vesh_id, const fs::path& root) {
  Result<sqlite::Connection> conn = open_spool(vesh_id, root);
  SPOOL_TRY(conn);
  SPOOL_TRY(purge_expired(*conn));
  Result<sqlite::Statement> stmt = conn->prepare(kPeek);
  SPOOL_TRY(stmt);
  std::vector<PendingMessage> out;
  for (;;) {
    Result<bool> row = stmt->step();
    SPOOL_TRY(row);
    if (!*row) break;
    out.push_back({stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2),
                   stmt->column_int64(3)});
  }
  return out;
}

Result<void> mark_delivered(std::string_view vesh_id, std::span<const std::int64_t> ids,
                            const fs::path& root) {
  if (ids.empty()) return {};
  Result<sqlite::Connection> conn = open_spool(vesh_id, root);
  SPOOL_TRY(conn);
  // No ROLLBACK on failure: closing the connection rolls the transaction back.
  SPOOL_TRY(conn->exec("BEGIN IMMEDIATE"));
  auto mark_all = [&]() -> Result<void> {
    Result<sqlite::Statement> stmt = conn->prepare(kMark);
    SPOOL_TRY(stmt);
    for (std::int64_t id : ids) {
      SPOOL_TRY(stmt->bind(1, id));
      SPOOL_TRY(stmt->run());
    }
    return {};
  };
  SPOOL_TRY(mark_all());
  Result<void> committed = conn->exec("COMMIT");
  // All or none: a failed commit is settled by a second one (the marks
  // again), or its error stands and none is marked.
  if (!committed && !settle_failed_commit(*conn, mark_all)) return committed;
  return {};
}

Result<std::size_t> pending_count(std::string_view vesh_id, const fs::path& root) {
  return count(vesh_id, root, kCount);
}

Result<std::size_t> pending_count_non_deferred(std::string_view vesh_id, const fs::path& root) {
  return count(vesh_id, root, kCountNonDeferred);
}

Result<std::vector<std::string>> drain_all(std::string_view vesh_id, const fs::path& root) {
  return drain(vesh_id, root, kDrainAll);
}

Result<std::optional<std::string>> drain_one(std::string_view vesh_id, const fs::path& root) {
  Result<std::vector<Taken>> rows = take(vesh_id, root, kDrainOne);
  SPOOL_TRY(rows);
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(rows->front().text));
}

Result<std::vector<std::string>> drain_non_deferred(std::string_view vesh_id,
                                                    const fs::path& root) {
  return drain(vesh_id, root, kDrainNonDeferred);
}

// ---- Waiting for a message ------------------------------------------------

std::string debug_repr(WaitOutcome outcome) {
  return outcome == WaitOutcome::kPending ? "Pending" : "TimedOut";
}

namespace {

using wait_steps::Step;

#ifdef VESH_WITH_CHECKS
thread_local std::function<void(Step)> t_wait_observer;
void at_step(Step step) {
  if (t_wait_observer) t_wait_observer(step);
}
#else
void at_step(Step) {}
#endif

// The files whose change can mean a new message: the database, its log and
// a rollback journal (a peer may have left the spool in that mode). Not the
// log's index, which every reader writes, a look of this wait included.
bool names_database(std::string_view name) {
  return name == "spool.db" || name == "spool.db-wal" || name == "spool.db-journal";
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

// Pending messages by the rule of the counts, read on a read-only
// connection so that looking writes nothing, neither to the files nor in
// the view of the watch. A spool that is not there yet holds none. Where
// the read-only look fails (a table still to be made or brought up to date,
// a log the reader cannot use), the count itself decides.
Result<std::size_t> look(std::string_view vesh_id, const fs::path& root, const fs::path& dir,
                         bool non_deferred) {
  auto counted = [&]() {
    return non_deferred ? pending_count_non_deferred(vesh_id, root) : pending_count(vesh_id, root);
  };
  if (!platform::exists(dir)) return std::size_t{0};
  if (!platform::is_directory(dir)) return counted();  // open_spool's error
  const fs::path db = dir / "spool.db";
  if (!platform::exists(db)) return std::size_t{0};
  {
    Result<sqlite::Connection> conn = sqlite::Connection::open_read_only(db, BUSY_TIMEOUT_MS);
    if (conn) {
      Result<sqlite::Statement> stmt = conn->prepare(non_deferred ? kCountNonDeferred : kCount);
      if (stmt && stmt->bind(1, now_epoch_secs())) {
        Result<bool> row = stmt->step();
        if (row) return *row ? static_cast<std::size_t>(stmt->column_int64(0)) : std::size_t{0};
      }
    }
  }
  return counted();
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

Result<WaitOutcome> wait_until_pending(std::string_view vesh_id, std::chrono::milliseconds timeout,
                                       const fs::path& root, bool non_deferred,
                                       PendingWait::Watch& w) {
  SPOOL_TRY(check_id(vesh_id));
  const fs::path dir = root / platform::path_from_utf8(vesh_id);
  constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max() / 2'000'000;
  const std::int64_t limit_ms = std::clamp<std::int64_t>(timeout.count(), 0, kMaxMs);
  const std::int64_t deadline = platform::monotonic_now_ns() + limit_ms * 1'000'000;
  std::size_t settle = kNoSettle;
  bool rearm = false;
  for (;;) {
    // Arm, then look, then sleep: what is committed after the look wakes
    // the watch armed before it. A watch that is kept (closing one makes
    // the system wait out a grace period) first drops what it queued: the
    // look that follows sees all of that.
    fs::path target = watch_target(dir);
    if (w.watch && (rearm || target != w.path)) w.watch.reset();
    rearm = false;
    if (w.watch) {
      platform::IoResult<platform::DirectoryChanges> queued = w.watch->wait(0);
      if (!queued || queued->gone) w.watch.reset();
    }
    while (!w.watch && w.notification) {
      at_step(Step::kChosen);
      platform::IoResult<platform::DirectoryWatch> armed = platform::DirectoryWatch::open(target);
      if (!armed) break;  // this round polls
      w.watch.emplace(std::move(*armed));
      w.path = target;
      // A directory made between the choice and the arming is not reported
      // to a watch on its parent, nor is anything done inside it: choose
      // again until the choice holds once the watch is armed.
      if (fs::path now = watch_target(dir); now != target) {
        w.watch.reset();
        target = std::move(now);
      }
    }
    const bool on_spool = w.watch && w.path == dir;
    at_step(Step::kArmed);
    Result<std::size_t> n = look(vesh_id, root, dir, non_deferred);
    SPOOL_TRY(n);
    if (*n > 0) return WaitOutcome::kPending;
    at_step(Step::kLooked);

    bool wrote = false;
    for (bool relook = false; !relook;) {
      const std::int64_t left_ns = deadline - platform::monotonic_now_ns();
      if (left_ns <= 0) return WaitOutcome::kTimedOut;
      const std::int64_t left_ms = (left_ns + 999'999) / 1'000'000;
      const bool settling = settle < kNoSettle;
      const std::int64_t ms = settling ? std::min(left_ms, kSettleMs[settle]) : left_ms;
      if (!w.watch) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::min<std::int64_t>(ms, WAIT_POLL_INTERVAL_MS)));
        at_step(Step::kWoke);
        if (settling) ++settle;
        relook = true;
        break;
      }
      platform::IoResult<platform::DirectoryChanges> got = w.watch->wait(ms);
      at_step(Step::kWoke);
      if (!got) {
        w.notification = false;
        w.watch.reset();
        relook = true;
        break;
      }
      if (got->timed_out) {
        if (settling) {
          ++settle;
          relook = true;
        }
        continue;  // the deadline, checked above
      }
      if (got->gone || got->overflowed || !on_spool) relook = rearm = true;
      for (const platform::DirectoryChange& c : got->changes) {
        if (!names_database(c.name)) continue;
        relook = true;
        if (c.kind == platform::DirectoryChange::Kind::kWritten ||
            c.kind == platform::DirectoryChange::Kind::kAdded)
          wrote = true;
      }
    }
    if (wrote) settle = 0;
  }
}

}  // namespace

PendingWait::PendingWait(std::string_view vesh_id, const fs::path& root, bool non_deferred)
    : vesh_id_(vesh_id), root_(root), non_deferred_(non_deferred), watch_(std::make_unique<Watch>()) {}
PendingWait::PendingWait(PendingWait&&) noexcept = default;
PendingWait& PendingWait::operator=(PendingWait&&) noexcept = default;
PendingWait::~PendingWait() = default;

Result<WaitOutcome> PendingWait::wait(std::chrono::milliseconds timeout) {
  if (!watch_) watch_ = std::make_unique<Watch>();  // moved from: no null watch
  return wait_until_pending(vesh_id_, timeout, root_, non_deferred_, *watch_);
}

#ifdef VESH_WITH_CHECKS
void wait_steps::set_observer(std::function<void(Step)> observer) {
  t_wait_observer = std::move(observer);
}
#endif

Result<WaitOutcome> wait_for_pending(std::string_view vesh_id, std::chrono::milliseconds timeout,
                                     const fs::path& root) {
  PendingWait::Watch w;
  return wait_until_pending(vesh_id, timeout, root, false, w);
}

Result<WaitOutcome> wait_for_pending_non_deferred(std::string_view vesh_id,
                                                  std::chrono::milliseconds timeout,
                                                  const fs::path& root) {
  PendingWait::Watch w;
  return wait_until_pending(vesh_id, timeout, root, true, w);
}

}  // namespace vesh::common::spool

// ---- Checks ----------------------------------------------------------------
#ifdef VESH_WITH_CHECKS

#include "tally/tally.h"
#include "test_support/home_fixture.h"

#define TALLY_PREFIX "common::spool::tests::"
#define TALLY_SOURCE "src\\common\\spool"

namespace vesh::common::spool::tests {

// A fresh scratch directory holding the agent directory "test-perch".
struct SpoolFixture {
  platform::TempDir scratch;
  std::string vesh_id;
  const fs::path& root() const { return scratch.path(); }
};

SpoolFixture spool_fixture() {
  SpoolFixture f{SCRATCH_DIR(), "test-perch"};
  REQUIRE_OK_MSG(platform::create_directories(f.root() / f.vesh_id),
                 "creating the agent directory must succeed");
  return f;
}

void insert_with(sqlite::Connection& conn, std::string_view sql, std::string_view from_id,
                 std::string_view body) {
  sqlite::Statement stmt = REQUIRE_OK(conn.prepare(sql));
  REQUIRE_OK(stmt.bind(1, from_id));
  REQUIRE_OK(stmt.bind(2, body));
  REQUIRE_OK(stmt.bind(3, now_epoch_secs()));
  REQUIRE_OK(stmt.bind(4, std::int64_t{0}));
  REQUIRE_OK(stmt.run());
}

void insert_message(sqlite::Connection& conn, std::string_view from_id, std::string_view body) {
  insert_with(conn,
              "INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
              "VALUES (?1, ?2, ?3, ?4)",
              from_id, body);
}

void insert_deferred_message(sqlite::Connection& conn, std::string_view from_id,
                             std::string_view body) {
  insert_with(conn,
              "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
              "VALUES (?1, ?2, ?3, ?4, 1)",
              from_id, body);
}

// The single integer of the single row of `sql`.
std::int64_t query_int(sqlite::Connection& conn, std::string_view sql) {
  sqlite::Statement stmt = REQUIRE_OK(conn.prepare(sql));
  ASSERT_MSG(REQUIRE_OK(stmt.step()), "query must give a row: ", sql);
  return stmt.column_int64(0);
}

using Insert = void (*)(sqlite::Connection&, std::string_view, std::string_view);
struct Seed {
  Insert insert;
  std::string_view from_id;
  std::string_view body;
};

// Opens the spool, inserts the rows in order and closes the connection.
void seed(const SpoolFixture& f, std::initializer_list<Seed> rows) {
  sqlite::Connection conn = REQUIRE_OK(open_spool(f.vesh_id, f.root()));
  for (const Seed& row : rows) row.insert(conn, row.from_id, row.body);
}

// Serialises the checks that enqueue and points the home tree at their
// scratch directory, so the has-messages marker never lands in a real home.
using test_support::ScratchHome;

TALLY_CHECK(test_drain_all_marks_delivered_not_delete) {
  SpoolFixture f = spool_fixture();
  seed(f, {{insert_message, "alice", "first"}, {insert_message, "bob", "second"}});
  std::vector<std::string> drained = REQUIRE_OK(drain_all(f.vesh_id, f.root()));
  ASSERT_EQ(drained.size(), 2u);
  sqlite::Connection conn = REQUIRE_OK(open_spool(f.vesh_id, f.root()));
  ASSERT_EQ_MSG(query_int(conn, "SELECT COUNT(*) FROM messages"), 2,
                "rows should be retained, not deleted");
  ASSERT_EQ_MSG(query_int(conn, "SELECT COUNT(*) FROM messages WHERE delivered = 1"), 2,
                "all rows should be marked delivered");
}

TALLY_CHECK(test_drain_all_skips_already_delivered) {
  SpoolFixture f = spool_fixture();
  seed(f, {{insert_message, "alice", "first"}, {insert_message, "bob", "second"}});
  ASSERT_EQ(REQUIRE_OK(drain_all(f.vesh_id, f.root())).size(), 2u);
  ASSERT_EQ_MSG(REQUIRE_OK(drain_all(f.vesh_id, f.root())).size(), 0u,
                "already-delivered messages should be skipped");
}

TALLY_CHECK(test_drain_all_still_returns_deferred) {
  SpoolFixture f = spool_fixture();
  seed(f, {{insert_deferred_message, "a", "deferred-body"}, {insert_message, "b", "normal-body"}});
  std::vector<std::string> drained = REQUIRE_OK(drain_all(f.vesh_id, f.root()));
  ASSERT_EQ_MSG(drained.size(), 2u, "drain_all must remain unfiltered (hook-path semantics)");
  ASSERT_MSG(drained[0].find("deferred-body") != std::string::npos,
             "assertion failed: drained[0].contains(\"deferred-body\")");
  ASSERT_MSG(drained[1].find("normal-body") != std::string::npos,
             "assertion failed: drained[1].contains(\"normal-body\")");
}

TALLY_CHECK(test_drain_non_deferred_empty_when_only_deferred) {
  SpoolFixture f = spool_fixture();
  seed(f, {{insert_deferred_message, "a", "d1"}, {insert_deferred_message, "b", "d2"}});
  std::vector<std::string> drained = REQUIRE_OK(drain_non_deferred(f.vesh_id, f.root()));
  ASSERT_MSG(drained.empty(), "deferred-only spool should drain empty");
  sqlite::Connection conn = REQUIRE_OK(open_spool(f.vesh_id, f.root()));
  ASSERT_EQ_MSG(query_int(conn, "SELECT COUNT(*) FROM messages WHERE delivered = 0"), 2,
                "deferred rows must remain undelivered");
}

TALLY_CHECK(test_drain_non_deferred_skips_deferred_rows) {
  SpoolFixture f = spool_fixture();
  seed(f, {{insert_message, "alice", "normal"}, {insert_deferred_message, "bob", "deferred"}});
  std::vector<std::string> drained = REQUIRE_OK(drain_non_deferred(f.vesh_id, f.root()));
  ASSERT_EQ_MSG(drained.size(), 1u, "only non-deferred row should drain");
  ASSERT_EQ(drained[0], "__REPLY_TO__:alice\nnormal");
  std::vector<PendingMessage> left = REQUIRE_OK(peek_all(f.vesh_id, f.root()));
  ASSERT_EQ_MSG(left.size(), 1u, "deferred row should remain undelivered");
  ASSERT_EQ(left[0].body, "deferred");
}

TALLY_CHECK(test_drain_one_marks_delivered) {
  SpoolFixture f = spool_fixture();
  seed(f, {{insert_message, "alice", "first"}, {insert_message, "bob", "second"}});
  std::optional<std::string> msg = REQUIRE_OK(drain_one(f.vesh_id, f.root()));
  ASSERT_MSG(msg.has_value(), "assertion failed: msg.is_some()");
  sqlite::Connection conn = REQUIRE_OK(open_spool(f.vesh_id, f.root()));
  sqlite::Statement stmt = REQUIRE_OK(conn.prepare("SELECT delivered FROM messages ORDER BY id ASC"));
  std::vector<std::int64_t> delivered;
  while (REQUIRE_OK(stmt.step())) delivered.push_back(stmt.column_int64(0));
  ASSERT_EQ(delivered, (std::vector<std::int64_t>{1, 0}));
}

TALLY_CHECK(test_mark_delivered_empty_noop) {
  SpoolFixture f = spool_fixture();
  seed(f, {{insert_message, "alice", "hello"}});
  REQUIRE_OK(mark_delivered(f.vesh_id, {}, f.root()));
  ASSERT_EQ(REQUIRE_OK(peek_all(f.vesh_id, f.root())).size(), 1u);
}

TALLY_CHECK(test_mark_delivered_excludes_from_peek) {
  SpoolFixture f = spool_fixture();
  seed(f, {{insert_message, "alice", "first"}, {insert_message, "bob", "second"}});
  std::vector<PendingMessage> before = REQUIRE_OK(peek_all(f.vesh_id, f.root()));
  ASSERT_EQ(before.size(), 2u);
  const std::int64_t first[] = {before[0].id};
  REQUIRE_OK(mark_delivered(f.vesh_id, first, f.root()));
  std::vector<PendingMessage> after = REQUIRE_OK(peek_all(f.vesh_id, f.root()));
  ASSERT_EQ(after.size(), 1u);
  ASSERT_EQ(after[0].from_id, "bob");
}

TALLY_CHECK(test_peek_all_is_nondestructive) {
  SpoolFixture f = spool_fixture();
  seed(f, {{insert_message, "alice", "hello"}});
  std::vector<PendingMessage> first = REQUIRE_OK(peek_all(f.vesh_id, f.root()));
  std::vector<PendingMessage> second = REQUIRE_OK(peek_all(f.vesh_id, f.root()));
  ASSERT_EQ(first.size(), second.size());
  ASSERT_MSG(!first.empty(), "peek_all must list the seeded message");
  ASSERT_EQ(first[0].id, second[0].id);
  ASSERT_EQ(first[0].body, second[0].body);
}

TALLY_CHECK(test_peek_all_returns_undelivered) {
  SpoolFixture f = spool_fixture();
  seed(f, {{insert_message, "alice", "hello"}, {insert_message, "bob", "world"}});
  std::vector<PendingMessage> msgs = REQUIRE_OK(peek_all(f.vesh_id, f.root()));
  ASSERT_EQ(msgs.size(), 2u);
  ASSERT_EQ(msgs[0].from_id, "alice");
  ASSERT_EQ(msgs[0].body, "hello");
  ASSERT_EQ(msgs[1].from_id, "bob");
  ASSERT_EQ(msgs[1].body, "world");
  ASSERT_MSG(msgs[0].id < msgs[1].id, "IDs should be ascending");
}

TALLY_CHECK(test_pending_count_excludes_delivered) {
  SpoolFixture f = spool_fixture();
  sqlite::Connection seeding = REQUIRE_OK(open_spool(f.vesh_id, f.root()));
  insert_message(seeding, "a", "1");
  insert_message(seeding, "b", "2");
  insert_message(seeding, "c", "3");
  ASSERT_EQ(REQUIRE_OK(pending_count(f.vesh_id, f.root())), 3u);
  {
    sqlite::Connection conn = REQUIRE_OK(open_spool(f.vesh_id, f.root()));
    REQUIRE_OK(conn.exec("UPDATE messages SET delivered = 1 WHERE id = 1"));
  }
  ASSERT_EQ(REQUIRE_OK(pending_count(f.vesh_id, f.root())), 2u);
}

TALLY_CHECK(test_pending_count_non_deferred_ignores_deferred) {
  SpoolFixture f = spool_fixture();
  seed(f, {{insert_deferred_message, "a", "d1"},
           {insert_deferred_message, "b", "d2"},
           {insert_message, "c", "normal"}});
  ASSERT_EQ_MSG(REQUIRE_OK(pending_count_non_deferred(f.vesh_id, f.root())), 1u,
                "pending_count_non_deferred should count only deferred=0 rows");
  ASSERT_EQ_MSG(REQUIRE_OK(pending_count(f.vesh_id, f.root())), 3u,
                "pending_count (existing) should count all rows regardless of deferred flag");
}

TALLY_CHECK(test_schema_migration_adds_deferred_column_idempotent) {
  SpoolFixture f = spool_fixture();
  { sqlite::Connection first = REQUIRE_OK(open_spool(f.vesh_id, f.root())); }
  sqlite::Connection conn = REQUIRE_OK(open_spool(f.vesh_id, f.root()));
  sqlite::Statement insert = REQUIRE_OK(conn.prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  REQUIRE_OK(insert.bind(1, "test"));
  REQUIRE_OK(insert.bind(2, "migration ok"));
  REQUIRE_OK(insert.bind(3, now_epoch_secs()));
  REQUIRE_OK(insert.bind(4, std::int64_t{0}));
  REQUIRE_OK(insert.bind(5, std::int64_t{0}));
  REQUIRE_OK(insert.bind(6, std::int64_t{1}));
  REQUIRE_OK(insert.run());
  ASSERT_EQ(query_int(conn, "SELECT deferred FROM messages WHERE body = 'migration ok'"), 1);
}

TALLY_CHECK(test_schema_migration_idempotent) {
  SpoolFixture f = spool_fixture();
  { sqlite::Connection first = REQUIRE_OK(open_spool(f.vesh_id, f.root())); }
  sqlite::Connection conn = REQUIRE_OK(open_spool(f.vesh_id, f.root()));
  sqlite::Statement insert = REQUIRE_OK(conn.prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
      "VALUES (?1, ?2, ?3, ?4, ?5)"));
  REQUIRE_OK(insert.bind(1, "test"));
  REQUIRE_OK(insert.bind(2, "migration ok"));
  REQUIRE_OK(insert.bind(3, now_epoch_secs()));
  REQUIRE_OK(insert.bind(4, std::int64_t{0}));
  REQUIRE_OK(insert.bind(5, std::int64_t{0}));
  REQUIRE_OK(insert.run());
}

TALLY_CHECK(test_spool_message_default_not_deferred) {
  SpoolFixture f = spool_fixture();
  ScratchHome home(f.root());
  REQUIRE_OK(spool_message("test-perch", "alice", "normal body", f.root()));
  sqlite::Connection conn = REQUIRE_OK(open_spool(f.vesh_id, f.root()));
  ASSERT_EQ_MSG(query_int(conn, "SELECT deferred FROM messages WHERE body = 'normal body'"), 0,
                "spool_message should default to deferred=0");
}

TALLY_CHECK(test_spool_message_deferred_sets_flag) {
  SpoolFixture f = spool_fixture();
  ScratchHome home(f.root());
  REQUIRE_OK(spool_message_deferred("test-perch", "alice", "deferred body", f.root()));
  sqlite::Connection conn = REQUIRE_OK(open_spool(f.vesh_id, f.root()));
  ASSERT_EQ_MSG(query_int(conn, "SELECT deferred FROM messages WHERE body = 'deferred body'"), 1,
                "spool_message_deferred should set deferred=1");
}

std::span<const tally::TestEntry> checks() {
  static constexpr tally::TestEntry kChecks[] = {
      TALLY_ENTRY(test_drain_all_marks_delivered_not_delete),
      TALLY_ENTRY(test_drain_all_skips_already_delivered),
      TALLY_ENTRY(test_drain_all_still_returns_deferred),
      TALLY_ENTRY(test_drain_non_deferred_empty_when_only_deferred),
      TALLY_ENTRY(test_drain_non_deferred_skips_deferred_rows),
      TALLY_ENTRY(test_drain_one_marks_delivered),
      TALLY_ENTRY(test_mark_delivered_empty_noop),
      TALLY_ENTRY(test_mark_delivered_excludes_from_peek),
      TALLY_ENTRY(test_peek_all_is_nondestructive),
      TALLY_ENTRY(test_peek_all_returns_undelivered),
      TALLY_ENTRY(test_pending_count_excludes_delivered),
      TALLY_ENTRY(test_pending_count_non_deferred_ignores_deferred),
      TALLY_ENTRY(test_schema_migration_adds_deferred_column_idempotent),
      TALLY_ENTRY(test_schema_migration_idempotent),
      TALLY_ENTRY(test_spool_message_default_not_deferred),
      TALLY_ENTRY(test_spool_message_deferred_sets_flag),
  };
  return kChecks;
}

}  // namespace vesh::common::spool::tests
#endif  // VESH_WITH_CHECKS
