#include "common/sqlite.h"

#include <mutex>

#include <sqlite3.h>

#include <utility>

#include "platform/platform.h"

namespace common::sqlite {
namespace {

// The error SQLite reports for `code` on `db`; the generic text for the code
// when there is no connection to ask.
Error error_of(sqlite3* db, int code) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Error::database(code, text != nullptr ? text : "unknown error");
}

}  // namespace

// ---- Statement -----------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return platform::unexpected(error_of(db_, rc));
  return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
  // A null pointer would bind SQL NULL; an empty view may carry one.
  const char* data = text.data() != nullptr ? text.data() : "";
  int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return platform::unexpected(error_of(db_, rc));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return platform::unexpected(error_of(db_, rc));
}

Result<void> Statement::run() {
  for (;;) {
    Result<bool> row = step();
    if (!row) return platform::unexpected(std::move(row).error());
    if (!*row) break;
  }
  sqlite3_reset(stmt_);
  return {};
}

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::column_text(int col) const {
  const unsigned char* text = sqlite3_column_text(stmt_, col);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

// ---- Connection ----------------------------------------------------------

namespace {

// SQLite counts every allocation under one process-wide mutex unless told
// not to; with connections on many threads that mutex is where they queue.
// Nothing here reads the counters. A process that initialised SQLite before
// us keeps its own setting (sqlite3_config then refuses, harmlessly).
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)sqlite3_initialize();
  });
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& file, int busy_timeout_ms) {
  configure_sqlite_once();
  sqlite3* db = nullptr;
  std::string name = platform::path_to_utf8(file);
  // A connection is only ever used by the thread that opened it, so it needs
  // no mutex of its own.
  int rc = sqlite3_open_v2(name.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  Connection conn(db);  // closes the handle on every path below
  if (rc != SQLITE_OK) return platform::unexpected(error_of(db, rc));
  rc = sqlite3_busy_timeout(db, busy_timeout_ms);
  if (rc != SQLITE_OK) return platform::unexpected(error_of(db, rc));
  return conn;
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// close_v2 rather than close: should a statement still be alive, the handle
// is released when that statement is finalised instead of leaking.
Connection::~Connection() { sqlite3_close_v2(db_); }

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return platform::unexpected(error_of(db_, rc));
  }
  return Statement(db_, stmt);
}

Result<void> Connection::exec(std::string_view sql) {
  Result<Statement> stmt = prepare(sql);
  if (!stmt) return platform::unexpected(std::move(stmt).error());
  return stmt->run();
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

}  // namespace common::sqlite
