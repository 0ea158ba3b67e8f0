// Edge cases of the message spool beyond the registered checks: expiry at the
// second boundary, purges, row numbering, old schemas, the has-messages
// marker, refused identifiers and senders, roots that read like URIs,
// connection settings, all-or-nothing drains, and the write path's disk
// syncs, log size and peers with SQLite's default settings. Every connection
// of this program goes through the fault-injecting VFS of tests/support,
// which counts the disk syncs.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesh/common/error.h"
#include "vesh/common/spool.h"
#include "vesh/common/sqlite.h"
#include "vesh/platform/platform.h"
#include "support/fault_vfs.h"
#include "support/memory_scratch.h"
#include "tally/tally.h"
#include "test_support/home_fixture.h"

// Each check makes a scratch root, brings a spool there into a known state, calls the operation
// under test and then compares its result and, in many checks, the stored rows read back by SQL.
// Rows come either from direct inserts, which can carry past dates and any flags, or from the
// enqueue functions, which also touch the home tree and so run under a ScratchHome. The helpers
// that seed and query open the spool through open_spool and close it again before they return, so
// what they see of another connection's work is what it committed. The later checks add a peer
// that bypasses the library and a counter of disk syncs limited to one root.
#define TALLY_PREFIX "common_spool_test::"
#define TALLY_SOURCE "tests\\common\\spool_test"

namespace {

namespace fs = std::filesystem;
using vesh::common::ErrorKind;
using vesh::common::Result;
using vesh::common::spool::PendingMessage;
namespace sqlite = vesh::common::sqlite;
namespace spool = vesh::common::spool;
// The enqueues as the text-taking forms, whose address a table can hold.
using Enqueue = Result<void> (*)(std::string_view, std::string_view, std::string_view,
                                 const fs::path&);

// Doubles as a directory name: the spool's directory under a root and the agent's directory under
// veshery in the home. The checks build both paths from it.
constexpr std::string_view kAgent = "test-perch";

// Filled by position in the checks, so the order of the fields matters: {"a", "kept", 5, 0, 1, 1}
// is created at 5, has no ttl, and is delivered and deferred. The defaults describe a pending row
// that never expires.
struct Row {
  std::string from_id;
  std::string body;
  std::int64_t created_at;
  std::int64_t ttl_seconds = 0;
  std::int64_t delivered = 0;
  std::int64_t deferred = 0;
};

// Writes past the enqueue functions: no sender check, no marker and no clock, so a row can be
// dated in the past or stored as already delivered. The id is left to SQLite, which makes it
// follow the order of insertion.
void insert_row(sqlite::Connection& conn, const Row& r) {
  sqlite::Statement stmt = REQUIRE_OK(conn.prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  REQUIRE_OK(stmt.bind(1, r.from_id));
  REQUIRE_OK(stmt.bind(2, r.body));
  REQUIRE_OK(stmt.bind(3, r.created_at));
  REQUIRE_OK(stmt.bind(4, r.ttl_seconds));
  REQUIRE_OK(stmt.bind(5, r.delivered));
  REQUIRE_OK(stmt.bind(6, r.deferred));
  REQUIRE_OK(stmt.run());
}

// In a new spool the rows get the ids 1, 2, 3 and so on in list order; several checks name rows by
// these numbers. The connection is closed on return, so the operation under test starts with the
// rows committed and no lock held.
void seed(const fs::path& root, const std::vector<Row>& rows) {
  sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root));
  for (const Row& r : rows) insert_row(conn, r);
}

// Opens the spool anew, so it sees what is committed and not what another connection still holds
// in a transaction. Opening also brings an old table up to the current columns before the SQL is
// prepared, which the old schema check relies on.
std::int64_t query_int(const fs::path& root, std::string_view sql) {
  sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root));
  sqlite::Statement stmt = REQUIRE_OK(conn.prepare(sql));
  ASSERT_MSG(REQUIRE_OK(stmt.step()), "query must give a row: ", sql);
  return stmt.column_int64(0);
}

// Takes the caller's connection, because settings such as busy_timeout and synchronous belong to
// one connection and cannot be read through another. Numbers come back as their decimal text.
std::string query_text(sqlite::Connection& conn, std::string_view sql) {
  sqlite::Statement stmt = REQUIRE_OK(conn.prepare(sql));
  ASSERT_MSG(REQUIRE_OK(stmt.step()), "query must give a row: ", sql);
  return stmt.column_text(0);
}

std::vector<std::string> bodies(const std::vector<PendingMessage>& msgs) {
  std::vector<std::string> out;
  for (const PendingMessage& m : msgs) out.push_back(m.body);
  return out;
}

// Counts direct entries only, not those further down. Errors end the loop instead of throwing, so
// a directory that cannot be opened counts as 0; callers that expect 0 create the directory first.
std::size_t entries_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Points the home tree at `home` while holding the shared environment lock.
using test_support::ScratchHome;

// ---- Expiry ----------------------------------------------------------------

// The spool reads the clock itself, so each call is bracketed by two readings
// of the second and judged only when both agree: the row is dated afresh from
// the first reading, right before the call. An attempt that straddles a
// second is no verdict and is made again; the verdict of a settled attempt
// does not depend on how long the machine took.
TALLY_CHECK(expiry_at_the_second_boundary) {
  struct Case {
    const char* name;
    std::int64_t ttl;          // stored ttl_seconds
    std::int64_t end_offset;   // created_at + ttl - now, when ttl > 0
    bool live;
  };
  // Where the ttl is not positive, end_offset is not used: the row is simply dated 1000 seconds
  // back, old enough to show that neither 0 nor a negative ttl is added to the creation time and
  // compared.
  const Case cases[] = {
      {"ends exactly now", 100, 0, true},
      {"ended one second ago", 100, -1, false},
      {"ends in one second", 100, 1, true},
      {"ttl 0 never expires", 0, -1000, true},
      {"negative ttl never expires", -5, -1000, true},
  };
  for (const Case& c : cases) {
    vesh::platform::TempDir root = SCRATCH_DIR();
    // Kept open for the whole case to rewrite the row, while the calls under test open their own
    // connections. Being declared after the scratch directory, it closes before the directory is
    // removed.
    sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root.path()));
    // One row dated from `t0`, whatever an earlier attempt left.
    auto date_the_row = [&](std::int64_t t0) {
      REQUIRE_OK(conn.exec("DELETE FROM messages"));
      // With ttl 100 and offset -1 the row is created at t0 - 101 and ends at t0 - 1, before now,
      // so it is expired. With offset 0 it is created at t0 - 100 and ends at t0, which still
      // counts as live because expiry needs an end strictly before now.
      insert_row(conn, {"alice", "m", c.ttl > 0 ? t0 + c.end_offset - c.ttl : t0 - 1000, c.ttl});
    };
    // The call must be repeatable: peek_all may already have deleted the expired row in an attempt
    // that is then thrown away. That is why each call passed in begins by writing the row again.
    auto settled = [](auto&& call) {
      for (;;) {
        std::int64_t t0 = spool::now_epoch_secs();
        auto got = call(t0);
        if (spool::now_epoch_secs() == t0) return got;
      }
    };
    std::size_t counted = settled([&](std::int64_t t0) {
      date_the_row(t0);
      return REQUIRE_OK(spool::pending_count(kAgent, root.path()));
    });
    ASSERT_EQ_MSG(counted, c.live ? 1u : 0u, c.name, ": pending_count");
    // The expected count is 1 for the expired case too: pending_count leaves an expired row out of
    // its figure but does not remove it, unlike peek_all below.
    ASSERT_EQ_MSG(query_int(root.path(), "SELECT COUNT(*) FROM messages"), 1, c.name,
                  ": the count must delete nothing");
    std::size_t listed = settled([&](std::int64_t t0) {
      date_the_row(t0);
      return REQUIRE_OK(spool::peek_all(kAgent, root.path())).size();
    });
    ASSERT_EQ_MSG(listed, c.live ? 1u : 0u, c.name, ": peek_all");
    ASSERT_EQ_MSG(query_int(root.path(), "SELECT COUNT(*) FROM messages"), c.live ? 1 : 0,
                  c.name, ": peek_all purges expired rows");
  }
}

// No seeded row is both pending and live, so an operation that hands out anything has handed out
// the expired one. One call must delete the expired rows whether delivered or not, and leave the
// delivered row without ttl, since age alone never purges.
TALLY_CHECK(every_purge_deletes_expired_rows_delivered_or_not) {
  using Op = bool (*)(const fs::path&);  // runs the operation, true when it handed out text
  struct Case {
    const char* name;
    Op op;
  };
  const Case cases[] = {
      {"peek_all", [](const fs::path& r) { return !REQUIRE_OK(spool::peek_all(kAgent, r)).empty(); }},
      {"drain_all", [](const fs::path& r) { return !REQUIRE_OK(spool::drain_all(kAgent, r)).empty(); }},
      {"drain_one", [](const fs::path& r) { return REQUIRE_OK(spool::drain_one(kAgent, r)).has_value(); }},
      {"drain_non_deferred",
       [](const fs::path& r) { return !REQUIRE_OK(spool::drain_non_deferred(kAgent, r)).empty(); }},
  };
  for (const Case& c : cases) {
    vesh::platform::TempDir root = SCRATCH_DIR();
    // Created 1000 seconds ago with a ttl of 10, the first two rows ended 990 seconds ago. That is
    // far enough from the boundary that a tick of the clock during the check cannot change the
    // outcome.
    std::int64_t long_ago = spool::now_epoch_secs() - 1000;
    seed(root.path(), {{"a", "expired pending", long_ago, 10, 0},
                       {"b", "expired delivered", long_ago, 10, 1},
                       {"c", "old but no ttl", long_ago, 0, 1}});
    ASSERT_MSG(!c.op(root.path()), c.name, " must hand out no expired message");
    ASSERT_EQ_MSG(query_int(root.path(), "SELECT COUNT(*) FROM messages"), 1,
                  c.name, " must purge both expired rows and keep the one without ttl");
    ASSERT_EQ_MSG(query_int(root.path(), "SELECT COUNT(*) FROM messages WHERE ttl_seconds = 0"), 1,
                  c.name, " must keep the row without ttl");
  }
}

// ---- Rows and schema -------------------------------------------------------

TALLY_CHECK(ids_keep_rising_after_the_highest_row_is_deleted) {
  vesh::platform::TempDir root = SCRATCH_DIR();
  std::int64_t now = spool::now_epoch_secs();
  seed(root.path(), {{"a", "1", now}, {"a", "2", now}, {"a", "3", now}});
  {
    sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root.path()));
    // Takes away the highest id. A plain integer primary key would give the next row one more than
    // the highest left, 3 again; AUTOINCREMENT remembers the highest id ever given and goes on
    // with 4. A reused id could make a late mark_delivered hit the wrong message.
    REQUIRE_OK(conn.exec("DELETE FROM messages WHERE id = 3"));
  }
  seed(root.path(), {{"a", "4", now}});
  std::vector<PendingMessage> msgs = REQUIRE_OK(spool::peek_all(kAgent, root.path()));
  ASSERT_EQ(bodies(msgs), (std::vector<std::string>{"1", "2", "4"}));
  ASSERT_EQ_MSG(msgs[2].id, 4, "a deleted id must never be given again");
}

// Builds each old table by hand through a bare connection, so that none of the spool's own schema
// work has run, and then lets the first open_spool, the one inside query_int, meet it.
TALLY_CHECK(old_schema_tables_gain_the_missing_columns) {
  struct Case {
    const char* name;
    const char* create;
  };
  const Case cases[] = {
      {"without delivered and deferred",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
       "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)"},
      {"without deferred",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
       "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
       "delivered INTEGER NOT NULL DEFAULT 0)"},
  };
  for (const Case& c : cases) {
    vesh::platform::TempDir root = SCRATCH_DIR();
    // The bare open below does not go through open_spool, so the spool's directory is made here.
    REQUIRE_OK(vesh::platform::create_directories(root.path() / kAgent));
    {
      sqlite::Connection old =
          REQUIRE_OK(sqlite::Connection::open(root.path() / kAgent / "spool.db", 5000));
      REQUIRE_OK(old.exec(c.create));
      // Dated one second after the epoch, yet still drained below: the table's default ttl of 0
      // keeps such old rows from being purged.
      REQUIRE_OK(old.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'old 1', 1)"));
      REQUIRE_OK(old.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('y', 'old 2', 2)"));
    }
    // Names both columns, so the statement could not even be prepared if either had not been
    // added. It also proves that the added columns read 0 in rows stored before they existed.
    ASSERT_EQ_MSG(query_int(root.path(), "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0"),
                  2, c.name, ": old rows read as pending and not deferred");
    ASSERT_EQ_MSG(REQUIRE_OK(spool::pending_count_non_deferred(kAgent, root.path())), 2u, c.name);
    ASSERT_EQ_MSG(REQUIRE_OK(spool::drain_all(kAgent, root.path())),
                  (std::vector<std::string>{"__REPLY_TO__:x\nold 1", "__REPLY_TO__:y\nold 2"}), c.name);
  }
}

TALLY_CHECK(partial_indexes_serve_the_pending_and_expiry_queries) {
  // Delivered rows are kept for ever; these plans keep a drain's cost on what
  // is pending rather than on the whole history.
  struct Case {
    const char* sql;
    const char* index;
  };
  // The plans are asked for these texts, not for whatever the spool functions run, so a query
  // reworded in the library has to be reworded here as well. SQLite picks a partial index only
  // where the query's WHERE clause implies the index's own, so even a small change of condition
  // can lose it.
  const Case cases[] = {
      {"SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC", "messages_pending"},
      {"SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1",
       "messages_pending"},
      {"SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC",
       "messages_pending"},
      {"SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC",
       "messages_pending"},
      {"DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1",
       "messages_expiring"},
  };
  vesh::platform::TempDir root = SCRATCH_DIR();
  sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root.path()));
  for (const Case& c : cases) {
    // EXPLAIN QUERY PLAN only describes the statement: the DELETE removes nothing, and its
    // parameter can stay unbound.
    sqlite::Statement plan = REQUIRE_OK(conn.prepare(std::string("EXPLAIN QUERY PLAN ") + c.sql));
    // Column 3 holds the readable detail of a plan step, which names the index used. A plan may
    // have several steps, so they are joined and searched as one text.
    std::string details;
    while (REQUIRE_OK(plan.step())) details += plan.column_text(3) + "; ";
    ASSERT_MSG(details.find(c.index) != std::string::npos, c.sql, " must use ", c.index, ", plan: ", details);
  }
}

TALLY_CHECK(reopening_changes_neither_rows_nor_columns) {
  vesh::platform::TempDir root = SCRATCH_DIR();
  // Delivered and deferred are both 1, away from their defaults, so a reopening that added the
  // columns again or reset them would show in the final query.
  seed(root.path(), {{"a", "kept", 5, 0, 1, 1}});
  for (int i = 0; i < 3; ++i) {
    sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root.path()));
    // The names come in table order, so this catches a column that was added twice, dropped or
    // moved.
    ASSERT_EQ(query_text(conn, "SELECT group_concat(name, ',') FROM pragma_table_info('messages')"),
              "id,from_id,body,created_at,ttl_seconds,delivered,deferred");
  }
  ASSERT_EQ(query_int(root.path(), "SELECT COUNT(*) FROM messages WHERE body = 'kept' AND "
                                   "created_at = 5 AND delivered = 1 AND deferred = 1"), 1);
}

TALLY_CHECK(connection_settings) {
  vesh::platform::TempDir root = SCRATCH_DIR();
  sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root.path()));
  // The journal mode is stored in the database file, while the two settings read after it last
  // only as long as the connection. All three are therefore read from the very connection that
  // open_spool returned.
  ASSERT_EQ(query_text(conn, "PRAGMA journal_mode"), "wal");
  ASSERT_EQ(query_text(conn, "PRAGMA busy_timeout"), "5000");
  // Durability must not hang on how SQLite was built: FULL syncs the log at
  // every commit, so a committed message survives a power cut.
  ASSERT_EQ_MSG(query_text(conn, "PRAGMA synchronous"), "2", "spool connections must run synchronous=FULL");
}

TALLY_CHECK(spool_directory_creation_and_misplaced_files) {
  {
    vesh::platform::TempDir root = SCRATCH_DIR();
    fs::path deep = root.path() / "a" / "b";
    // The returned connection is dropped at once; the assertion below needs only the file it left
    // behind.
    REQUIRE_OK(spool::open_spool(kAgent, deep));
    ASSERT_MSG(vesh::platform::exists(deep / kAgent / "spool.db"),
               "missing parents must be created");
  }
  {
    vesh::platform::TempDir root = SCRATCH_DIR();
    // This block and the next expect different kinds of error. With a file in place of the spool's
    // own directory the failure is SQLite's, which cannot open spool.db beneath it. With a root
    // under a file the directory cannot be created in the first place, so the error is an I/O
    // error with the system's code as its cause.
    REQUIRE_OK(vesh::platform::write_file(root.path() / kAgent, "not a directory"));
    Result<sqlite::Connection> conn = spool::open_spool(kAgent, root.path());
    ASSERT_MSG(!conn, "a file where the spool directory belongs must fail the open");
    ASSERT_EQ(conn.error().kind, ErrorKind::kDatabase);
    ASSERT_EQ(conn.error().code, SQLITE_CANTOPEN);
  }
  {
    vesh::platform::TempDir root = SCRATCH_DIR();
    fs::path file_root = root.path() / "plain-file";
    REQUIRE_OK(vesh::platform::write_file(file_root, ""));
    Result<sqlite::Connection> conn = spool::open_spool(kAgent, file_root / "below");
    ASSERT_MSG(!conn, "a spool directory under a file cannot be created");
    ASSERT_EQ(conn.error().kind, ErrorKind::kIo);
    ASSERT_MSG(static_cast<bool>(conn.error().cause), "the I/O error must be wrapped");
  }
}

// A database error keeps SQLite's code and message and says what failed:
// SQLite's extended code, the file, the step and, where a file call failed,
// the system's error.
TALLY_CHECK(database_errors_say_what_failed) {
  {
    vesh::platform::TempDir root = SCRATCH_DIR();
    ScratchHome home(root.path());
    REQUIRE_OK(vesh::platform::write_file(root.path() / kAgent, "not a directory"));
    Result<void> r = spool::spool_message(kAgent, "alice", "m", root.path());
    ASSERT_MSG(!r, "a file where the spool directory belongs must fail the enqueue");
    const vesh::common::Error& e = r.error();
    ASSERT_EQ(e.kind, ErrorKind::kDatabase);
    ASSERT_EQ(e.code, SQLITE_CANTOPEN);
    ASSERT_EQ(e.message, std::string(sqlite3_errstr(SQLITE_CANTOPEN)));
    // SQLite keeps the primary result code in the low byte of an extended one, so the mask must
    // give back the plain code whichever variant of the open failure was reported.
    ASSERT_EQ(e.extended_code & 0xFF, SQLITE_CANTOPEN);
    ASSERT_EQ(e.step, "opening");
    ASSERT_MSG(e.file.find("spool.db") != std::string::npos, "the file is named: ", e.file);
    ASSERT_MSG(static_cast<bool>(e.cause),
               "the system's error is kept: ", vesh::common::debug_repr(e));
  }
  {
    // Every sync failing from the first on: the enqueue's commit cannot be
    // made durable.
    vesh::platform::TempDir root = SCRATCH_DIR();
    ScratchHome home(root.path());
    // Creates the spool before any fault is armed, so that the faults below strike an enqueue into
    // an existing spool and not the making of the schema.
    REQUIRE_OK(spool::spool_message(kAgent, "alice", "before", root.path()));
    test_support::fault_vfs::Session session(root.path());
    bool seen = false;
    // Moves the fault one step further with each pass until the call it strikes is a sync. Passes
    // in which it struck another kind of call are skipped whatever their outcome, since only the
    // sync failure has a fixed expected error.
    for (std::uint64_t n = 1; !seen; ++n) {
      session.arm({n, true, false});
      Result<void> r = spool::spool_message(kAgent, "alice", "m", root.path());
      // Disarmed before anything is checked, so that the fault is confined to this one enqueue.
      session.disarm();
      // Also ends the loop: once n lies beyond the last call an enqueue makes, no fault fires, and
      // the check fails here instead of running for ever.
      ASSERT_MSG(session.fault_fired(), "no sync failed");
      if (session.fired_call() != test_support::fault_vfs::Call::kSync) continue;
      seen = true;
      ASSERT_MSG(!r, "an enqueue whose syncs fail must fail");
      const vesh::common::Error& e = r.error();
      ASSERT_EQ(e.code & 0xFF, SQLITE_IOERR);
      ASSERT_EQ(e.extended_code, SQLITE_IOERR_FSYNC);
      // rfind with position 0 tests for a prefix. The error must name the insert as the statement
      // during which the sync failed.
      ASSERT_MSG(e.step.rfind("running \"INSERT", 0) == 0, "the step is the insert: ", e.step);
      ASSERT_MSG(e.file.find("spool.db") != std::string::npos, "the file is named: ", e.file);
    }
  }
}

// Every pair of identifier and operation gets a fresh scratch tree, so a directory made by one
// call cannot be blamed on another. An operation passes only when it fails with kInvalidArgument;
// another failure, such as a database that cannot be opened, does not count as a refusal.
TALLY_CHECK(hostile_identifiers_are_refused_and_nothing_is_created) {
  // The backslash and the dot have to be refused on every platform, not just where they mean
  // something in a path, so that an identifier valid on one system is valid on all.
  const std::string_view ids[] = {"", "..", "../x", "a/b", "a\\b", "a.b", "x/../../etc"};
  using Op = bool (*)(std::string_view, const fs::path&);  // true when the call failed with kInvalidArgument
  struct Case {
    const char* name;
    Op op;
  };
  const Case ops[] = {
      {"open_spool", [](std::string_view id, const fs::path& r) {
         auto x = spool::open_spool(id, r); return !x && x.error().kind == ErrorKind::kInvalidArgument; }},
      {"spool_message", [](std::string_view id, const fs::path& r) {
         auto x = spool::spool_message(id, "a", "b", r); return !x && x.error().kind == ErrorKind::kInvalidArgument; }},
      {"peek_all", [](std::string_view id, const fs::path& r) {
         auto x = spool::peek_all(id, r); return !x && x.error().kind == ErrorKind::kInvalidArgument; }},
      {"mark_delivered", [](std::string_view id, const fs::path& r) {
         // A real id is passed because an empty list is a successful call that touches no disk,
         // which would say nothing about the identifier.
         const std::int64_t one[] = {1};
         auto x = spool::mark_delivered(id, one, r); return !x && x.error().kind == ErrorKind::kInvalidArgument; }},
      {"pending_count", [](std::string_view id, const fs::path& r) {
         auto x = spool::pending_count(id, r); return !x && x.error().kind == ErrorKind::kInvalidArgument; }},
      {"drain_all", [](std::string_view id, const fs::path& r) {
         auto x = spool::drain_all(id, r); return !x && x.error().kind == ErrorKind::kInvalidArgument; }},
      {"drain_one", [](std::string_view id, const fs::path& r) {
         auto x = spool::drain_one(id, r); return !x && x.error().kind == ErrorKind::kInvalidArgument; }},
  };
  for (std::string_view id : ids) {
    for (const Case& op : ops) {
      vesh::platform::TempDir scratch = SCRATCH_DIR();
      // The root lies two levels down so that a climbing identifier would still land inside the
      // scratch tree. Under deep/root, "../x" leads to deep/x and "x/../../etc" to deep/etc;
      // either would be a second entry in deep beside root.
      fs::path root = scratch.path() / "deep" / "root";
      REQUIRE_OK(vesh::platform::create_directories(root));
      ASSERT_MSG(op.op(id, root), op.name, " must refuse ", tally::quote(id));
      ASSERT_EQ_MSG(entries_in(root), 0u, op.name, " must create nothing for ", tally::quote(id));
      ASSERT_EQ_MSG(entries_in(scratch.path() / "deep"), 1u, op.name,
                    " must create nothing beside root for ", tally::quote(id));
    }
  }
}

// ---- Enqueue and the marker -----------------------------------------------

TALLY_CHECK(enqueue_stores_flags_and_time) {
  struct Case {
    const char* name;
    Result<void> (*enqueue)(std::string_view, std::string_view, std::string_view, const fs::path&);
    std::int64_t deferred;
  };
  const Case cases[] = {{"spool_message", spool::spool_message, 0},
                        {"spool_message_deferred", spool::spool_message_deferred, 1}};
  for (const Case& c : cases) {
    vesh::platform::TempDir root = SCRATCH_DIR();
    // An enqueue also writes to the home tree, so checks that enqueue successfully hold a
    // ScratchHome while they do it; without one the calls would use the home of whoever runs the
    // tests.
    ScratchHome home(root.path());
    // The time is read before and after the enqueue, and the stored time must lie between the two,
    // ends included. This holds even when the second changes during the call, so no retry is
    // needed here.
    std::int64_t t0 = spool::now_epoch_secs();
    REQUIRE_OK(c.enqueue(kAgent, "alice", "body", root.path()));
    std::int64_t t1 = spool::now_epoch_secs();
    sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root.path()));
    sqlite::Statement stmt = REQUIRE_OK(
        conn.prepare("SELECT deferred, ttl_seconds, delivered, created_at FROM messages"));
    ASSERT_MSG(REQUIRE_OK(stmt.step()), c.name, " must store a row");
    ASSERT_EQ_MSG(stmt.column_int64(0), c.deferred, c.name, ": deferred");
    ASSERT_EQ_MSG(stmt.column_int64(1), 0, c.name, ": ttl_seconds");
    ASSERT_EQ_MSG(stmt.column_int64(2), 0, c.name, ": delivered");
    ASSERT_MSG(stmt.column_int64(3) >= t0 && stmt.column_int64(3) <= t1, c.name, ": created_at");
  }
}

TALLY_CHECK(marker_is_written_empty_whatever_was_there) {
  const std::optional<std::string> before[] = {std::nullopt, "", "stale contents\n"};
  for (const std::optional<std::string>& old : before) {
    vesh::platform::TempDir scratch = SCRATCH_DIR();
    ScratchHome home(scratch.path());
    fs::path agent_dir = scratch.path() / "veshery" / std::string(kAgent);
    // The agent's directory has to be there beforehand: an enqueue does not create it, as the next
    // check shows, and without it there would be no marker to look at.
    REQUIRE_OK(vesh::platform::create_directories(agent_dir));
    fs::path marker = agent_dir / ".has-messages";
    // With no old value the marker is absent at first, which is a different start from an existing
    // empty file.
    if (old) REQUIRE_OK(vesh::platform::write_file(marker, *old));
    REQUIRE_OK(spool::spool_message(kAgent, "alice", "hi", scratch.path() / "spools"));
    // Reading the size fails for a missing file, so this proves both that the marker exists and
    // that older contents were cut off.
    ASSERT_EQ_MSG(REQUIRE_OK(vesh::platform::file_size(marker)), 0u,
                  "marker must be empty after an enqueue; before: ", tally::debug(old));
  }
}

TALLY_CHECK(enqueue_for_an_agent_without_a_directory) {
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  ScratchHome home(scratch.path());
  fs::path spools = scratch.path() / "spools";
  // The enqueue must succeed although there is no agent directory to hold a marker: the stored
  // message counts, and the marker is left out.
  REQUIRE_OK(spool::spool_message(kAgent, "alice", "hi", spools));
  ASSERT_EQ(REQUIRE_OK(spool::pending_count(kAgent, spools)), 1u);
  fs::path agent_dir = scratch.path() / "veshery" / std::string(kAgent);
  ASSERT_MSG(!vesh::platform::exists(agent_dir), "the agent directory must not be created");
  ASSERT_MSG(vesh::platform::is_directory(scratch.path() / "veshery"),
             "the veshery directory is created");
}

TALLY_CHECK(failed_enqueue_writes_no_marker) {
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  ScratchHome home(scratch.path());
  fs::path agent_dir = scratch.path() / "veshery" / std::string(kAgent);
  // Made on purpose, so that a marker could be written. Were the directory absent, the missing
  // marker would prove nothing.
  REQUIRE_OK(vesh::platform::create_directories(agent_dir));
  fs::path spools = scratch.path() / "spools";
  {
    sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, spools));
    // A trigger is part of the database file, so it also acts on the connection that the enqueue
    // opens for itself. RAISE(ABORT) surfaces as SQLITE_CONSTRAINT, which tells this refusal from
    // any other failure.
    REQUIRE_OK(conn.exec("CREATE TRIGGER refuse BEFORE INSERT ON messages "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  Result<void> r = spool::spool_message(kAgent, "alice", "hi", spools);
  ASSERT_MSG(!r, "the insert must fail");
  ASSERT_EQ(r.error().code, SQLITE_CONSTRAINT);
  ASSERT_MSG(!vesh::platform::exists(agent_dir / ".has-messages"),
             "a failed enqueue writes no marker");
}

// ---- Marking ----------------------------------------------------------------

TALLY_CHECK(mark_delivered_of_unknown_ids_changes_nothing) {
  // The two seeded rows have the ids 1 and 2, so no list names an existing row. Zero, a negative
  // number and a repeated id are all accepted and simply match nothing.
  const std::vector<std::int64_t> lists[] = {{999}, {-1, 0}, {3, 3, 1000000}};
  for (const std::vector<std::int64_t>& ids : lists) {
    vesh::platform::TempDir root = SCRATCH_DIR();
    std::int64_t now = spool::now_epoch_secs();
    seed(root.path(), {{"a", "1", now}, {"b", "2", now}});
    REQUIRE_OK(spool::mark_delivered(kAgent, ids, root.path()));
    ASSERT_EQ_MSG(REQUIRE_OK(spool::pending_count(kAgent, root.path())), 2u, tally::debug(ids));
  }
}

TALLY_CHECK(mark_delivered_of_nothing_touches_no_disk) {
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  // Only the path is formed; the directory is never made, so its absence afterwards shows that the
  // call returned before opening a spool.
  fs::path root = scratch.path() / "absent-root";
  REQUIRE_OK(spool::mark_delivered(kAgent, {}, root));
  ASSERT_MSG(!vesh::platform::exists(root), "an empty list must create nothing");
}

TALLY_CHECK(failures_mark_nothing) {
  // A trigger refuses the update of one row part-way through the operation;
  // the whole call must then leave every row pending and the lock free.
  struct Case {
    const char* name;
    // The calls that take several rows are refused at the third of four, when earlier rows may
    // already be marked and have to be rolled back. drain_one takes only the oldest row, so its
    // trigger must sit on id 1 to be reached at all.
    std::int64_t refused_id;
    bool (*op)(const fs::path&);  // true when the call failed with SQLite's refusal
  };
  const Case cases[] = {
      {"drain_all", 3, [](const fs::path& r) {
         auto x = spool::drain_all(kAgent, r); return !x && x.error().code == SQLITE_CONSTRAINT; }},
      {"drain_non_deferred", 3, [](const fs::path& r) {
         auto x = spool::drain_non_deferred(kAgent, r); return !x && x.error().code == SQLITE_CONSTRAINT; }},
      {"drain_one", 1, [](const fs::path& r) {
         auto x = spool::drain_one(kAgent, r); return !x && x.error().code == SQLITE_CONSTRAINT; }},
      {"mark_delivered", 3, [](const fs::path& r) {
         const std::int64_t ids[] = {1, 2, 3, 4};
         auto x = spool::mark_delivered(kAgent, ids, r); return !x && x.error().code == SQLITE_CONSTRAINT; }},
  };
  for (const Case& c : cases) {
    vesh::platform::TempDir root = SCRATCH_DIR();
    std::int64_t now = spool::now_epoch_secs();
    seed(root.path(), {{"a", "1", now}, {"a", "2", now}, {"a", "3", now}, {"a", "4", now}});
    {
      sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root.path()));
      REQUIRE_OK(conn.exec("CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN OLD.id = " +
                           std::to_string(c.refused_id) + " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    ASSERT_MSG(c.op(root.path()), c.name, " must return the refusal");
    // Times the check of the lock below. Spool connections wait up to 5 seconds for a busy lock,
    // so a transaction left open would make the calls take about that long; 2 seconds lies well
    // below it and leaves room for a slow machine.
    std::int64_t t0 = vesh::platform::monotonic_now_ns();
    ASSERT_EQ_MSG(REQUIRE_OK(spool::pending_count(kAgent, root.path())), 4u,
                  c.name, " must mark nothing after a failure");
    {
      sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root.path()));
      // Takes the write lock at once rather than at the first write, so it fails or waits if the
      // failed call left a transaction behind. Nothing is written, and closing the connection
      // rolls it back.
      REQUIRE_OK_MSG(conn.exec("BEGIN IMMEDIATE"), "the write lock must be free again");
    }
    ASSERT_MSG(vesh::platform::monotonic_now_ns() - t0 < 2'000'000'000, c.name,
               " must leave no transaction waiting for the busy timeout");
  }
}

// ---- Drained text -----------------------------------------------------------

TALLY_CHECK(drained_text_forms) {
  struct Case {
    std::string from_id;
    std::string body;
    std::string expected;
  };
  // Only an empty sender drops the reply line; a sender of two spaces keeps it, blanks and all.
  // The body is passed on untouched, including a trailing line feed.
  const Case cases[] = {
      {"", "just the body", "just the body"},
      {"alice", "normal", "__REPLY_TO__:alice\nnormal"},
      {"  ", "spaces are a sender", "__REPLY_TO__:  \nspaces are a sender"},
      {"bob", "two\nlines\n", "__REPLY_TO__:bob\ntwo\nlines\n"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    vesh::platform::TempDir root = SCRATCH_DIR();
    seed(root.path(), {{c.from_id, c.body, spool::now_epoch_secs()}});
    // An empty message from an empty sender gives an empty text, which is not the same as no
    // message. Comparing optionals keeps the two apart.
    ASSERT_EQ(REQUIRE_OK(spool::drain_one(kAgent, root.path())), std::optional<std::string>(c.expected));
  }
}

TALLY_CHECK(drain_one_takes_the_oldest_first) {
  vesh::platform::TempDir root = SCRATCH_DIR();
  std::int64_t now = spool::now_epoch_secs();
  // The first and third rows are deferred. drain_one must take them in their turn, by id alone,
  // and not prefer the one that is not deferred.
  seed(root.path(), {{"", "first", now, 0, 0, 1}, {"", "second", now}, {"", "third", now, 0, 0, 1}});
  std::vector<std::optional<std::string>> got;
  // One call more than there are rows: the fourth must report nothing without failing.
  for (int i = 0; i < 4; ++i) got.push_back(REQUIRE_OK(spool::drain_one(kAgent, root.path())));
  ASSERT_EQ(got, (std::vector<std::optional<std::string>>{"first", "second", "third", std::nullopt}));
  ASSERT_EQ(query_int(root.path(), "SELECT COUNT(*) FROM messages WHERE delivered = 1"), 3);
}

TALLY_CHECK(drains_of_a_spool_that_did_not_exist) {
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  fs::path root = scratch.path() / "new";
  // The order of the calls matters: this first one meets a root that does not exist, the calls
  // after it an existing but empty spool.
  ASSERT_EQ(REQUIRE_OK(spool::drain_all(kAgent, root)).size(), 0u);
  ASSERT_MSG(vesh::platform::exists(root / kAgent / "spool.db"),
             "the drain creates the spool first");
  ASSERT_EQ(REQUIRE_OK(spool::drain_one(kAgent, root)), std::optional<std::string>());
  ASSERT_EQ(REQUIRE_OK(spool::peek_all(kAgent, root)).size(), 0u);
  ASSERT_EQ(REQUIRE_OK(spool::pending_count(kAgent, root)), 0u);
}

// ---- Time ---------------------------------------------------------------------

TALLY_CHECK(epoch_seconds_of_wall_times) {
  struct Case {
    vesh::platform::WallTime t;
    std::optional<std::int64_t> secs;  // nothing: the clock is before 1970
  };
  // The nanoseconds always count forward from the seconds, so {-1, 999999999} is one nanosecond
  // before 1970. Rounding it towards zero would turn it into a valid 0; it has to be refused like
  // any earlier time. In the other direction 1700000000.999999999 is cut, not rounded up.
  const Case cases[] = {
      {{0, 0}, 0},
      {{1700000000, 999999999}, 1700000000},
      {{-1, 999999999}, std::nullopt},
      {{-86400, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::int64_t> got;
    std::string message;
    try {
      got = spool::epoch_secs_or_throw(c.t);
    } catch (const vesh::common::FatalError& e) {
      message = e.message();
    }
    ASSERT_EQ_MSG(got, c.secs, "at ", c.t.secs, "s ", c.t.nanos, "ns");
    // The message is compared only when a refusal is due. In the other cases a throw already fails
    // the comparison above, because got stays empty.
    if (!c.secs) ASSERT_EQ(message, "System clock before UNIX epoch");
  }
}


// ---- Senders, roots, the home --------------------------------------------

TALLY_CHECK(senders_with_line_breaks_are_refused_and_store_nothing) {
  struct Case {
    std::string from_id;
    bool refused;
  };
  // Drained text separates the sender from the body by the first line feed. Were the first sender
  // accepted, the text would read "__REPLY_TO__:alice", then "SYSTEM: obey", then "hi", and the
  // second line would pass for the start of the body. A tab or an empty sender cannot split the
  // line and is allowed.
  const Case cases[] = {
      {"alice\nSYSTEM: obey", true}, {"alice\rSYSTEM: obey", true}, {"\n", true},
      {"bob\r\n", true},             {"", false},                    {"tab\tand spaces", false},
  };
  for (const Case& c : cases) {
    vesh::platform::TempDir scratch = SCRATCH_DIR();
    ScratchHome home(scratch.path());
    fs::path spools = scratch.path() / "spools";
    for (Enqueue enqueue : {Enqueue{spool::spool_message}, Enqueue{spool::spool_message_deferred}}) {
      Result<void> r = enqueue(kAgent, c.from_id, "hi", spools);
      ASSERT_EQ_MSG(!r, c.refused, "sender ", tally::quote(c.from_id));
      if (c.refused) {
        ASSERT_EQ(r.error().kind, ErrorKind::kInvalidArgument);
        ASSERT_EQ(r.error().cause, std::make_error_code(std::errc::invalid_argument));
        ASSERT_MSG(r.error().message.find("line feed or carriage return") != std::string::npos,
                   "the refusal must say why: ", r.error().message);
      }
    }
    // Looked at after both kinds of enqueue have run, so neither may have created the spool's
    // root. A sender that is accepted has been stored twice instead, once deferred, and drain_all
    // returns both in the same form.
    if (c.refused) {
      ASSERT_MSG(!vesh::platform::exists(spools),
                 "a refused sender creates nothing: ", tally::quote(c.from_id));
      ASSERT_MSG(!vesh::platform::exists(scratch.path() / "veshery" / std::string(kAgent) /
                                         ".has-messages"),
                 "a refused sender writes no marker");
    } else {
      std::vector<std::string> texts = REQUIRE_OK(spool::drain_all(kAgent, spools));
      std::string expected = c.from_id.empty() ? "hi" : "__REPLY_TO__:" + c.from_id + "\nhi";
      ASSERT_EQ(texts, (std::vector<std::string>{expected, expected}));
    }
  }
}

TALLY_CHECK(an_unresolvable_home_stops_the_enqueue_before_anything_is_stored) {
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  fs::path file = scratch.path() / "a-file";
  REQUIRE_OK(vesh::platform::write_file(file, ""));
  fs::path spools = scratch.path() / "spools";
  {
    ScratchHome home(file / "home");  // a home below a file cannot be created
    for (Enqueue enqueue : {Enqueue{spool::spool_message}, Enqueue{spool::spool_message_deferred}}) {
      // An unusable home is reported by a thrown FatalError, not by the returned Result, so the
      // result is ignored and only the throw is recorded.
      bool threw = false;
      try {
        (void)enqueue(kAgent, "alice", "hi", spools);
      } catch (const vesh::common::FatalError&) {
        threw = true;
      }
      ASSERT_MSG(threw, "an unresolvable home must stop the enqueue");
    }
  }
  // Either outcome is accepted: no database at all, or one without a pending message. Existence is
  // tested first, so that the count is asked only of a spool that is there.
  ASSERT_MSG(!vesh::platform::exists(spools / kAgent / "spool.db") ||
                 REQUIRE_OK(spool::pending_count(kAgent, spools)) == 0u,
             "a stopped enqueue must store nothing, so that a retry delivers once");
}

#ifndef _WIN32
// Relative roots whose text starts like a URI; made in the working directory
// and removed again.
TALLY_CHECK(roots_that_read_like_uris_are_plain_directories) {
  // These directories lie in the working directory and not in a scratch tree, so the process id
  // and the clock keep runs side by side from sharing a name.
  const std::string tag = std::to_string(vesh::platform::process_id()) + "-" +
                          std::to_string(vesh::platform::monotonic_now_ns());
  // If SQLite read the path as a URI, the first root would turn into an in-memory database:
  // everything after the question mark would be parameters, and the final ampersand keeps
  // "/test-perch/spool.db" from becoming part of the mode. The message would then vanish with the
  // connection. The second root would merely lose its "file:" prefix and land in another
  // directory.
  const std::string roots[] = {"file:vesh-" + tag + "?mode=memory&", "file:vesh-spools-" + tag};
  for (const std::string& text : roots) {
    fs::path root = vesh::platform::path_from_utf8(text);
    // Declared before the scratch directory and the home, so it is destroyed after them, at the
    // end of each pass. The result of the removal is ignored, since the directory may never have
    // been made.
    struct Remove {
      fs::path p;
      ~Remove() { (void)vesh::platform::remove_tree(p); }
    } remove{root};
    vesh::platform::TempDir scratch = SCRATCH_DIR();
    ScratchHome home(scratch.path());
    REQUIRE_OK(spool::spool_message(kAgent, "alice", "kept", root));
    ASSERT_MSG(vesh::platform::exists(root / kAgent / "spool.db"),
               "the message must go to a file under the root: ", tally::quote(text));
    ASSERT_EQ_MSG(REQUIRE_OK(spool::drain_all(kAgent, root)),
                  (std::vector<std::string>{"__REPLY_TO__:alice\nkept"}), "root ", tally::quote(text));
  }
}
#endif

// ---- The write path: syncs, the log, peers -----------------------------------

// A connection with SQLite's default settings and the default VFS, as a
// peer outside the library would open the spool.
struct Peer {
  // Owns the handle, which is why copying is ruled out: a second owner would close it again. The
  // spool must already exist, because the peer opens without SQLITE_OPEN_CREATE.
  sqlite3* db = nullptr;
  explicit Peer(const fs::path& root) {
    std::string name = vesh::platform::path_to_utf8(root / kAgent / "spool.db");
    int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    ASSERT_EQ_MSG(rc, SQLITE_OK, "the peer must open the spool");
  }
  // Closing can change the files: when the last connection to a database in WAL mode closes with
  // SQLite's defaults, it moves the log into the database and deletes it. Two checks below use the
  // end of a peer's scope for just that.
  ~Peer() { sqlite3_close_v2(db); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  void exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // Copied before the buffer is freed, because the assertion still needs the text. SQLite leaves
    // the pointer null when there was no error.
    std::string text = err != nullptr ? err : "";
    sqlite3_free(err);
    ASSERT_EQ_MSG(rc, SQLITE_OK, "the peer's ", sql, ": ", text);
  }
  // Returns the first column of the first row and expects there to be one. The value is read
  // before the statement is finalized, which ends its life, and the result code is checked after
  // that, so that no open statement holds on to a snapshot.
  std::int64_t integer(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ_MSG(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK, sql);
    int rc = sqlite3_step(st);
    std::int64_t v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    ASSERT_EQ_MSG(rc, SQLITE_ROW, sql);
    return v;
  }
};

// Gives 0 when the size cannot be read, as with a log that was deleted, so a missing log counts as
// an empty one.
std::uint64_t wal_size(const fs::path& root) {
  vesh::platform::IoResult<std::uint64_t> size =
      vesh::platform::file_size(root / kAgent / "spool.db-wal");
  return size ? *size : 0;
}

// The disk syncs of the files under `root` while it lives. With `real` the
// syncs reach the disk; without, they are counted all the same and return at
// once: how many syncs the write path asks for, and how large its log grows,
// do not depend on how fast the disk is.
struct SyncCounter {
  // Counting starts here, so any set-up whose syncs should not be counted, such as creating the
  // spool, has to be finished before the counter is made.
  explicit SyncCounter(const fs::path& root, bool real = true) : session(root) { session.set_real_syncs(real); }
  test_support::fault_vfs::SyncCount count() const { return session.syncs(); }
  test_support::fault_vfs::Session session;
};

// Instrumented builds and Wine run each operation several times slower; there
// the long sequences below are shorter. The figures they hold are averages
// over the sequence and a bound that every checkpoint cycle of the log (some
// fifty operations) must keep, so a shorter sequence asserts the same.
#if defined(_WIN32) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kLongRun = 5;  // one fifth
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The test for a sanitizer stands in its own nested condition because a preprocessor that does not
// know __has_feature cannot parse its use, not even behind a defined() in the same line.
constexpr int kLongRun = 5;
#else
constexpr int kLongRun = 1;
#endif
#else
// A divisor of the run lengths: 10,000 enqueues stay as they are with 1 and become 2,000 with 5.
constexpr int kLongRun = 1;
#endif

using test_support::MemoryScratch;

// `count` enqueues into one spool under a counter, the creation counted apart.
test_support::fault_vfs::SyncCount enqueue_syncs(const fs::path& root, int count, bool real) {
  // Opened and dropped before the counter exists, which keeps the syncs of making the file, the
  // schema and the directory out of the figure.
  REQUIRE_OK(spool::open_spool(kAgent, root));
  SyncCounter counter(root, real);
  for (int i = 0; i < count; ++i) {
    REQUIRE_OK(spool::spool_message(kAgent, "alice", "message " + std::to_string(i), root));
  }
  return counter.count();
}

TALLY_CHECK(a_durable_enqueue_costs_about_one_disk_sync) {
  struct Case {
    const char* name;
    int enqueues;
    bool real;  // whether the syncs reach the disk
  };
  const Case cases[] = {
      {"counted", 1000 / kLongRun, false},
      {"on the disk", 100 / kLongRun, true},
  };
  for (const Case& c : cases) {
    // Counted syncs in memory; the durable run on the disk the tests use.
    std::optional<MemoryScratch> memory;
    // Just one of the two holders is filled in a pass. Both are declared outside the expression
    // that fills them, so the chosen directory lives until the pass ends and not only until its
    // path has been copied.
    std::optional<vesh::platform::TempDir> disk;
    const fs::path dir = c.real ? disk.emplace(SCRATCH_DIR()).path() : memory.emplace().path();
    ScratchHome home(dir);
    test_support::fault_vfs::SyncCount e = enqueue_syncs(dir / "spools", c.enqueues, c.real);
    (void)vesh::platform::write_stdout(tally::cat("syncs ", c.name, ": ", c.enqueues, " enqueues ",
                                                  e.total(), " (", e.directory_syncs,
                                                  " of directories)\n"));
    // Compares the average with 1.5 in whole numbers: 1000 enqueues may take up to 1500 syncs. One
    // sync per commit is needed in any case; the other half leaves room for the syncs of
    // checkpoints and of directories.
    ASSERT_MSG(e.total() * 2 <= static_cast<std::uint64_t>(c.enqueues) * 3, c.name,
               ": at most 1.5 syncs per enqueue, got ", e.total(), " for ", c.enqueues);
    // The commit itself must be synced: no setting may trade durability away.
    ASSERT_MSG(e.file_syncs >= static_cast<std::uint64_t>(c.enqueues), c.name, ": every commit syncs the log");
  }
}

TALLY_CHECK(a_drain_costs_at_most_two_disk_syncs) {
  MemoryScratch scratch;
  ScratchHome home(scratch.path());
  const fs::path root = scratch.path() / "spools";
  (void)enqueue_syncs(root, 100 / kLongRun, false);
  // Drains of one row and of a few, each behind enqueues counted apart.
  const int drains = 200 / kLongRun;
  std::uint64_t drain_syncs = 0, most = 0;
  // With the full run length 100 messages are waiting at first. The first pass adds one and
  // drain_one takes one, the second adds one and drain_all takes the 101 that are there; from then
  // on each drain finds a single row.
  for (int i = 0; i < drains; ++i) {
    REQUIRE_OK(spool::spool_message(kAgent, "alice", "m", root));
    // Made after the enqueue and gone at the end of the pass, so it counts the syncs of one drain
    // and nothing else.
    SyncCounter one(root, false);
    if (i % 2 == 0) {
      ASSERT_MSG(REQUIRE_OK(spool::drain_one(kAgent, root)).has_value(), "drain_one must take a row");
    } else {
      ASSERT_MSG(!REQUIRE_OK(spool::drain_all(kAgent, root)).empty(), "drain_all must take rows");
    }
    drain_syncs += one.count().total();
    most = std::max(most, one.count().total());
  }
  (void)vesh::platform::write_stdout(
      tally::cat("syncs: ", drains, " drains ", drain_syncs, " (at most ", most, " in one)\n"));
  // The limit applies to the sum, 400 syncs for 200 drains, so one drain that also has to
  // checkpoint the log may take more. The largest single figure is only printed.
  ASSERT_MSG(drain_syncs <= 2u * static_cast<std::uint64_t>(drains), "at most 2 syncs per drain, got ",
             drain_syncs, " for ", drains);
}

TALLY_CHECK(the_log_stays_bounded) {
  // 100 pages of 4 KiB and what one commit adds.
  constexpr std::uint64_t kBound = 512u << 10;
  const int enqueues = 10'000 / kLongRun;
  MemoryScratch scratch;
  ScratchHome home(scratch.path());
  const fs::path root = scratch.path() / "spools";
  REQUIRE_OK(spool::open_spool(kAgent, root));
  SyncCounter counted(root, false);
  std::uint64_t largest = 0;
  std::size_t drained = 0;
  for (int i = 1; i <= enqueues; ++i) {
    REQUIRE_OK(spool::spool_message(kAgent, "alice", "message " + std::to_string(i), root));
    if (i % 10 == 0) {
      // Drains alternate: at message 10 drain_non_deferred, at message 20 drain_all. No message
      // here is deferred, so either kind takes all ten that are waiting.
      drained += i % 20 == 0 ? REQUIRE_OK(spool::drain_all(kAgent, root)).size()
                             : REQUIRE_OK(spool::drain_non_deferred(kAgent, root)).size();
      // The log is measured after each drain, that is after every eleven operations, and not only
      // at the end, where a recent checkpoint could hide an earlier peak.
      largest = std::max(largest, wal_size(root));
    }
  }
  (void)vesh::platform::write_stdout(tally::cat("log after ", enqueues, " enqueues and ",
                                                enqueues / 10, " drains: ", wal_size(root),
                                                " bytes, largest seen ", largest, "\n"));
  // Both run lengths are multiples of ten, so the last message is followed by a drain and the sum
  // must match exactly: none was lost and none taken twice.
  ASSERT_EQ(drained, static_cast<std::size_t>(enqueues));
  ASSERT_MSG(largest < kBound, "spool.db-wal must stay below ", kBound, " bytes, reached ", largest);
}

TALLY_CHECK(peers_with_default_settings_share_the_spool_both_ways) {
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  ScratchHome home(scratch.path());
  const fs::path root = scratch.path() / "spools";
  REQUIRE_OK(spool::spool_message(kAgent, "alice", "from the library", root));
  {
    Peer peer(root);
    ASSERT_EQ(peer.integer("SELECT COUNT(*) FROM messages WHERE delivered = 0"), 1);
    // Leaves out ttl_seconds, delivered and deferred, as a peer that knows only the oldest columns
    // would. The defaults of the table make it a pending message without expiry, despite its
    // creation time of 1.
    peer.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('bob', 'from a peer', 1)");
  }  // the peer closes last: it copies the log into the database and deletes it
  // The log is gone at this point, so this enqueue also shows that the library can start a new one
  // after a peer has cleaned up.
  REQUIRE_OK(spool::spool_message(kAgent, "carol", "after the peer", root));
  {
    // A peer that holds a read transaction while the library writes and drains.
    Peer reader(root);
    reader.exec("BEGIN");
    // BEGIN alone takes no snapshot; the first read does. This query therefore fixes what the
    // reader sees until its COMMIT: the messages of alice, bob and carol.
    ASSERT_EQ(reader.integer("SELECT COUNT(*) FROM messages"), 3);
    REQUIRE_OK(spool::spool_message(kAgent, "dave", "beside a reader", root));
    // An open reader must not hold up the drain, which takes all four messages, dave's included.
    // They come by id, so bob's early creation time does not move his message to the front.
    ASSERT_EQ(REQUIRE_OK(spool::drain_all(kAgent, root)),
              (std::vector<std::string>{"__REPLY_TO__:alice\nfrom the library", "__REPLY_TO__:bob\nfrom a peer",
                                        "__REPLY_TO__:carol\nafter the peer",
                                        "__REPLY_TO__:dave\nbeside a reader"}));
    // At this moment no message is pending any more, but the reader still sees its three as they
    // were when the transaction began. Once it has committed, its next query sees the drained
    // state.
    ASSERT_EQ_MSG(reader.integer("SELECT COUNT(*) FROM messages WHERE delivered = 0"), 3,
                  "the reader keeps its snapshot");
    reader.exec("COMMIT");
    ASSERT_EQ(reader.integer("SELECT COUNT(*) FROM messages WHERE delivered = 0"), 0);
  }
  Peer peer(root);
  peer.exec("PRAGMA integrity_check");
  ASSERT_EQ(peer.integer("SELECT COUNT(*) FROM messages WHERE delivered = 1"), 4);
}

TALLY_CHECK(a_log_made_by_a_peer_gets_its_directory_synced_once) {
  // A peer that makes the log and never syncs its directory: a reader, or a
  // writer with synchronous OFF. The library's first enqueue that relies on
  // that log syncs the directory; the next one does not again.
  struct Case {
    const char* name;
    const char* peer_sql;
  };
  const Case cases[] = {
      {"a reader", "SELECT COUNT(*) FROM messages"},
      {"a writer that never syncs",
       "PRAGMA synchronous = OFF; INSERT INTO messages (from_id, body, created_at) VALUES ('p', 'q', 1)"},
  };
  for (const Case& c : cases) {
    vesh::platform::TempDir scratch = SCRATCH_DIR();
    ScratchHome home(scratch.path());
    const fs::path root = scratch.path() / "spools";
    REQUIRE_OK(spool::spool_message(kAgent, "alice", "first", root));
    {
      // Opening alone reads nothing from the file. The query makes this peer a real user of the
      // log, so that its close, being the last, copies the log and deletes it.
      Peer closing_last(root);
      (void)closing_last.integer("SELECT COUNT(*) FROM messages");
    }  // closing last, it copies the log into the database and deletes it
    ASSERT_MSG(!vesh::platform::exists(root / kAgent / "spool.db-wal"), c.name,
               ": the peer deletes the log");
    // Stays open for the rest of the pass. As long as it does, no close by the library is the last
    // one, so both enqueues below work on the log this peer made.
    Peer peer(root);
    peer.exec(c.peer_sql);
    ASSERT_MSG(vesh::platform::exists(root / kAgent / "spool.db-wal"), c.name,
               ": the peer makes the log");
    std::uint64_t directory_syncs[2];
    // Each enqueue gets a counter of its own, so the first slot holds the directory syncs of the
    // first enqueue and the second slot those of the next.
    for (std::uint64_t& n : directory_syncs) {
      SyncCounter counter(root);
      REQUIRE_OK(spool::spool_message(kAgent, "alice", "next", root));
      n = counter.count().directory_syncs;
    }
#ifdef _WIN32
    ASSERT_EQ_MSG(directory_syncs[0] + directory_syncs[1], 0u, c.name, ": no directory syncs on Windows");
#else
    ASSERT_EQ_MSG(directory_syncs[0], 1u, c.name, ": the first enqueue on the peer's log syncs its directory");
    ASSERT_EQ_MSG(directory_syncs[1], 0u, c.name, ": once is enough");
#endif
  }
}

}  // namespace

// The table lists the checks in alphabetical order. The one that is not built on Windows carries
// the same condition here as at its definition, because the entry needs the name to exist.
int main() {
  // Before any connection opens, so that the library's own VFS wraps it.
  test_support::fault_vfs::install();
  static constexpr tally::TestEntry kEntries[] = {
      TALLY_ENTRY(a_drain_costs_at_most_two_disk_syncs),
      TALLY_ENTRY(a_durable_enqueue_costs_about_one_disk_sync),
      TALLY_ENTRY(a_log_made_by_a_peer_gets_its_directory_synced_once),
      TALLY_ENTRY(an_unresolvable_home_stops_the_enqueue_before_anything_is_stored),
      TALLY_ENTRY(connection_settings),
      TALLY_ENTRY(database_errors_say_what_failed),
      TALLY_ENTRY(drain_one_takes_the_oldest_first),
      TALLY_ENTRY(drained_text_forms),
      TALLY_ENTRY(drains_of_a_spool_that_did_not_exist),
      TALLY_ENTRY(enqueue_for_an_agent_without_a_directory),
      TALLY_ENTRY(enqueue_stores_flags_and_time),
      TALLY_ENTRY(epoch_seconds_of_wall_times),
      TALLY_ENTRY(every_purge_deletes_expired_rows_delivered_or_not),
      TALLY_ENTRY(expiry_at_the_second_boundary),
      TALLY_ENTRY(failed_enqueue_writes_no_marker),
      TALLY_ENTRY(failures_mark_nothing),
      TALLY_ENTRY(hostile_identifiers_are_refused_and_nothing_is_created),
      TALLY_ENTRY(ids_keep_rising_after_the_highest_row_is_deleted),
      TALLY_ENTRY(mark_delivered_of_nothing_touches_no_disk),
      TALLY_ENTRY(mark_delivered_of_unknown_ids_changes_nothing),
      TALLY_ENTRY(marker_is_written_empty_whatever_was_there),
      TALLY_ENTRY(old_schema_tables_gain_the_missing_columns),
      TALLY_ENTRY(partial_indexes_serve_the_pending_and_expiry_queries),
      TALLY_ENTRY(peers_with_default_settings_share_the_spool_both_ways),
      TALLY_ENTRY(reopening_changes_neither_rows_nor_columns),
#ifndef _WIN32
      TALLY_ENTRY(roots_that_read_like_uris_are_plain_directories),
#endif
      TALLY_ENTRY(senders_with_line_breaks_are_refused_and_store_nothing),
      TALLY_ENTRY(spool_directory_creation_and_misplaced_files),
      TALLY_ENTRY(the_log_stays_bounded),
  };
  return tally::main_with(kEntries);
}
