#include "vesh/common/spool_inspect.h"

#include <algorithm>
#include <utility>

#include "vesh/common/spool.h"
#include "vesh/common/sqlite.h"
#include "vesh/platform/platform.h"
#include "common/agent_forms.h"
#include "common/result_try.h"
#include "common/spool_ops.h"
#include "common/spool_read.h"
#include "common/spool_schema.h"

namespace vesh::common::spool_inspect {
namespace {

using platform::unexpected;
namespace schema = spool::schema;

Result<sqlite::Connection> open(const AgentId& id, const fs::path& root) {
  fs::path db = veshery::SpoolRoot(root).database(id);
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
  VESH_TRY(stmt);
  if (now) VESH_TRY(stmt->bind(1, *now));
  Result<bool> row = stmt->step();
  VESH_TRY(row);
  return *row ? stmt->column_int64(0) : 0;
}

Result<std::vector<std::string>> column_texts(sqlite::Connection& conn, std::string_view sql,
                                              int col) {
  Result<sqlite::Statement> stmt = conn.prepare(sql);
  VESH_TRY(stmt);
  std::vector<std::string> out;
  for (;;) {
    Result<bool> row = stmt->step();
    VESH_TRY(row);
    if (!*row) return out;
    out.push_back(stmt->column_text(col));
  }
}

// The names of the table's columns; none when there is no table.
Result<std::vector<std::string>> columns_of(sqlite::Connection& conn) {
  return column_texts(conn, "SELECT name FROM pragma_table_info('messages')", 0);
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// `sql` with every use of the column `col` as a whole word replaced by 0.
std::string without_column(std::string_view sql, std::string_view col) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = 0; (at = sql.find(col, at)) != std::string_view::npos; at += col.size()) {
    const bool starts = at == 0 || !word_char(sql[at - 1]);
    const bool ends = at + col.size() == sql.size() || !word_char(sql[at + col.size()]);
    if (!starts || !ends) continue;
    out += sql.substr(from, at - from);
    out += '0';
    from = at + col.size();
  }
  out += sql.substr(from);
  return out;
}

// `sql` with each migrated column that `cols` lacks read as 0.
std::string with_columns(std::string sql, const std::vector<std::string>& cols) {
  for (std::string_view col : schema::kMigratedColumns) {
    if (std::find(cols.begin(), cols.end(), col) == cols.end()) sql = without_column(sql, col);
  }
  return sql;
}

// The library's statement `sql` as it reads a table of an earlier schema:
// a migrated column it lacks reads as 0 (its rows pending and not deferred,
// as the library's next open makes them).
Result<std::string> for_schema(sqlite::Connection& conn, std::string sql) {
  Result<std::vector<std::string>> cols = columns_of(conn);
  VESH_TRY(cols);
  return with_columns(std::move(sql), *cols);
}

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

}  // namespace

// The statement as it stands first: the spool's usual shape needs nothing
// more, and a look must cost little. When it fails, the table as it is now
// decides: one made since the first try (by a writer setting the spool up)
// is counted again.
Result<std::size_t> count_as_it_stands(sqlite::Connection& conn, std::string_view sql) {
  Result<std::size_t> n = spool::ops::count(conn, sql);
  if (n) return n;
  Result<std::vector<std::string>> cols = columns_of(conn);
  if (!cols) return n;
  if (cols->empty()) return std::size_t{0};  // no table yet
  return spool::ops::count(conn, with_columns(std::string(sql), *cols));
}

Result<std::vector<AgentId>> list_spools(const fs::path& root) {
  if (!platform::exists(root)) return std::vector<AgentId>{};
  platform::IoResult<std::vector<std::string>> names = platform::list_directory(root);
  if (!names) return unexpected(Error::io("Failed to list the spool root", names.error()));
  const veshery::SpoolRoot spools(root);
  std::vector<AgentId> out;
  for (const std::string& name : *names) {
    Result<AgentId> id = AgentId::make(name);
    if (!id) continue;
    if (platform::is_directory(spools.dir(*id)) && platform::exists(spools.database(*id)))
      out.push_back(std::move(*id));
  }
  std::sort(out.begin(), out.end(),
            [](const AgentId& a, const AgentId& b) { return a.text() < b.text(); });
  return out;
}

Result<Counts> counts(const AgentId& id, const fs::path& root) {
  Result<sqlite::Connection> conn = open(id, root);
  VESH_TRY(conn);
  Result<std::vector<std::string>> cols = columns_of(*conn);
  VESH_TRY(cols);
  if (cols->empty()) return Counts{};  // no table yet
  const std::int64_t now = spool::now_epoch_secs();
  auto counted = [&](std::string sql, bool with_now) -> Result<std::size_t> {
    Result<std::string> adapted = for_schema(*conn, std::move(sql));
    VESH_TRY(adapted);
    Result<std::int64_t> n =
        one_int(*conn, *adapted, with_now ? std::optional<std::int64_t>(now) : std::nullopt);
    VESH_TRY(n);
    return static_cast<std::size_t>(*n);
  };
  Counts c;
  Result<std::size_t> pending = counted(std::string(schema::kCount), true);
  VESH_TRY(pending);
  Result<std::size_t> deferred =
      counted(joined({schema::kCountWhere, "deferred = 1 AND ", schema::kPending}), true);
  VESH_TRY(deferred);
  Result<std::size_t> delivered = counted(joined({schema::kCountWhere, "delivered = 1"}), false);
  VESH_TRY(delivered);
  Result<std::size_t> expired =
      counted(joined({schema::kCountWhere, schema::kNotDelivered, schema::kExpired}), true);
  VESH_TRY(expired);
  c.pending = *pending;
  c.deferred = *deferred;
  c.delivered = *delivered;
  c.expired = *expired;
  return c;
}

Result<std::vector<Message>> pending_messages(const AgentId& id, const fs::path& root) {
  Result<sqlite::Connection> conn = open(id, root);
  VESH_TRY(conn);
  Result<std::vector<std::string>> cols = columns_of(*conn);
  VESH_TRY(cols);
  if (cols->empty()) return std::vector<Message>{};  // no table yet
  Result<std::string> sql = for_schema(
      *conn, joined({"SELECT id, from_id, body, created_at, deferred FROM messages WHERE ",
                     schema::kPending, " ORDER BY id ASC"}));
  VESH_TRY(sql);
  Result<sqlite::Statement> stmt = conn->prepare(*sql);
  VESH_TRY(stmt);
  VESH_TRY(stmt->bind(1, spool::now_epoch_secs()));
  std::vector<Message> out;
  for (;;) {
    Result<bool> row = stmt->step();
    VESH_TRY(row);
    if (!*row) return out;
    out.push_back({stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2),
                   stmt->column_int64(3), stmt->column_int64(4) != 0});
  }
}

namespace {

// The schema's version from the table's columns (see Health).
int schema_version_of(const std::vector<std::string>& columns) {
  auto has = [&](std::string_view name) {
    return std::find(columns.begin(), columns.end(), name) != columns.end();
  };
  if (columns.empty()) return 0;
  return has(schema::kMigratedColumns[0]) ? (has(schema::kMigratedColumns[1]) ? 3 : 2) : 1;
}

// The sizes of the database file and of its log, where they can be read.
void read_sizes(const fs::path& db, Health& h) {
  const fs::path log = veshery::SpoolRoot::log_of(db);
  if (platform::exists(log)) {
    platform::IoResult<std::uint64_t> size = platform::file_size(log);
    if (size) h.log_bytes = *size;
  }
  platform::IoResult<std::uint64_t> size = platform::file_size(db);
  if (size) h.database_bytes = *size;
}

}  // namespace

Result<Health> check(const AgentId& id, const fs::path& root) {
  Result<sqlite::Connection> conn = open(id, root);
  VESH_TRY(conn);
  Health h;
  Result<std::vector<std::string>> integrity = column_texts(*conn, "PRAGMA integrity_check", 0);
  VESH_TRY(integrity);
  h.integrity = std::move(*integrity);
  Result<std::vector<std::string>> columns = columns_of(*conn);
  VESH_TRY(columns);
  h.schema_version = schema_version_of(*columns);
  Result<std::vector<std::string>> indexes =
      column_texts(*conn, "SELECT name FROM pragma_index_list('messages')", 0);
  VESH_TRY(indexes);
  for (std::string_view want : schema::kIndexNames) {
    if (std::find(indexes->begin(), indexes->end(), want) == indexes->end())
      h.missing_indexes.emplace_back(want);
  }
  Result<std::vector<std::string>> mode = column_texts(*conn, schema::kJournalMode, 0);
  VESH_TRY(mode);
  h.journal_mode = mode->empty() ? std::string() : mode->front();
  read_sizes(veshery::SpoolRoot(root).database(id), h);
  return h;
}

Result<Counts> counts(std::string_view vesh_id, const fs::path& root) {
  return veshery::with_agent(vesh_id, [&](const AgentId& id) { return counts(id, root); });
}

Result<std::vector<Message>> pending_messages(std::string_view vesh_id, const fs::path& root) {
  return veshery::with_agent(vesh_id, [&](const AgentId& id) { return pending_messages(id, root); });
}

Result<Health> check(std::string_view vesh_id, const fs::path& root) {
  return veshery::with_agent(vesh_id, [&](const AgentId& id) { return check(id, root); });
}

}  // namespace vesh::common::spool_inspect
