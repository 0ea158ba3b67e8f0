// The spool's SQL, internal to the library: the table, its migrations and
// indexes, and every statement the operations run. The benchmark includes it
// too, so that its floors run exactly the library's statements.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <utility>
#include <string_view>

namespace vesh::common::spool::schema {

// The texts of `Parts`, one after the other (and a NUL after them), made
// when compiled: so that a piece shared by several statements (the pending
// rule, an index's name) is written once.
template <const std::string_view&... Parts>
struct Joined {
  static constexpr auto buffer = [] {
    std::array<char, (Parts.size() + ... + 0) + 1> out{};
    std::size_t at = 0;
    for (std::string_view part : {Parts...}) {
      for (char c : part) out[at++] = c;
    }
    return out;
  }();
  static constexpr std::string_view value{buffer.data(), buffer.size() - 1};
};
template <const std::string_view&... Parts>
inline constexpr std::string_view join = Joined<Parts...>::value;

// The decimal digits of `N` (not negative), made when compiled.
template <int N>
struct Decimal {
  static constexpr auto buffer = [] {
    std::array<char, 12> out{};
    int n = N, len = 0;
    do {
      out[len++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n > 0);
    for (int i = 0; i < len / 2; ++i) std::swap(out[i], out[len - 1 - i]);
    return std::pair{out, len};
  }();
  static constexpr std::string_view value{buffer.first.data(),
                                          static_cast<std::size_t>(buffer.second)};
};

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

// Delivered rows stay until a prune or their expiry, so without these the
// purge and every pending SELECT would scan the whole history. Each index holds only the
// rows its statements look for, so a drain costs what is pending.
inline constexpr std::string_view kPendingIndex = "messages_pending";
inline constexpr std::string_view kExpiringIndex = "messages_expiring";
inline constexpr std::string_view kCreateIndex = "CREATE INDEX IF NOT EXISTS ";
inline constexpr std::string_view kPendingIndexOn = " ON messages (id) WHERE delivered = 0";
inline constexpr std::string_view kExpiringIndexOn =
    " ON messages (created_at + ttl_seconds) WHERE ttl_seconds > 0";
inline constexpr std::string_view kIndexes[] = {
    join<kCreateIndex, kPendingIndex, kPendingIndexOn>,
    join<kCreateIndex, kExpiringIndex, kExpiringIndexOn>,
};

// What the set-up above leaves behind, for the read that tells whether it
// would change anything (see open_spool): the journal mode in force, and the
// names in column 1 of the rows of the two pragmas, compared as SQLite
// compares names (ASCII case folded). Neither pragma opens a transaction.
inline constexpr std::string_view kJournalMode = "PRAGMA journal_mode";
inline constexpr std::string_view kColumns = "PRAGMA main.table_info('messages')";
inline constexpr std::string_view kIndexList = "PRAGMA main.index_list('messages')";
inline constexpr std::string_view kMigratedColumns[] = {"delivered", "deferred"};
inline constexpr std::string_view kIndexNames[] = {kPendingIndex, kExpiringIndex};

static_assert(std::size(kMigrations) == std::size(kMigratedColumns) &&
              std::size(kIndexes) == std::size(kIndexNames));
static_assert(kMigrations[0].find(" delivered ") != std::string_view::npos &&
              kMigrations[1].find(" deferred ") != std::string_view::npos);

inline constexpr std::string_view kInsertNormal =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
inline constexpr std::string_view kInsertDeferred =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 1)";
// A row past its time to live (?1: now, in seconds since 1970), and the
// pending rule: not delivered, and not past its time to live. The counts, the
// wait and the inspection count by it; the purge deletes the expired rows.
inline constexpr std::string_view kExpired = "ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
inline constexpr std::string_view kNotDelivered = "delivered = 0 AND ";
inline constexpr std::string_view kUnexpired = "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
inline constexpr std::string_view kPending = join<kNotDelivered, kUnexpired>;

inline constexpr std::string_view kDeleteWhere = "DELETE FROM messages WHERE ";
inline constexpr std::string_view kPurge = join<kDeleteWhere, kExpired>;
inline constexpr std::string_view kPeek =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
inline constexpr std::string_view kMark = "UPDATE messages SET delivered = 1 WHERE id = ?1";
// The mark of a drain's second attempt (see take): a row that another drain
// marked in between is that drain's.
inline constexpr std::string_view kMarkPending =
    "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0";
inline constexpr std::string_view kCountWhere = "SELECT COUNT(*) FROM messages WHERE ";
inline constexpr std::string_view kNotDeferredAnd = "deferred = 0 AND ";
inline constexpr std::string_view kCount = join<kCountWhere, kPending>;
inline constexpr std::string_view kCountNonDeferred =
    join<kCountWhere, kNotDelivered, kNotDeferredAnd, kUnexpired>;
// What a drain takes, oldest first, at most ?1 rows (-1: all of them): every
// pending row, or those not deferred. drain_messages reads every column a
// Message has, the text drains the three of their texts (id, from_id, body);
// drain_one is a limit of 1.
inline constexpr std::string_view kTakeTexts = "SELECT id, from_id, body";
inline constexpr std::string_view kTakeMessages = "SELECT id, from_id, body, created_at, deferred";
inline constexpr std::string_view kPendingRows = " FROM messages WHERE delivered = 0 ";
inline constexpr std::string_view kOldestFirst = "ORDER BY id ASC LIMIT ?1";
inline constexpr std::string_view kAndNotDeferred = "AND deferred = 0 ";
inline constexpr std::string_view kDrainAll = join<kTakeTexts, kPendingRows, kOldestFirst>;
inline constexpr std::string_view kDrainNonDeferred =
    join<kTakeTexts, kPendingRows, kAndNotDeferred, kOldestFirst>;
inline constexpr std::string_view kDrainMessages = join<kTakeMessages, kPendingRows, kOldestFirst>;
inline constexpr std::string_view kDrainMessagesNonDeferred =
    join<kTakeMessages, kPendingRows, kAndNotDeferred, kOldestFirst>;

// The prune: delivered rows dated ?1 (seconds since 1970) or earlier, oldest
// first in the order they were sent, up to the first row dated later, and
// at most ?2 of them. The rows before that one are the prefix of the table
// in id order, which the table's own b-tree walks from its start, so a prune
// costs the rows it deletes (and the pending ones among them) rather than
// the whole history, and needs no index of its own: one would cost every
// mark a write more. A row that a peer dated out of order waits until the
// rows before it go. The bound keeps each transaction short, so that a
// backlog is pruned a part at a time while other connections write between.
inline constexpr std::string_view kPrune =
    "DELETE FROM messages WHERE delivered = 1 AND id < min("
    "coalesce((SELECT id FROM messages WHERE created_at > ?1 ORDER BY id ASC LIMIT 1), "
    "(SELECT max(id) FROM messages) + 1), "
    "coalesce((SELECT id FROM messages WHERE delivered = 1 ORDER BY id ASC LIMIT 1 OFFSET ?2), "
    "(SELECT max(id) FROM messages) + 1))";
// The most rows one prune's transaction deletes.
inline constexpr int kPruneAtOnce = 1000;

// The busy timeout of every connection (spool::BUSY_TIMEOUT_MS), as the
// set-up states it.
template <int Ms>
struct BusyTimeout {
  static constexpr std::string_view kPragma = "PRAGMA busy_timeout = ";
  static constexpr std::string_view value = join<kPragma, Decimal<Ms>::value>;
};

}  // namespace vesh::common::spool::schema
