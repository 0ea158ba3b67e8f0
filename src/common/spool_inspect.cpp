#include "vesh/common/spool_inspect.h"

#include <algorithm>
#include <utility>

#include "vesh/common/id_validate.h"
#include "vesh/common/spool.h"
#include "vesh/common/sqlite.h"
#include "vesh/platform/platform.h"
#include "common/spool_schema.h"

namespace vesh::common::spool_inspect {
namespace {

using platform::unexpected;

#define INSPECT_TRY(expr)                                                   \
  do {                                                                      \
    auto&& inspect_try_ = (expr);                                           \
    if (!inspect_try_) return unexpected(std::move(inspect_try_).error());  \
  } while (0)

Result<sqlite::Connection> open(std::string_view vesh_id, const fs::path& root) {
  if (!id_validate::validate_id(vesh_id)) return unexpected(Error::invalid_id(vesh_id));
  fs::path db = database_path(vesh_id, root);
  if (!platform::exists(db)) {
    return unexpected(Error::not_found("no spool database at " + platform::path_to_utf8(db)));
  }
  return sqlite::Connection::open_read_only(db, spool::BUSY_TIMEOUT_MS);
}

// The single integer of the single row of `sql`, bound to `now` when it
// takes a parameter.
Result<std::int64_t> one_int(sqlite::Connection& conn, std::string_view sql,
                             std::optional<std::int64_t> now = std::nullopt) {
  Result<sqlite::Statement> stmt = conn.prepare(sql);
  INSPECT_TRY(stmt);
  if (now) INSPECT_TRY(stmt->bind(1, *now));
  Result<bool> row = stmt->step();
  INSPECT_TRY(row);
  return *row ? stmt->column_int64(0) : 0;
}

Result<std::vector<std::string>> column_texts(sqlite::Connection& conn, std::string_view sql,
                                              int col) {
  Result<sqlite::Statement> stmt = conn.prepare(sql);
  INSPECT_TRY(stmt);
  std::vector<std::string> out;
  for (;;) {
    Result<bool> row = stmt->step();
    INSPECT_TRY(row);
    if (!*row) return out;
    out.push_back(stmt->column_text(col));
  }
}

// The names of the table's columns; none when there is no table.
Result<std::vector<std::string>> columns_of(sqlite::Connection& conn) {
  return column_texts(conn, "SELECT name FROM pragma_table_info('messages')", 0);
}

// `sql` with "{delivered}" and "{deferred}" standing for those columns, or
// for 0 in a table of an earlier schema that lacks them (its rows read as
// pending and not deferred, as the library's next open makes them).
Result<std::string> for_schema(sqlite::Connection& conn, std::string sql) {
  Result<std::vector<std::string>> cols = columns_of(conn);
  INSPECT_TRY(cols);
  for (std::string_view col : {"delivered", "deferred"}) {
    const bool has = std::find(cols->begin(), cols->end(), col) != cols->end();
    std::string slot = "{";
    slot += col;
    slot += '}';
    for (std::size_t at; (at = sql.find(slot)) != std::string::npos;) {
      sql.replace(at, slot.size(), has ? std::string(col) : std::string("0"));
    }
  }
  return sql;
}

}  // namespace

fs::path database_path(std::string_view vesh_id, const fs::path& root) {
  return root / platform::path_from_utf8(vesh_id) / "spool.db";
}

Result<std::vector<std::string>> list_spools(const fs::path& root) {
  if (!platform::exists(root)) return std::vector<std::string>{};
  platform::IoResult<std::vector<std::string>> names = platform::list_directory(root);
  if (!names) return unexpected(Error::io("Failed to list the spool root", names.error()));
  std::vector<std::string> out;
  for (std::string& name : *names) {
    if (!id_validate::validate_id(name)) continue;
    fs::path dir = root / platform::path_from_utf8(name);
    if (platform::is_directory(dir) && platform::exists(dir / "spool.db")) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<Counts> counts(std::string_view vesh_id, const fs::path& root) {
  Result<sqlite::Connection> conn = open(vesh_id, root);
  INSPECT_TRY(conn);
  const std::int64_t now = spool::now_epoch_secs();
  Counts c;
  auto counted = [&](std::string sql, bool with_now) -> Result<std::int64_t> {
    Result<std::string> adapted = for_schema(*conn, std::move(sql));
    INSPECT_TRY(adapted);
    return one_int(*conn, *adapted, with_now ? std::optional<std::int64_t>(now) : std::nullopt);
  };
  Result<std::int64_t> pending =
      counted("SELECT COUNT(*) FROM messages WHERE {delivered} = 0 AND "
              "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)",
              true);
  INSPECT_TRY(pending);
  Result<std::int64_t> deferred = counted(
      "SELECT COUNT(*) FROM messages WHERE {delivered} = 0 AND {deferred} = 1 AND "
      "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)",
      true);
  INSPECT_TRY(deferred);
  Result<std::int64_t> delivered = counted("SELECT COUNT(*) FROM messages WHERE {delivered} = 1", false);
  INSPECT_TRY(delivered);
  Result<std::int64_t> expired = counted(
      "SELECT COUNT(*) FROM messages WHERE {delivered} = 0 AND ttl_seconds > 0 AND "
      "created_at + ttl_seconds < ?1",
      true);
  INSPECT_TRY(expired);
  c.pending = static_cast<std::size_t>(*pending);
  c.deferred = static_cast<std::size_t>(*deferred);
  c.delivered = static_cast<std::size_t>(*delivered);
  c.expired = static_cast<std::size_t>(*expired);
  return c;
}

Result<std::vector<Message>> pending_messages(std::string_view vesh_id, const fs::path& root) {
  Result<sqlite::Connection> conn = open(vesh_id, root);
  INSPECT_TRY(conn);
  Result<std::string> sql = for_schema(
      *conn,
      "SELECT id, from_id, body, created_at, {deferred} FROM messages WHERE {delivered} = 0 AND "
      "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id ASC");
  INSPECT_TRY(sql);
  Result<sqlite::Statement> stmt = conn->prepare(*sql);
  INSPECT_TRY(stmt);
  INSPECT_TRY(stmt->bind(1, spool::now_epoch_secs()));
  std::vector<Message> out;
  for (;;) {
    Result<bool> row = stmt->step();
    INSPECT_TRY(row);
    if (!*row) return out;
    out.push_back({stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2),
                   stmt->column_int64(3), stmt->column_int64(4) != 0});
  }
}

Result<Health> check(std::string_view vesh_id, const fs::path& root) {
  Result<sqlite::Connection> conn = open(vesh_id, root);
  INSPECT_TRY(conn);
  Health h;
  Result<std::vector<std::string>> integrity = column_texts(*conn, "PRAGMA integrity_check", 0);
  INSPECT_TRY(integrity);
  h.integrity = std::move(*integrity);
  Result<std::vector<std::string>> columns = columns_of(*conn);
  INSPECT_TRY(columns);
  auto has = [&](std::string_view name) {
    return std::find(columns->begin(), columns->end(), name) != columns->end();
  };
  if (!columns->empty()) h.schema_version = has("delivered") ? (has("deferred") ? 3 : 2) : 1;
  Result<std::vector<std::string>> indexes =
      column_texts(*conn, "SELECT name FROM pragma_index_list('messages')", 0);
  INSPECT_TRY(indexes);
  for (std::string_view want : {"messages_pending", "messages_expiring"}) {
    if (std::find(indexes->begin(), indexes->end(), want) == indexes->end())
      h.missing_indexes.emplace_back(want);
  }
  Result<std::vector<std::string>> mode = column_texts(*conn, "PRAGMA journal_mode", 0);
  INSPECT_TRY(mode);
  h.journal_mode = mode->empty() ? std::string() : mode->front();
  fs::path db = database_path(vesh_id, root);
  fs::path log = db;
  log += "-wal";
  if (platform::exists(log)) {
    platform::IoResult<std::uint64_t> size = platform::file_size(log);
    if (size) h.log_bytes = *size;
  }
  platform::IoResult<std::uint64_t> size = platform::file_size(db);
  if (size) h.database_bytes = *size;
  return h;
}

}  // namespace vesh::common::spool_inspect
