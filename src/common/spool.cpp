#include "vesh/common/spool.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "vesh/common/quote.h"
#include "vesh/common/spool_handle.h"
#include "vesh/common/veshery.h"
#include "common/agent_forms.h"
#include "common/result_try.h"
#include "common/spool_ops.h"
#include "common/spool_schema.h"

namespace vesh::common::spool {
namespace {

using platform::unexpected;
using sqlite::is_busy;
using veshery::AgentId;

using namespace schema;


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
// `ignored`: the last refusal that was let pass.
Result<void> set_up(sqlite::Connection& c, std::int64_t deadline, Result<void>& ignored) {
  auto exec = [&c](std::string_view sql) { return [&c, sql] { return c.exec(sql); }; };
  VESH_TRY(waiting(deadline, exec("PRAGMA journal_mode = WAL")));
  VESH_TRY(c.exec(BusyTimeout<BUSY_TIMEOUT_MS>::value));
  VESH_TRY(waiting(deadline, exec(kCreateTable)));
  // A migration or index refused because the column or index exists (or for
  // any other reason) is no failure; one still locked out after the wait is.
  for (std::span<const std::string_view> group : {std::span(kMigrations), std::span(kIndexes)}) {
    for (std::string_view sql : group) {
      Result<void> r = waiting(deadline, exec(sql));
      if (!r && is_busy(r.error())) return unexpected(std::move(r).error());
      if (!r) ignored = std::move(r);
    }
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
  VESH_TRY(stmt);
  std::vector<bool> found(wanted.size(), false);
  for (;;) {
    Result<bool> row = stmt->step();
    VESH_TRY(row);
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
  VESH_TRY(waiting(deadline, [&c, &mode]() -> Result<void> {
    Result<sqlite::Statement> stmt = c.prepare(kJournalMode);
    VESH_TRY(stmt);
    Result<bool> row = stmt->step();
    VESH_TRY(row);
    mode = *row ? stmt->column_text(0) : std::string();
    return {};
  }));
  if (!same_name(mode, "wal")) return false;
  Result<bool> columns = names_include(c, kColumns, kMigratedColumns);
  if (!columns || !*columns) return false;
  Result<bool> indexes = names_include(c, kIndexList, kIndexNames);
  return indexes && *indexes;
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

Result<sqlite::Connection> open_spool(const AgentId& id, const fs::path& root) {
  return ops::open_connection(id, root, false);
}

Result<sqlite::Connection> ops::open_connection(const AgentId& id, const fs::path& root,
                                                bool complete) {
  const veshery::SpoolRoot spools(root);
  fs::path dir = spools.dir(id);
  if (!platform::exists(dir)) {
    if (std::error_code ec = create_spool_directory(dir)) {
      return unexpected(Error::io("Failed to create spool directory", ec));
    }
  }
  // Made first, the database has the platform's private mode whatever the
  // umask (SQLite gives its log and index the database's mode). Where this
  // fails, SQLite's open below fails too and says why.
  (void)platform::create_file(spools.database(id));
  // Each step waits for other connections up to the busy timeout, measured
  // from here, including those where SQLite gives up at once. The busy
  // timeout itself is in force from the open on.
  const std::int64_t deadline =
      platform::monotonic_now_ns() + std::int64_t{BUSY_TIMEOUT_MS} * 1'000'000;
  Result<sqlite::Connection> conn = sqlite::Connection::open(spools.database(id), BUSY_TIMEOUT_MS);
  VESH_TRY(conn);
  // One disk sync per commit: the log outlives the connection and is copied
  // into the database only once it has grown (see ops::kCheckpointFrames).
  VESH_TRY(conn->keep_log_on_close());
  VESH_TRY(conn->checkpoint_log_at(ops::kCheckpointFrames, BUSY_TIMEOUT_MS));
  sqlite::Connection& c = *conn;
  Result<bool> current = set_up_already(c, deadline);
  VESH_TRY(current);
  // Every commit syncs the log, whatever default this SQLite was built with.
  VESH_TRY(c.exec("PRAGMA synchronous = FULL"));
  if (!*current) {
    Result<void> ignored;
    VESH_TRY(set_up(c, deadline, ignored));
    if (complete) {
      Result<bool> now = set_up_already(c, deadline);
      VESH_TRY(now);
      if (!*now) {
        if (!ignored) return unexpected(std::move(ignored).error());
        return unexpected(Error::database(1, "the spool's table could not be brought up to date"));
      }
    }
  }
  return conn;
}

Result<sqlite::Connection> open_spool(std::string_view vesh_id, const fs::path& root) {
  return veshery::with_agent(vesh_id, [&](const AgentId& id) { return open_spool(id, root); });
}

// ---- The per-call forms: a Spool for one call ------------------------------

namespace {

// Runs `op` on a Spool opened for the call and closed before it returns.
template <class Op>
auto once(const AgentId& id, const fs::path& root, Op&& op) -> decltype(op(std::declval<Spool&>())) {
  Result<Spool> spool = ops::open_for_one_call(id, root);
  VESH_TRY(spool);
  return op(*spool);
}

Result<void> enqueue(const AgentId& id, bool deferred, std::string_view from_id,
                     std::string_view body, const fs::path& root) {
  const Outgoing one[] = {{from_id, body, deferred}};
  return ops::enqueue_once(id, one, root);
}

Result<void> enqueue(std::string_view vesh_id, bool deferred, std::string_view from_id,
                     std::string_view body, const fs::path& root) {
  // A message is refused before the identifier, as a sender always was.
  VESH_TRY(ops::check_message(from_id, body));
  return veshery::with_agent(vesh_id, [&](const AgentId& id) { return enqueue(id, deferred, from_id, body, root); });
}

}  // namespace

Result<void> spool_message(const AgentId& id, std::string_view from_id, std::string_view body,
                           const fs::path& root) {
  return enqueue(id, false, from_id, body, root);
}

Result<void> spool_message_deferred(const AgentId& id, std::string_view from_id,
                                    std::string_view body, const fs::path& root) {
  return enqueue(id, true, from_id, body, root);
}

Result<void> spool_message(std::string_view vesh_id, std::string_view from_id,
                           std::string_view body, const fs::path& root) {
  return enqueue(vesh_id, false, from_id, body, root);
}

Result<void> spool_message_deferred(std::string_view vesh_id, std::string_view from_id,
                                    std::string_view body, const fs::path& root) {
  return enqueue(vesh_id, true, from_id, body, root);
}

Result<std::vector<PendingMessage>> peek_all(const AgentId& id, const fs::path& root) {
  return once(id, root, [](Spool& s) { return s.peek_all(); });
}

Result<std::vector<PendingMessage>> peek_all(std::string_view vesh_id, const fs::path& root) {
  return veshery::with_agent(vesh_id, [&](const AgentId& id) { return peek_all(id, root); });
}

Result<void> mark_delivered(const AgentId& id, std::span<const std::int64_t> ids,
                            const fs::path& root) {
  if (ids.empty()) return {};
  return once(id, root, [ids](Spool& s) { return s.mark_delivered(ids); });
}

Result<void> mark_delivered(std::string_view vesh_id, std::span<const std::int64_t> ids,
                            const fs::path& root) {
  if (ids.empty()) return {};
  return veshery::with_agent(vesh_id, [&](const AgentId& id) { return mark_delivered(id, ids, root); });
}

Result<std::size_t> pending_count(const AgentId& id, const fs::path& root) {
  return once(id, root, [](Spool& s) { return s.pending_count(); });
}

Result<std::size_t> pending_count_non_deferred(const AgentId& id, const fs::path& root) {
  return once(id, root, [](Spool& s) { return s.pending_count_non_deferred(); });
}

Result<std::size_t> pending_count(std::string_view vesh_id, const fs::path& root) {
  return veshery::with_agent(vesh_id, [&](const AgentId& id) { return pending_count(id, root); });
}

Result<std::size_t> pending_count_non_deferred(std::string_view vesh_id, const fs::path& root) {
  return veshery::with_agent(vesh_id, [&](const AgentId& id) { return pending_count_non_deferred(id, root); });
}

Result<std::vector<std::string>> drain_all(const AgentId& id, const fs::path& root) {
  return once(id, root, [](Spool& s) { return s.drain_all(); });
}

Result<std::optional<std::string>> drain_one(const AgentId& id, const fs::path& root) {
  return once(id, root, [](Spool& s) { return s.drain_one(); });
}

Result<std::vector<std::string>> drain_non_deferred(const AgentId& id, const fs::path& root) {
  return once(id, root, [](Spool& s) { return s.drain_non_deferred(); });
}

Result<std::vector<std::string>> drain_all(std::string_view vesh_id, const fs::path& root) {
  return veshery::with_agent(vesh_id, [&](const AgentId& id) { return drain_all(id, root); });
}

Result<std::optional<std::string>> drain_one(std::string_view vesh_id, const fs::path& root) {
  return veshery::with_agent(vesh_id, [&](const AgentId& id) { return drain_one(id, root); });
}

Result<std::vector<std::string>> drain_non_deferred(std::string_view vesh_id,
                                                    const fs::path& root) {
  return veshery::with_agent(vesh_id, [&](const AgentId& id) { return drain_non_deferred(id, root); });
}

Result<std::vector<Message>> drain_messages(const AgentId& id, Selection which, const fs::path& root) {
  if (which.limit == 0) return std::vector<Message>();
  return once(id, root, [which](Spool& s) { return s.drain_messages(which); });
}

Result<std::vector<Message>> drain_messages(std::string_view vesh_id, Selection which,
                                            const fs::path& root) {
  return veshery::with_agent(vesh_id, [&](const AgentId& id) { return drain_messages(id, which, root); });
}

Result<std::size_t> prune_delivered(const AgentId& id, std::chrono::seconds older_than,
                                    const fs::path& root) {
  VESH_TRY(ops::check_age(older_than, ops::kPruneAge));
  return once(id, root, [older_than](Spool& s) { return s.prune_delivered(older_than); });
}

Result<std::size_t> prune_delivered(std::string_view vesh_id, std::chrono::seconds older_than,
                                    const fs::path& root) {
  return veshery::with_agent(vesh_id, [&](const AgentId& id) { return prune_delivered(id, older_than, root); });
}

Result<void> compact(const AgentId& id, const fs::path& root) {
  return once(id, root, [](Spool& s) { return s.compact(); });
}

Result<void> compact(std::string_view vesh_id, const fs::path& root) {
  return veshery::with_agent(vesh_id, [&](const AgentId& id) { return compact(id, root); });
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
