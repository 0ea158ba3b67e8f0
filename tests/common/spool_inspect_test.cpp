// Looking into spools (common::spool_inspect) across a table of spool
// shapes: none at all, a directory without a database, the library's own
// spool with rows in every state, the tables of both earlier schemas, a
// dropped index, a journal mode a peer switched, an empty file and a damaged
// one. For each: whether list_spools lists it, what counts, pending_messages
// and check give (or the error they refuse it with), and that none of them
// changed a file.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "vesh/common/error.h"
#include "vesh/common/spool.h"
#include "vesh/common/spool_inspect.h"
#include "vesh/common/sqlite.h"
#include "vesh/platform/platform.h"
#include "support/lines.h"
#include "support/spool_files.h"
#include "tally/tally.h"

#define TALLY_PREFIX "common_spool_inspect_test::"
#define TALLY_SOURCE "tests\\common\\spool_inspect_test"

namespace {

namespace fs = std::filesystem;
namespace inspect = vesh::common::spool_inspect;
namespace spool = vesh::common::spool;
using vesh::common::ErrorKind;
using vesh::common::Result;
using test_support::spool_files::db_path;
using test_support::spool_files::kAgent;
using test_support::spool_files::kEarlierTable;
using test_support::spool_files::Raw;

// Rows of every state, by (created_at, ttl, delivered, deferred): pending,
// pending deferred, delivered, expired, delivered and expired, and pending
// within a time to live. Their ids are 1 to 6.
constexpr const char* kRowsOfEveryState =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) VALUES "
    "('a', 'pending', strftime('%s','now'), 0, 0, 0), "
    "('b', 'deferred', strftime('%s','now'), 0, 0, 1), "
    "('c', 'delivered', strftime('%s','now'), 0, 1, 0), "
    "('d', 'expired', 1000, 10, 0, 0), "
    "('e', 'delivered, expired', 1000, 10, 1, 0), "
    "('f', 'within its time', strftime('%s','now'), 3600, 0, 0)";

// The library's own spool, then `sql` on its connection (which keeps the
// log when it closes, as the library's do).
void library_spool(const fs::path& root, std::vector<std::string> sql) {
  vesh::common::sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root));
  for (const std::string& s : sql) REQUIRE_OK_MSG(conn.exec(s), ("setting up: " + s).c_str());
}

// A database of SQLite's defaults (rollback journal) holding `sql`.
void plain_database(const fs::path& root, std::vector<std::string> sql) {
  REQUIRE_OK(vesh::platform::create_directories(root / std::string(kAgent)));
  Raw raw(db_path(root), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  for (const std::string& s : sql) ASSERT_MSG(raw.exec(s), "setting up: ", s);
}

struct Shape {
  const char* name;
  void (*setup)(const fs::path& root);
  bool listed;
  // The refusal of counts, pending_messages and check alike, if any
  // (ErrorKind, and SQLite's code for kDatabase).
  std::optional<std::pair<ErrorKind, int>> refused;
  inspect::Counts counts;
  std::vector<std::string> pending;  // "ID" or "ID deferred"
  int schema_version;
  std::vector<std::string> missing_indexes;
  std::string journal_mode;
  bool has_log;
};

const Shape kShapes[] = {
    {"no spool", [](const fs::path&) {}, false, std::pair{ErrorKind::kNotFound, 0}, {}, {}, 0, {}, "", false},
    {"a spool directory without its database",
     [](const fs::path& root) {
       REQUIRE_OK(vesh::platform::create_directories(root / std::string(kAgent)));
     },
     false, std::pair{ErrorKind::kNotFound, 0}, {}, {}, 0, {}, "", false},
    {"the library's spool, rows in every state",
     [](const fs::path& root) { library_spool(root, {kRowsOfEveryState}); }, true, std::nullopt,
     {3, 1, 2, 1}, {"1", "2 deferred", "6"}, 3, {}, "wal", true},
    {"the library's spool, empty",
     [](const fs::path& root) { library_spool(root, {}); }, true, std::nullopt, {0, 0, 0, 0}, {}, 3,
     {}, "wal", true},
    {"the earliest table (no delivered, no deferred)",
     [](const fs::path& root) {
       plain_database(root, {kEarlierTable,
                             "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'old', "
                             "strftime('%s','now'))",
                             "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES "
                             "('b', 'expired', 1000, 10)"});
     },
     true, std::nullopt, {1, 0, 0, 1}, {"1"}, 1, {"messages_pending", "messages_expiring"},
     "delete", false},
    {"the table with delivered but no deferred",
     [](const fs::path& root) {
       plain_database(root, {kEarlierTable,
                             "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
                             "INSERT INTO messages (from_id, body, created_at, delivered) VALUES "
                             "('a', 'pending', strftime('%s','now'), 0), ('b', 'done', 1, 1)"});
     },
     true, std::nullopt, {1, 0, 1, 0}, {"1"}, 2, {"messages_pending", "messages_expiring"},
     "delete", false},
    {"the library's spool with an index dropped",
     [](const fs::path& root) {
       library_spool(root, {"DROP INDEX messages_expiring", kRowsOfEveryState});
     },
     true, std::nullopt, {3, 1, 2, 1}, {"1", "2 deferred", "6"}, 3, {"messages_expiring"},
     "wal", true},
    {"the library's spool switched out of WAL by a peer",
     [](const fs::path& root) {
       library_spool(root, {kRowsOfEveryState, "PRAGMA journal_mode = DELETE"});
     },
     true, std::nullopt, {3, 1, 2, 1}, {"1", "2 deferred", "6"}, 3, {}, "delete", false},
    {"a damaged database file",
     [](const fs::path& root) {
       REQUIRE_OK(vesh::platform::create_directories(root / std::string(kAgent)));
       REQUIRE_OK(vesh::platform::write_file(db_path(root), std::string(4096, 'x') + "no database"));
     },
     true, std::pair{ErrorKind::kDatabase, SQLITE_NOTADB}, {}, {}, 0, {}, "", false},
};

TALLY_CHECK(each_spool_shape_reads_as_it_stands_and_nothing_changes) {
  for (const Shape& shape : kShapes) {
    vesh::platform::TempDir scratch = SCRATCH_DIR();
    const fs::path root = scratch.path();
    shape.setup(root);
    const std::map<std::string, std::string> before = test_support::files_below(root);

    std::vector<inspect::AgentId> listed = REQUIRE_OK(inspect::list_spools(root));
    ASSERT_EQ_MSG(listed.size(), shape.listed ? 1u : 0u, shape.name, ": listed");
    if (shape.listed) ASSERT_EQ_MSG(listed[0].text(), std::string(kAgent), shape.name);

    Result<inspect::Counts> counts = inspect::counts(kAgent, root);
    Result<std::vector<inspect::Message>> pending = inspect::pending_messages(kAgent, root);
    Result<inspect::Health> health = inspect::check(kAgent, root);
    if (shape.refused) {
      for (const vesh::common::Error* e : {counts ? nullptr : &counts.error(),
                                           pending ? nullptr : &pending.error(),
                                           health ? nullptr : &health.error()}) {
        ASSERT_MSG(e != nullptr, shape.name, ": every call must refuse it");
        ASSERT_EQ_MSG(e->kind, shape.refused->first, shape.name, ": ", e->message);
        if (e->kind == ErrorKind::kDatabase) ASSERT_EQ_MSG(e->code, shape.refused->second, shape.name);
      }
    } else {
      const inspect::Counts c = REQUIRE_OK_MSG(std::move(counts), shape.name);
      ASSERT_EQ_MSG(c.pending, shape.counts.pending, shape.name, ": pending");
      ASSERT_EQ_MSG(c.deferred, shape.counts.deferred, shape.name, ": deferred");
      ASSERT_EQ_MSG(c.delivered, shape.counts.delivered, shape.name, ": delivered");
      ASSERT_EQ_MSG(c.expired, shape.counts.expired, shape.name, ": expired");
      std::vector<std::string> got;
      for (const inspect::Message& m : REQUIRE_OK_MSG(std::move(pending), shape.name))
        got.push_back(std::to_string(m.id) + (m.deferred ? " deferred" : ""));
      ASSERT_EQ_MSG(got, shape.pending, shape.name, ": the pending messages");
      const inspect::Health h = REQUIRE_OK_MSG(std::move(health), shape.name);
      ASSERT_MSG(h.intact(), shape.name, ": intact");
      ASSERT_EQ_MSG(h.schema_version, shape.schema_version, shape.name, ": schema");
      ASSERT_EQ_MSG(h.missing_indexes, shape.missing_indexes, shape.name, ": missing indexes");
      ASSERT_EQ_MSG(h.journal_mode, shape.journal_mode, shape.name, ": journal mode");
      ASSERT_EQ_MSG(h.log_bytes.has_value(), shape.has_log, shape.name, ": the log");
      ASSERT_MSG(h.database_bytes > 0, shape.name, ": the database's size");
    }
    ASSERT_MSG(test_support::files_below(root) == before, shape.name, ": looking must change no file");
  }
}

// Only entries named by an agent identifier that are directories holding a
// database are spools; they come in byte order. A missing root has none.
TALLY_CHECK(list_spools_names_the_agents_with_a_database_in_byte_order) {
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  const fs::path root = scratch.path() / "root";
  ASSERT_MSG(REQUIRE_OK(inspect::list_spools(root)).empty(), "a missing root has no spools");
  // No two names that differ in case alone: Windows takes them for one.
  for (std::string_view agent : {"beta", "Zed", "alpha", "no.agent"}) {
    REQUIRE_OK(vesh::platform::create_directories(root / std::string(agent)));
    REQUIRE_OK(vesh::platform::write_file(root / std::string(agent) / "spool.db", ""));
  }
  REQUIRE_OK(vesh::platform::create_directories(root / "empty"));
  REQUIRE_OK(vesh::platform::write_file(root / "file", ""));
  std::vector<std::string> names;
  for (const inspect::AgentId& id : REQUIRE_OK(inspect::list_spools(root))) names.push_back(id.text());
  ASSERT_EQ(names, (std::vector<std::string>{"Zed", "alpha", "beta"}));
}

// A text that is no agent identifier is refused by every call as the
// library refuses it everywhere, and no path is formed from it.
TALLY_CHECK(an_invalid_identifier_is_refused_by_every_call) {
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  for (std::string_view id : {"", "../escape", "a/b", "a.b"}) {
    const vesh::common::Error expected = vesh::common::Error::invalid_id(id);
    for (const vesh::common::Error& e :
         {inspect::counts(id, scratch.path()).error(), inspect::pending_messages(id, scratch.path()).error(),
          inspect::check(id, scratch.path()).error()}) {
      ASSERT_EQ_MSG(e.kind, expected.kind, tally::quote(id));
      ASSERT_EQ_MSG(e.cause, expected.cause, tally::quote(id));
      ASSERT_EQ_MSG(e.message, expected.message, tally::quote(id));
    }
  }
}

}  // namespace

int main() {
  static constexpr tally::TestEntry kEntries[] = {
      TALLY_ENTRY(an_invalid_identifier_is_refused_by_every_call),
      TALLY_ENTRY(each_spool_shape_reads_as_it_stands_and_nothing_changes),
      TALLY_ENTRY(list_spools_names_the_agents_with_a_database_in_byte_order),
  };
  return tally::main_with(kEntries);
}
