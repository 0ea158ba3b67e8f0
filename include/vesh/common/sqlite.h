// A thin layer over SQLite's C API: a connection and a prepared statement
// that close themselves on every path, and SQLite's refusals as
// common::Error values of kind kDatabase with SQLite's result code and
// message.
//
// Keeps no state beyond the handles it owns, except one process-wide note per
// write-ahead log: the log header whose directory entry this process last made
// durable (see Connection::open). A Connection and its Statements belong to
// one thread. Closing a connection with a transaction still open rolls that
// transaction back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vesh/common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vesh::common::sqlite {

// True for SQLite's busy refusal, in any of its extended forms.
bool is_busy(const Error& e);

// One prepared statement. Finalised when destroyed; must not outlive the
// Connection that prepared it.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds positional parameter `index` (1-based). An empty text binds the
  // empty text, never NULL.
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::string_view text);

  // Advances to the next row: true when a row is there, false when the
  // statement has run to its end.
  Result<bool> step();
  // Runs the statement to its end, discarding any rows, and resets it so
  // that it can be bound and run again.
  Result<void> run();
  // Ends the statement's current run (and the read it holds open) so that it
  // can be bound and run again; its bindings stay.
  void reset();

  // Columns of the current row, by position (0-based). NULL reads as 0 or "".
  std::int64_t column_int64(int col) const;
  std::string column_text(int col) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One database connection, closed when destroyed.
class Connection {
 public:
  // Opens `file` for reading and writing, creating it when absent. The busy
  // timeout is in force from the moment the connection exists, so even the
  // first statement waits for locks. `file` is always a file name, never read
  // as a URI, whatever its characters. The SQLite error when opening fails.
  //
  // Files go through the library's VFS: the process's default VFS when the
  // first connection opens, except that a write-ahead log that already exists
  // is opened without creation, so SQLite does not sync its directory again,
  // unless this process has not yet made that log's directory entry durable
  // (whoever created it may never have synced it): then the first sync on
  // this connection syncs the directory too.
  static Result<Connection> open(const std::filesystem::path& file, int busy_timeout_ms);
  // Opens the existing database `file` for reading only, through the same
  // VFS, and creates, deletes or truncates nothing, whatever state the files
  // are in (SQLite's own readers make a missing log and index, and delete
  // the log beside an empty database): the write-ahead log is opened for
  // reading only (so that closing the connection is no close after writing
  // in the eyes of a directory watch), a database in WAL mode without a log
  // is read as it stands (its journal mode reads "wal"), a log without its
  // index is read with an index built in memory, and an index that exists is
  // opened without creation, even if it goes meanwhile. Nothing is written
  // but an index that exists, which SQLite's readers keep. Never
  // checkpoints on close. SQLite's error when `file` is missing or cannot be
  // opened or read.
  static Result<Connection> open_read_only(const std::filesystem::path& file,
                                           int busy_timeout_ms);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepares the first statement of `sql`.
  Result<Statement> prepare(std::string_view sql);
  // Prepares `sql` and runs it to its end, discarding any rows.
  Result<void> exec(std::string_view sql);
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Whether a transaction is open (BEGIN without its COMMIT or ROLLBACK yet).
  bool in_transaction() const;
  // Copies the whole write-ahead log into the database and truncates it,
  // waiting for readers up to the busy timeout: true when it did, false when
  // a reader or writer of the log kept it from finishing.
  Result<bool> checkpoint_truncate();

  // Leaves the write-ahead log as it is when the connection closes, instead
  // of checkpointing it (and deleting it when this is the last connection).
  Result<void> keep_log_on_close();
  // After a commit that leaves the log holding `frames` pages or more, copies
  // them into the database and truncates the log, waiting for nobody (the
  // connection's busy timeout, `busy_timeout_ms`, is off meanwhile): what a
  // reader or writer still holds is copied and truncated by a later commit.
  // Replaces SQLite's own checkpoint after commits. With `truncate` false the
  // log is copied and then started again from its beginning by the next
  // commit, which writes over it: for a connection that stays open, whose
  // index of the log stays alive to say the log was copied. The file then
  // keeps its size, so that a commit's sync has no file size to make durable
  // (on ext4 one write of the file system's journal less per commit).
  Result<void> checkpoint_log_at(int frames, int busy_timeout_ms, bool truncate = true);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace vesh::common::sqlite
