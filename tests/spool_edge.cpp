// Edge cases of the message spool beyond the registered checks: expiry at the
// second boundary, purges, row numbering, old schemas, the has-messages
// marker, refused identifiers, connection settings and all-or-nothing drains.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/spool.h"
#include "common/sqlite.h"
#include "platform/platform.h"
#include "tally/tally.h"
#include "test_support/home_fixture.h"

// Runs the spool functions against scratch directories and reads the outcome back through plain
// SQL as well, so a check sees the stored rows and not only what the functions report. The usual
// path is seed(), one operation, then query_int() or a count, with seed() and query_int() each
// opening a connection of their own. Rows are seeded directly where a check needs times, flags or
// lifetimes that the enqueue functions take no argument for. Checks that enqueue for kAgent also
// hold a ScratchHome, because the marker file goes under the home tree and not under the spool
// root.
#define TALLY_PREFIX "spool_edge::"
#define TALLY_SOURCE "tests\\spool_edge"

namespace {

namespace fs = std::filesystem;
using common::ErrorKind;
using common::Result;
using common::spool::PendingMessage;
namespace sqlite = common::sqlite;
namespace spool = common::spool;

// Also the name of the directory below a root: the database is root / kAgent / "spool.db".
constexpr std::string_view kAgent = "test-perch";

// The cases initialise this by position, so the member order matters: {"a", "kept", 5, 0, 1, 1} is
// a delivered, deferred row without expiry. The defaults give a pending row that never expires.
struct Row {
  std::string from_id;
  std::string body;
  std::int64_t created_at;
  std::int64_t ttl_seconds = 0;
  std::int64_t delivered = 0;
  std::int64_t deferred = 0;
};

// Goes round the enqueue functions, so no marker is written and any combination of values can be
// stored. The table must exist already. Bind positions count from 1, whereas the column getters
// count from 0.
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

// open_spool creates the directory and table when they are missing, so this works on an empty
// root. A second call adds rows to the same spool, with ids continuing from the first.
void seed(const fs::path& root, const std::vector<Row>& rows) {
  sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root));
  for (const Row& r : rows) insert_row(conn, r);
}

// Opening through open_spool has effects of its own: a missing spool is created and an old table
// gains its new columns before the query runs. The query must give at least one row, and only the
// first column of the first row is read.
std::int64_t query_int(const fs::path& root, std::string_view sql) {
  sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root));
  sqlite::Statement stmt = REQUIRE_OK(conn.prepare(sql));
  ASSERT_MSG(REQUIRE_OK(stmt.step()), "query must give a row: ", sql);
  return stmt.column_int64(0);
}

// Takes the caller's connection because some settings, such as busy_timeout, belong to a
// connection and not to the file. SQLite converts numeric results to text, so 5000 reads as
// "5000".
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

// Counts direct children only. A missing or unreadable directory sets the error code and counts as
// 0, so callers create the directory first when 0 has to mean empty.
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

TALLY_CHECK(expiry_at_the_second_boundary) {
  // A row with a positive ttl stays live through the second in which it ends: it expires once
  // created_at + ttl is less than now, not when they are equal.
  struct Case {
    const char* name;
    std::int64_t ttl;          // stored ttl_seconds
    std::int64_t end_offset;   // created_at + ttl - now, when ttl > 0
    bool live;
  };
  const Case cases[] = {
      {"ends exactly now", 100, 0, true},
      {"ended one second ago", 100, -1, false},
      {"ends in one second", 100, 1, true},
      {"ttl 0 never expires", 0, -1000, true},
      {"negative ttl never expires", -5, -1000, true},
  };
  for (const Case& c : cases) {
    // The outcome depends on the current second; repeat when it ticked over.
    bool settled = false;
    for (int attempt = 0; attempt < 5 && !settled; ++attempt) {
      // Each attempt needs a new directory, because peek_all may have deleted the row of the
      // previous one.
      platform::TempDir root = SCRATCH_DIR();
      std::int64_t t0 = spool::now_epoch_secs();
      // With t0 = 5000, ttl 100 and offset -1 the row is created at 4899 and ends at 4999, one
      // second too early to be live. For a ttl of 0 or below the offset is unused and the row is
      // simply 1000 seconds old, so treating that ttl as a real lifetime would show up as an
      // expired row.
      std::int64_t created = c.ttl > 0 ? t0 + c.end_offset - c.ttl : t0 - 1000;
      seed(root.path(), {{"alice", "m", created, c.ttl}});
      // The count has to run before peek_all, which purges. Counting the raw rows after each call
      // tells an expired row that is merely left out from one that is deleted.
      std::size_t counted = REQUIRE_OK(spool::pending_count(kAgent, root.path()));
      std::int64_t rows_after_count = query_int(root.path(), "SELECT COUNT(*) FROM messages");
      std::size_t listed = REQUIRE_OK(spool::peek_all(kAgent, root.path())).size();
      std::int64_t rows_after_peek = query_int(root.path(), "SELECT COUNT(*) FROM messages");
      // Stands before the assertions on purpose: if the second changed, the row that "ends exactly
      // now" may rightly have expired, and the attempt proves nothing.
      if (spool::now_epoch_secs() != t0) continue;
      settled = true;
      ASSERT_EQ_MSG(counted, c.live ? 1u : 0u, c.name, ": pending_count");
      ASSERT_EQ_MSG(rows_after_count, 1, c.name, ": the count must delete nothing");
      ASSERT_EQ_MSG(listed, c.live ? 1u : 0u, c.name, ": peek_all");
      ASSERT_EQ_MSG(rows_after_peek, c.live ? 1 : 0, c.name, ": peek_all purges expired rows");
    }
    ASSERT_MSG(settled, c.name, ": the clock never held still for one case");
  }
}

TALLY_CHECK(every_purge_deletes_expired_rows_delivered_or_not) {
  using Op = bool (*)(const fs::path&);  // runs the operation, true when it handed out text
  // The operations are lambdas without captures, so they convert to plain function pointers;
  // kAgent needs no capture because it is a namespace-scope constant.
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
    platform::TempDir root = SCRATCH_DIR();
    // With a ttl of 10 these rows ended 990 seconds ago, far enough from the boundary that a clock
    // tick during the case cannot matter.
    std::int64_t long_ago = spool::now_epoch_secs() - 1000;
    seed(root.path(), {{"a", "expired pending", long_ago, 10, 0},
                       {"b", "expired delivered", long_ago, 10, 1},
                       {"c", "old but no ttl", long_ago, 0, 1}});
    // Row c is unexpired but already delivered, so an empty result also shows that delivered
    // messages are not handed out again.
    ASSERT_MSG(!c.op(root.path()), c.name, " must hand out no expired message");
    ASSERT_EQ_MSG(query_int(root.path(), "SELECT COUNT(*) FROM messages"), 1,
                  c.name, " must purge both expired rows and keep the one without ttl");
    // The count above says how many rows survive, this one says which: a purge that kept an
    // expired row and dropped c would pass the first alone.
    ASSERT_EQ_MSG(query_int(root.path(), "SELECT COUNT(*) FROM messages WHERE ttl_seconds = 0"), 1,
                  c.name, " must keep the row without ttl");
  }
}

// ---- Rows and schema -------------------------------------------------------

TALLY_CHECK(ids_keep_rising_after_the_highest_row_is_deleted) {
  platform::TempDir root = SCRATCH_DIR();
  std::int64_t now = spool::now_epoch_secs();
  seed(root.path(), {{"a", "1", now}, {"a", "2", now}, {"a", "3", now}});
  {
    sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root.path()));
    // Removes the highest id. A plain INTEGER PRIMARY KEY would give 3 again, the largest
    // remaining id plus one; AUTOINCREMENT remembers that 3 was used and gives 4. Since
    // mark_delivered works by id, a reused number could mark a message its caller never read.
    REQUIRE_OK(conn.exec("DELETE FROM messages WHERE id = 3"));
  }
  seed(root.path(), {{"a", "4", now}});
  std::vector<PendingMessage> msgs = REQUIRE_OK(spool::peek_all(kAgent, root.path()));
  ASSERT_EQ(bodies(msgs), (std::vector<std::string>{"1", "2", "4"}));
  ASSERT_EQ_MSG(msgs[2].id, 4, "a deleted id must never be given again");
}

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
    platform::TempDir root = SCRATCH_DIR();
    // Made by hand because SQLite creates a database file but not its directory, and open_spool
    // would already build the current table.
    REQUIRE_OK(platform::create_directories(root.path() / kAgent));
    {
      sqlite::Connection old =
          REQUIRE_OK(sqlite::Connection::open(root.path() / kAgent / "spool.db", 5000));
      REQUIRE_OK(old.exec(c.create));
      // These rows date from 1970 but take the default ttl of 0, so the purge in drain_all leaves
      // them alone.
      REQUIRE_OK(old.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'old 1', 1)"));
      REQUIRE_OK(old.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('y', 'old 2', 2)"));
    }
    // This is the first open through open_spool, and the query names both newer columns, so it can
    // only be prepared once they have been added. The added columns must read 0 in existing rows,
    // or old messages would vanish from the pending ones.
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
  // SQLite uses a partial index only when the WHERE clause implies the index's own condition, so
  // the exact terms matter: "delivered = 0" and "ttl_seconds > 0" have to appear as such. The
  // cases cover ordered, limited and deferred-filtered reads as well as the purge.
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
  platform::TempDir root = SCRATCH_DIR();
  sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root.path()));
  for (const Case& c : cases) {
    // EXPLAIN QUERY PLAN only describes the statement, so the DELETE removes nothing and its ?1
    // can stay unbound.
    sqlite::Statement plan = REQUIRE_OK(conn.prepare(std::string("EXPLAIN QUERY PLAN ") + c.sql));
    // Column 3 holds the readable detail of a plan step, where SQLite names the index. A plan can
    // have several rows, so they are joined before searching.
    std::string details;
    while (REQUIRE_OK(plan.step())) details += plan.column_text(3) + "; ";
    ASSERT_MSG(details.find(c.index) != std::string::npos, c.sql, " must use ", c.index, ", plan: ", details);
  }
}

TALLY_CHECK(reopening_changes_neither_rows_nor_columns) {
  platform::TempDir root = SCRATCH_DIR();
  // Both flags are 1, unlike the column defaults, so a reopen that rebuilt or reset a column would
  // show. The ttl of 0 keeps this old row from expiring.
  seed(root.path(), {{"a", "kept", 5, 0, 1, 1}});
  // Repeated because each open has to cope with columns that are already there; adding one twice
  // is an error in SQLite.
  for (int i = 0; i < 3; ++i) {
    sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root.path()));
    // The joined list pins the order of the columns as well as their names.
    ASSERT_EQ(query_text(conn, "SELECT group_concat(name, ',') FROM pragma_table_info('messages')"),
              "id,from_id,body,created_at,ttl_seconds,delivered,deferred");
  }
  ASSERT_EQ(query_int(root.path(), "SELECT COUNT(*) FROM messages WHERE body = 'kept' AND "
                                   "created_at = 5 AND delivered = 1 AND deferred = 1"), 1);
}

TALLY_CHECK(connection_settings) {
  platform::TempDir root = SCRATCH_DIR();
  // The settings are read on the connection open_spool returned: WAL mode is stored in the file,
  // but busy_timeout and synchronous hold per connection and would show SQLite's defaults on one
  // opened directly.
  sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root.path()));
  ASSERT_EQ(query_text(conn, "PRAGMA journal_mode"), "wal");
  ASSERT_EQ(query_text(conn, "PRAGMA busy_timeout"), "5000");
  // Durability must not hang on how SQLite was built: FULL syncs the log at
  // every commit, so a committed message survives a power cut.
  ASSERT_EQ_MSG(query_text(conn, "PRAGMA synchronous"), "2", "spool connections must run synchronous=FULL");
}

TALLY_CHECK(spool_directory_creation_and_misplaced_files) {
  {
    platform::TempDir root = SCRATCH_DIR();
    fs::path deep = root.path() / "a" / "b";
    REQUIRE_OK(spool::open_spool(kAgent, deep));
    ASSERT_MSG(platform::exists(deep / kAgent / "spool.db"), "missing parents must be created");
  }
  {
    platform::TempDir root = SCRATCH_DIR();
    // The file takes the very path of the agent's directory. The failure then comes from SQLite
    // opening spool.db beneath it, hence kDatabase with SQLite's code; in the next block creating
    // the directories already fails, hence kIo with a wrapped cause.
    REQUIRE_OK(platform::write_file(root.path() / kAgent, "not a directory"));
    Result<sqlite::Connection> conn = spool::open_spool(kAgent, root.path());
    ASSERT_MSG(!conn, "a file where the spool directory belongs must fail the open");
    ASSERT_EQ(conn.error().kind, ErrorKind::kDatabase);
    ASSERT_EQ(conn.error().code, SQLITE_CANTOPEN);
  }
  {
    platform::TempDir root = SCRATCH_DIR();
    // The plain file is a parent of the requested root, so no directory can be made below it and
    // SQLite is never reached.
    fs::path file_root = root.path() / "plain-file";
    REQUIRE_OK(platform::write_file(file_root, ""));
    Result<sqlite::Connection> conn = spool::open_spool(kAgent, file_root / "below");
    ASSERT_MSG(!conn, "a spool directory under a file cannot be created");
    ASSERT_EQ(conn.error().kind, ErrorKind::kIo);
    ASSERT_MSG(static_cast<bool>(conn.error().cause), "the I/O error must be wrapped");
  }
}

TALLY_CHECK(hostile_identifiers_are_refused_and_nothing_is_created) {
  // Covers the empty id, parent steps, both kinds of separator and a single dot inside a name.
  // "a.b" stays within the root, yet it is refused too.
  const std::string_view ids[] = {"", "..", "../x", "a/b", "a\\b", "a.b", "x/../../etc"};
  using Op = bool (*)(std::string_view, const fs::path&);  // true when the call failed with kIo
  struct Case {
    const char* name;
    Op op;
  };
  const Case ops[] = {
      {"open_spool", [](std::string_view id, const fs::path& r) {
         auto x = spool::open_spool(id, r); return !x && x.error().kind == ErrorKind::kIo; }},
      {"spool_message", [](std::string_view id, const fs::path& r) {
         auto x = spool::spool_message(id, "a", "b", r); return !x && x.error().kind == ErrorKind::kIo; }},
      {"peek_all", [](std::string_view id, const fs::path& r) {
         auto x = spool::peek_all(id, r); return !x && x.error().kind == ErrorKind::kIo; }},
      {"mark_delivered", [](std::string_view id, const fs::path& r) {
         // The list must not be empty, because marking nothing succeeds without touching the disk.
         const std::int64_t one[] = {1};
         auto x = spool::mark_delivered(id, one, r); return !x && x.error().kind == ErrorKind::kIo; }},
      {"pending_count", [](std::string_view id, const fs::path& r) {
         auto x = spool::pending_count(id, r); return !x && x.error().kind == ErrorKind::kIo; }},
      {"drain_all", [](std::string_view id, const fs::path& r) {
         auto x = spool::drain_all(id, r); return !x && x.error().kind == ErrorKind::kIo; }},
      {"drain_one", [](std::string_view id, const fs::path& r) {
         auto x = spool::drain_one(id, r); return !x && x.error().kind == ErrorKind::kIo; }},
  };
  for (std::string_view id : ids) {
    for (const Case& op : ops) {
      platform::TempDir scratch = SCRATCH_DIR();
      // The root sits two levels down so that an escape stays countable: root/../x and
      // root/x/../../etc both land in "deep", still inside the scratch directory.
      fs::path root = scratch.path() / "deep" / "root";
      REQUIRE_OK(platform::create_directories(root));
      ASSERT_MSG(op.op(id, root), op.name, " must refuse ", tally::quote(id));
      ASSERT_EQ_MSG(entries_in(root), 0u, op.name, " must create nothing for ", tally::quote(id));
      // The single entry allowed in "deep" is root itself.
      ASSERT_EQ_MSG(entries_in(scratch.path() / "deep"), 1u, op.name,
                    " must create nothing beside root for ", tally::quote(id));
    }
  }
}

// ---- Enqueue and the marker -----------------------------------------------

TALLY_CHECK(enqueue_stores_flags_and_time) {
  struct Case {
    const char* name;
    // Both enqueue functions share this signature and differ here only in the deferred flag they
    // store.
    Result<void> (*enqueue)(std::string_view, std::string_view, std::string_view, const fs::path&);
    std::int64_t deferred;
  };
  const Case cases[] = {{"spool_message", spool::spool_message, 0},
                        {"spool_message_deferred", spool::spool_message_deferred, 1}};
  for (const Case& c : cases) {
    platform::TempDir root = SCRATCH_DIR();
    // An enqueue also works on the home tree; without this it would touch the real one.
    ScratchHome home(root.path());
    std::int64_t t0 = spool::now_epoch_secs();
    REQUIRE_OK(c.enqueue(kAgent, "alice", "body", root.path()));
    // Taking the clock on both sides of the enqueue gives a range for created_at, so a tick in
    // between needs no retry.
    std::int64_t t1 = spool::now_epoch_secs();
    sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root.path()));
    sqlite::Statement stmt = REQUIRE_OK(
        conn.prepare("SELECT deferred, ttl_seconds, delivered, created_at FROM messages"));
    // The column numbers below follow the SELECT list, not the order of the table.
    ASSERT_MSG(REQUIRE_OK(stmt.step()), c.name, " must store a row");
    ASSERT_EQ_MSG(stmt.column_int64(0), c.deferred, c.name, ": deferred");
    ASSERT_EQ_MSG(stmt.column_int64(1), 0, c.name, ": ttl_seconds");
    ASSERT_EQ_MSG(stmt.column_int64(2), 0, c.name, ": delivered");
    ASSERT_MSG(stmt.column_int64(3) >= t0 && stmt.column_int64(3) <= t1, c.name, ": created_at");
  }
}

TALLY_CHECK(marker_is_written_empty_whatever_was_there) {
  // The three starting points are no marker at all, one that is already empty, and one with
  // contents that have to be cut to zero bytes.
  const std::optional<std::string> before[] = {std::nullopt, "", "stale contents\n"};
  for (const std::optional<std::string>& old : before) {
    platform::TempDir scratch = SCRATCH_DIR();
    ScratchHome home(scratch.path());
    fs::path agent_dir = scratch.path() / "veshery" / std::string(kAgent);
    // The agent's directory has to exist first, since an enqueue does not create it and would
    // leave no marker.
    REQUIRE_OK(platform::create_directories(agent_dir));
    fs::path marker = agent_dir / ".has-messages";
    if (old) REQUIRE_OK(platform::write_file(marker, *old));
    // The spool root is a separate directory, so the agent's spool directory and the agent's home
    // directory cannot be mistaken for each other.
    REQUIRE_OK(spool::spool_message(kAgent, "alice", "hi", scratch.path() / "spools"));
    ASSERT_EQ_MSG(REQUIRE_OK(platform::file_size(marker)), 0u,
                  "marker must be empty after an enqueue; before: ", tally::debug(old));
  }
}

TALLY_CHECK(enqueue_for_an_agent_without_a_directory) {
  platform::TempDir scratch = SCRATCH_DIR();
  ScratchHome home(scratch.path());
  fs::path spools = scratch.path() / "spools";
  // A missing agent directory is no error: the message is stored and counted, and only the parent
  // "veshery" directory appears in the home tree.
  REQUIRE_OK(spool::spool_message(kAgent, "alice", "hi", spools));
  ASSERT_EQ(REQUIRE_OK(spool::pending_count(kAgent, spools)), 1u);
  fs::path agent_dir = scratch.path() / "veshery" / std::string(kAgent);
  ASSERT_MSG(!platform::exists(agent_dir), "the agent directory must not be created");
  ASSERT_MSG(platform::is_directory(scratch.path() / "veshery"), "the veshery directory is created");
}

TALLY_CHECK(failed_enqueue_writes_no_marker) {
  platform::TempDir scratch = SCRATCH_DIR();
  ScratchHome home(scratch.path());
  fs::path agent_dir = scratch.path() / "veshery" / std::string(kAgent);
  // Without this directory no marker would be written even on success, and the last assertion
  // would prove nothing.
  REQUIRE_OK(platform::create_directories(agent_dir));
  fs::path spools = scratch.path() / "spools";
  {
    sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, spools));
    // The trigger is stored in the database file, so it also acts on the connection that
    // spool_message opens for itself. RAISE(ABORT) reaches the caller as SQLITE_CONSTRAINT.
    REQUIRE_OK(conn.exec("CREATE TRIGGER refuse BEFORE INSERT ON messages "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  Result<void> r = spool::spool_message(kAgent, "alice", "hi", spools);
  ASSERT_MSG(!r, "the insert must fail");
  ASSERT_EQ(r.error().code, SQLITE_CONSTRAINT);
  ASSERT_MSG(!platform::exists(agent_dir / ".has-messages"), "a failed enqueue writes no marker");
}

// ---- Marking ----------------------------------------------------------------

TALLY_CHECK(mark_delivered_of_unknown_ids_changes_nothing) {
  // The seeded ids are 1 and 2. The lists try one past them, values below the first id, and a
  // repeated id next to a large one; all must succeed and mark neither row.
  const std::vector<std::int64_t> lists[] = {{999}, {-1, 0}, {3, 3, 1000000}};
  for (const std::vector<std::int64_t>& ids : lists) {
    platform::TempDir root = SCRATCH_DIR();
    std::int64_t now = spool::now_epoch_secs();
    seed(root.path(), {{"a", "1", now}, {"b", "2", now}});
    REQUIRE_OK(spool::mark_delivered(kAgent, ids, root.path()));
    ASSERT_EQ_MSG(REQUIRE_OK(spool::pending_count(kAgent, root.path())), 2u, tally::debug(ids));
  }
}

TALLY_CHECK(mark_delivered_of_nothing_touches_no_disk) {
  platform::TempDir scratch = SCRATCH_DIR();
  // The path is deliberately absent: open_spool creates missing parents, so any open during the
  // call would leave this directory behind.
  fs::path root = scratch.path() / "absent-root";
  REQUIRE_OK(spool::mark_delivered(kAgent, {}, root));
  ASSERT_MSG(!platform::exists(root), "an empty list must create nothing");
}

TALLY_CHECK(failures_mark_nothing) {
  // A trigger refuses the update of one row part-way through the operation;
  // the whole call must then leave every row pending and the lock free.
  struct Case {
    const char* name;
    std::int64_t refused_id;
    bool (*op)(const fs::path&);  // true when the call failed with SQLite's refusal
  };
  // Where a call covers several rows the third of four is refused, so marks already made on rows 1
  // and 2 would show if they were not undone. drain_one touches only the oldest row, so there the
  // refusal has to sit on id 1.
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
    platform::TempDir root = SCRATCH_DIR();
    std::int64_t now = spool::now_epoch_secs();
    seed(root.path(), {{"a", "1", now}, {"a", "2", now}, {"a", "3", now}, {"a", "4", now}});
    {
      sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root.path()));
      // The id is joined into the text because SQLite allows no bound parameters inside a trigger.
      // It fires on updates only, so counting still works afterwards.
      REQUIRE_OK(conn.exec("CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN OLD.id = " +
                           std::to_string(c.refused_id) + " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    ASSERT_MSG(c.op(root.path()), c.name, " must return the refusal");
    // Started after the operation, so that only the follow-up access is timed and not the drain
    // itself.
    std::int64_t t0 = platform::monotonic_now_ns();
    ASSERT_EQ_MSG(REQUIRE_OK(spool::pending_count(kAgent, root.path())), 4u,
                  c.name, " must mark nothing after a failure");
    {
      sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root.path()));
      // A plain BEGIN takes no lock until the first statement needs one; IMMEDIATE asks for the
      // write lock at once and so meets any transaction left open. The connection goes out of
      // scope without a commit, which rolls this one back.
      REQUIRE_OK_MSG(conn.exec("BEGIN IMMEDIATE"), "the write lock must be free again");
    }
    // Two seconds lie well below the busy timeout of 5000 ms, so a wait that ends only with that
    // timeout cannot pass.
    ASSERT_MSG(platform::monotonic_now_ns() - t0 < 2'000'000'000,
               c.name, " must leave no transaction waiting for the busy timeout");
  }
}

// ---- Drained text -----------------------------------------------------------

TALLY_CHECK(drained_text_forms) {
  struct Case {
    std::string from_id;
    std::string body;
    std::string expected;
  };
  // Only an empty from_id drops the reply line; two spaces still count as a sender. Bodies come
  // out unchanged, including a trailing newline.
  const Case cases[] = {
      {"", "just the body", "just the body"},
      {"alice", "normal", "__REPLY_TO__:alice\nnormal"},
      {"  ", "spaces are a sender", "__REPLY_TO__:  \nspaces are a sender"},
      {"bob", "two\nlines\n", "__REPLY_TO__:bob\ntwo\nlines\n"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    platform::TempDir root = SCRATCH_DIR();
    seed(root.path(), {{c.from_id, c.body, spool::now_epoch_secs()}});
    // An empty body without a sender must give an optional holding "", which differs from the
    // nullopt of a spool with nothing pending.
    ASSERT_EQ(REQUIRE_OK(spool::drain_one(kAgent, root.path())), std::optional<std::string>(c.expected));
  }
}

TALLY_CHECK(drain_one_takes_the_oldest_first) {
  platform::TempDir root = SCRATCH_DIR();
  std::int64_t now = spool::now_epoch_secs();
  // The first and third rows are deferred, and drain_one hands them out all the same. The three
  // share one created_at, so their order can only come from the id.
  seed(root.path(), {{"", "first", now, 0, 0, 1}, {"", "second", now}, {"", "third", now, 0, 0, 1}});
  std::vector<std::optional<std::string>> got;
  // The fourth call finds nothing pending, which is a success with no value and not an error.
  for (int i = 0; i < 4; ++i) got.push_back(REQUIRE_OK(spool::drain_one(kAgent, root.path())));
  ASSERT_EQ(got, (std::vector<std::optional<std::string>>{"first", "second", "third", std::nullopt}));
  // Draining marks rows and keeps them: all three are still in the table.
  ASSERT_EQ(query_int(root.path(), "SELECT COUNT(*) FROM messages WHERE delivered = 1"), 3);
}

TALLY_CHECK(drains_of_a_spool_that_did_not_exist) {
  platform::TempDir scratch = SCRATCH_DIR();
  fs::path root = scratch.path() / "new";
  // This call has to come first, while the root is absent; the later ones find the spool it
  // created and check that an empty one gives empty results.
  ASSERT_EQ(REQUIRE_OK(spool::drain_all(kAgent, root)).size(), 0u);
  ASSERT_MSG(platform::exists(root / kAgent / "spool.db"), "the drain creates the spool first");
  ASSERT_EQ(REQUIRE_OK(spool::drain_one(kAgent, root)), std::optional<std::string>());
  ASSERT_EQ(REQUIRE_OK(spool::peek_all(kAgent, root)).size(), 0u);
  ASSERT_EQ(REQUIRE_OK(spool::pending_count(kAgent, root)), 0u);
}

// ---- Time ---------------------------------------------------------------------

TALLY_CHECK(epoch_seconds_of_wall_times) {
  struct Case {
    platform::WallTime t;
    std::optional<std::int64_t> secs;  // nothing: the clock is before 1970
  };
  // Nanoseconds count forward from the second, so {-1, 999999999} is one nanosecond before 1970
  // and must not round up to 0. After 1970 the fraction is dropped: 1700000000.999999999 gives
  // 1700000000.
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
      // When this throws, got stays empty and matches the nullopt expected for times before 1970.
      got = spool::epoch_secs_of(c.t);
    } catch (const common::FatalError& e) {
      message = e.message();
    }
    ASSERT_EQ_MSG(got, c.secs, "at ", c.t.secs, "s ", c.t.nanos, "ns");
    if (!c.secs) ASSERT_EQ(message, "System clock before UNIX epoch");
  }
}

}  // namespace

int main() {
  // main_with is handed just this table, so a new check needs its own line here; the entries are
  // kept in name order.
  static constexpr tally::TestEntry kEntries[] = {
      TALLY_ENTRY(connection_settings),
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
      TALLY_ENTRY(reopening_changes_neither_rows_nor_columns),
      TALLY_ENTRY(spool_directory_creation_and_misplaced_files),
  };
  return tally::main_with(kEntries);
}
