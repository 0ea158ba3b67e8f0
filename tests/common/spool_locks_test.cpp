// Concurrency cases of the spool made by construction, not by the luck of a
// stress run: another connection takes or gives up the lock that forces each
// case at an exact point of the operation (the fault-injecting VFS's
// cut_in_before, swept over every call of the operation):
// - the switch to WAL of a spool that a writer holds, which SQLite refuses at
//   once instead of waiting: the operation must wait for the writer;
// - a writer cutting in between a drain's read and its marks: it must be
//   kept out, so that it neither takes a row the drain hands out nor makes
//   the drain fail;
// - a migration still locked out after the busy timeout: the operation must
//   fail with that refusal, not go on with an old table;
// - a write locked out: the operation waits out the busy timeout once (the
//   busy handler's sleeps counted, not slept) and fails.
#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/fault_vfs.h"
#include "support/spool_files.h"
#include "tally/tally.h"
#include "vesh/common/sqlite.h"
#include "vesh/common/spool.h"
#include "vesh/platform/platform.h"
#include "vesh/platform/thread.h"

#define TALLY_PREFIX "common_spool_locks_test::"
#define TALLY_SOURCE "tests\\common\\spool_locks_test"

namespace {

namespace fs = std::filesystem;
namespace spool = vesh::common::spool;
namespace fv = test_support::fault_vfs;

using namespace test_support::spool_files;  // db_path, kAgent, Raw

// A spool of the earlier schema (no delivered, no deferred) holding three
// messages, in the rollback journal or, with `wal`, in WAL mode.
void make_old_schema(const fs::path& root, bool wal) {
  REQUIRE_OK(vesh::platform::create_directories(root / std::string(kAgent)));
  Raw raw(db_path(root), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (wal) ASSERT(raw.exec("PRAGMA journal_mode = WAL"));
  ASSERT(raw.exec(kEarlierTable));
  for (int i = 0; i < 3; ++i)
    ASSERT(raw.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('peer', 'old', 0)"));
}

// The calls the VFS counts for `op` on a fresh spool made by `make`.
template <class Make, class Op>
std::uint64_t calls_of(const fs::path& scratch, Make make, Op op) {
  fs::path root = scratch / "count";
  make(root);
  fv::Session session(root);
  session.reset_counts();
  (void)op(root);
  std::uint64_t n = session.calls();
  (void)vesh::platform::remove_tree(root);
  return n;
}

// The VFS under the fault-injecting one: a connection of another thread
// must not be counted in the session of this one.
const char* system_vfs() {
#ifdef _WIN32
  return "win32";
#else
  return "unix";
#endif
}

// A writer on a thread of its own holds the write lock of an old-schema
// spool in the rollback journal, and is told to give it up just before call
// N of pending_count, for every N up to the calls of a pending_count nobody
// stands in the way of. SQLite refuses the switch to WAL at once while the
// writer is there (the count's connection holds a read lock that waiting
// could deadlock), so the count must try the switch again until the writer
// has gone; it may not give up before it has made N calls.
TALLY_CHECK(the_switch_to_wal_waits_for_a_writer) {
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  auto make = [](const fs::path& root) { make_old_schema(root, false); };
  auto op = [](const fs::path& root) { return spool::pending_count(kAgent, root); };
  const std::uint64_t plain = calls_of(scratch.path(), make, op);
  std::vector<std::string> violations;
  std::uint64_t met = 0;
  for (std::uint64_t n = 1; n <= plain; ++n) {
    fs::path root = scratch.path() / std::to_string(n);
    make(root);
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, release = false, released = false;
    vesh::platform::Thread writer(
        [&] {
          sqlite3* db = nullptr;
          sqlite3_open_v2(db_path(root).string().c_str(), &db, SQLITE_OPEN_READWRITE, system_vfs());
          sqlite3_busy_timeout(db, 60000);
          bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
          std::unique_lock<std::mutex> lock(mu);
          held = ok;
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
          lock.unlock();
          bool done = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
          sqlite3_close_v2(db);
          lock.lock();
          released = done;
        },
        0);
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return held || release; });
    }
    ASSERT_MSG(held, "the writer takes the lock");
    bool fired = false;
    vesh::common::Result<std::size_t> r = std::size_t{0};
    {
      fv::Session session(root);
      session.reset_counts();
      auto let_go = [&] {
        std::lock_guard<std::mutex> lock(mu);
        release = true;
        cv.notify_all();
      };
      session.cut_in_before(n, [&] {
        fired = true;
        let_go();
      });
      r = op(root);
      if (session.calls() > plain) ++met;
      let_go();
    }
    writer.join();
    std::string where = "the writer told to go before call " + std::to_string(n);
    if (!fired) violations.push_back(where + ": the count gave up first");
    if (!r) violations.push_back(where + ": " + vesh::common::debug_repr(r.error()));
    if (r && *r != 3) violations.push_back(where + ": counted " + std::to_string(*r));
    if (!released) violations.push_back(where + ": the writer could not commit");
    (void)vesh::platform::remove_tree(root);
  }
  std::printf("the switch to WAL: %llu points, at %llu of them the count met the writer, %zu "
              "violations\n",
              static_cast<unsigned long long>(plain), static_cast<unsigned long long>(met),
              violations.size());
  ASSERT_MSG(met > 0, "no trial met the writer's lock");
  for (std::size_t i = 0; i < violations.size() && i < 10; ++i)
    std::printf("  %s\n", violations[i].c_str());
  ASSERT_MSG(violations.empty(), violations.size(), " violations, the first: ", violations.front());
}

// Three pending messages; just before call N of drain_all, another
// connection tries to take the oldest pending one as a drain would (BEGIN
// IMMEDIATE, mark, COMMIT, refused at once when locked out). For every N:
// the drain succeeds, hands out every pending message but the one the other
// took, and that one only there.
TALLY_CHECK(a_drain_keeps_other_writers_out_from_its_read_to_its_marks) {
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  auto make = [](const fs::path& root) {
    REQUIRE_OK(vesh::platform::create_directories(root / std::string(kAgent)));
    vesh::common::sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root));
    for (const char* body : {"a", "b", "c"}) {
      REQUIRE_OK(conn.exec(std::string("INSERT INTO messages (from_id, body, created_at) VALUES "
                                       "('', '") + body + "', 0)"));
    }
  };
  std::vector<std::string> violations;
  std::uint64_t kept_out = 0, taken_before = 0, points = 0;
  for (std::uint64_t n = 1;; ++n) {
    fs::path root = scratch.path() / std::to_string(n);
    make(root);
    fv::Session session(root);
    Raw other(db_path(root));
    ASSERT_MSG(other.integer("SELECT COUNT(*) FROM messages") == 3, "the other connection reads");
    session.reset_counts();
    bool fired = false;
    std::optional<std::int64_t> taken;
    session.cut_in_before(n, [&] {
      fired = true;
      if (!other.exec("BEGIN IMMEDIATE")) {
        ++kept_out;
        return;
      }
      std::optional<std::int64_t> id =
          other.integer("SELECT min(id) FROM messages WHERE delivered = 0");
      if (id && other.exec("UPDATE messages SET delivered = 1 WHERE id = " + std::to_string(*id)) &&
          other.exec("COMMIT")) {
        taken = id;
        ++taken_before;
      } else {
        (void)other.exec("ROLLBACK");
      }
    });
    vesh::common::Result<std::vector<std::string>> r = spool::drain_all(kAgent, root);
    (void)vesh::platform::remove_tree(root);
    if (!fired) break;
    ++points;
    std::vector<std::string> want;
    for (std::int64_t id = 1; id <= 3; ++id) {
      if (taken != id) want.push_back(std::string(1, static_cast<char>('a' + id - 1)));
    }
    std::string where = "the other writer before call " + std::to_string(n);
    if (!r) {
      violations.push_back(where + ": the drain failed: " + vesh::common::debug_repr(r.error()));
    } else if (*r != want) {
      std::string got;
      for (const std::string& t : *r) got += t;
      violations.push_back(where + ": the drain handed out \"" + got + "\"" +
                           (taken ? ", the other took " + std::to_string(*taken) : ""));
    }
  }
  std::printf("a writer cutting into a drain: %llu points, kept out at %llu, took a row before "
              "the drain at %llu, %zu violations\n",
              static_cast<unsigned long long>(points), static_cast<unsigned long long>(kept_out),
              static_cast<unsigned long long>(taken_before), violations.size());
  ASSERT_MSG(kept_out > 0, "no point fell inside the drain's transaction");
  for (std::size_t i = 0; i < violations.size() && i < 10; ++i)
    std::printf("  %s\n", violations[i].c_str());
  ASSERT_MSG(violations.empty(), violations.size(), " violations, the first: ", violations.front());
}

// A writer holds the write lock of an old-schema spool for longer than the
// busy timeout: the first migration is refused as busy after the wait, and
// the operation fails with that refusal instead of going on with a table
// that lacks its columns. Once the writer is gone the same operation
// migrates the table. Takes one busy timeout (5 s).
TALLY_CHECK(a_migration_refused_as_busy_fails_the_operation) {
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  fs::path root = scratch.path();
  make_old_schema(root, true);
  {
    Raw writer(db_path(root));
    ASSERT(writer.exec("BEGIN IMMEDIATE"));
    vesh::common::Result<std::size_t> r = spool::pending_count(kAgent, root);
    ASSERT_MSG(!r, "the count must fail while the migration is locked out");
    ASSERT_MSG(vesh::common::sqlite::is_busy(r.error()),
               "the refusal is the busy one: ", vesh::common::debug_repr(r.error()));
    ASSERT_MSG(r.error().step.find("ALTER TABLE messages ADD COLUMN delivered") != std::string::npos,
               "the refused step is the first migration: ", r.error().step);
    ASSERT(writer.exec("COMMIT"));
  }
  ASSERT_EQ(REQUIRE_OK(spool::pending_count(kAgent, root)), 3u);
  Raw check(db_path(root));
  ASSERT_EQ(check.integer("SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name IN "
                          "('delivered', 'deferred')"),
            std::optional<std::int64_t>(2));
}

// Another connection holds the write lock of a spool set up already; each
// operation that writes must wait for it up to the busy timeout once, then
// give SQLite's busy refusal: its busy handler's sleeps (counted, not slept)
// add up to the busy timeout exactly. An operation that tried again after
// the refusal (as it does after a commit that failed on I/O, where a second
// commit settles what the first left) would wait twice as long.
TALLY_CHECK(a_write_locked_out_waits_out_the_busy_timeout_once) {
  tally::EnvLock::Held held = tally::shared_env_lock().lock();
  tally::EnvGuard guard{"QEL_HOME"};
  const std::int64_t one[] = {1};
  using Op = std::function<vesh::common::Result<void>(const fs::path&)>;
  auto done = [](auto r) { return r ? vesh::common::Result<void>{} : vesh::platform::unexpected(r.error()); };
  const std::pair<const char*, Op> ops[] = {
      {"spool_message", [](const fs::path& root) { return spool::spool_message(kAgent, "alice", "hi", root); }},
      {"spool_message_deferred",
       [](const fs::path& root) { return spool::spool_message_deferred(kAgent, "alice", "hi", root); }},
      {"mark_delivered", [&](const fs::path& root) { return spool::mark_delivered(kAgent, one, root); }},
      {"drain_all", [&](const fs::path& root) { return done(spool::drain_all(kAgent, root)); }},
      {"drain_one", [&](const fs::path& root) { return done(spool::drain_one(kAgent, root)); }},
      {"drain_non_deferred",
       [&](const fs::path& root) { return done(spool::drain_non_deferred(kAgent, root)); }},
      {"peek_all (its purge)", [&](const fs::path& root) { return done(spool::peek_all(kAgent, root)); }},
  };
  for (const auto& [name, op] : ops) {
    vesh::platform::TempDir scratch = SCRATCH_DIR();
    const fs::path root = scratch.path() / "spools";
    vesh::platform::env_set("QEL_HOME", vesh::platform::path_to_utf8(scratch.path() / "home"));
    REQUIRE_OK(spool::spool_message(kAgent, "alice", "pending", root));
    Raw writer(db_path(root));
    ASSERT(writer.exec("BEGIN IMMEDIATE"));
    fv::CountedSleeps sleeps;
    vesh::common::Result<void> r = op(root);
    ASSERT_MSG(!r, name, " must fail while another connection holds the write lock");
    ASSERT_MSG(vesh::common::sqlite::is_busy(r.error()), name, ": ", vesh::common::debug_repr(r.error()));
    ASSERT_EQ_MSG(sleeps.microseconds(), std::uint64_t{spool::BUSY_TIMEOUT_MS} * 1000, name,
                  ": the busy handler slept ", sleeps.count(), " times");
    ASSERT(writer.exec("ROLLBACK"));
  }
}

}  // namespace

int main() {
  fv::install();
  static constexpr tally::TestEntry kEntries[] = {
      TALLY_ENTRY(a_drain_keeps_other_writers_out_from_its_read_to_its_marks),
      TALLY_ENTRY(a_migration_refused_as_busy_fails_the_operation),
      TALLY_ENTRY(a_write_locked_out_waits_out_the_busy_timeout_once),
      TALLY_ENTRY(the_switch_to_wal_waits_for_a_writer),
  };
  return tally::main_with(kEntries);
}
