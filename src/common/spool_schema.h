// The spool's SQL, internal to the library: the table, its migrations and
// indexes, and every statement the operations run. The benchmark includes it
// too, so that its floors run exactly the library's statements.
#pragma once

#include <iterator>
#include <string_view>

namespace vesh::common::spool::schema {

inline constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// Bring a table of the earlier schema up to date. On a current table SQLite
// refuses both (the column exists).
inline constexpr std::string_view kMigrations[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
};

// Delivered rows are never deleted, so without these the purge and every
// pending SELECT would scan the whole history. Each index holds only the
// rows its statements look for, so a drain costs what is pending.
inline constexpr std::string_view kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages (id) WHERE delivered = 0",
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages (created_at + ttl_seconds) "
    "WHERE ttl_seconds > 0",
};

// What the set-up above leaves behind, for the read that tells whether it
// would change anything (see open_spool): the journal mode in force, and the
// names in column 1 of the rows of the two pragmas, compared as SQLite
// compares names (ASCII case folded). Neither pragma opens a transaction.
inline constexpr std::string_view kJournalMode = "PRAGMA journal_mode";
inline constexpr std::string_view kColumns = "PRAGMA main.table_info('messages')";
inline constexpr std::string_view kIndexList = "PRAGMA main.index_list('messages')";
inline constexpr std::string_view kMigratedColumns[] = {"delivered", "deferred"};
inline constexpr std::string_view kIndexNames[] = {"messages_pending", "messages_expiring"};

static_assert(std::size(kMigrations) == std::size(kMigratedColumns) &&
              std::size(kIndexes) == std::size(kIndexNames));
static_assert(kMigrations[0].find(" delivered ") != std::string_view::npos &&
              kMigrations[1].find(" deferred ") != std::string_view::npos);
static_assert(kIndexes[0].find(" messages_pending ") != std::string_view::npos &&
              kIndexes[1].find(" messages_expiring ") != std::string_view::npos);

inline constexpr std::string_view kInsertNormal =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
inline constexpr std::string_view kInsertDeferred =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 1)";
inline constexpr std::string_view kPurge =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
inline constexpr std::string_view kPeek =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
inline constexpr std::string_view kMark = "UPDATE messages SET delivered = 1 WHERE id = ?1";
// The mark of a drain's second attempt (see take): a row that another drain
// marked in between is that drain's.
inline constexpr std::string_view kMarkPending =
    "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0";
inline constexpr std::string_view kCount =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
inline constexpr std::string_view kCountNonDeferred =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
inline constexpr std::string_view kDrainAll =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
inline constexpr std::string_view kDrainOne =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1";
inline constexpr std::string_view kDrainNonDeferred =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";

}  // namespace vesh::common::spool::schema
