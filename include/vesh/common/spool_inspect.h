// Looking into spools without changing them, for people and their tools:
// which agents have a spool under a root, how many of its messages are
// pending, deferred and delivered, the pending ones themselves, and the
// database's health. Every call opens the database read-only
// (sqlite::Connection::open_read_only) and closes it before it returns:
// nothing is created (no log, no index, whatever state the files are in),
// set up, migrated, purged or marked. A spool that does not exist is
// kNotFound; a database without the table yet (one being set up, or an
// empty file) holds no messages. Keeps nothing between calls.
//
// Errors: the identifier refused with Error::invalid_id; kNotFound for a
// missing spool; kIo for a root that cannot be listed; kDatabase with
// SQLite's code for a database that cannot be opened or read (a damaged
// one: "file is not a database", code 26).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/common/error.h"
#include "vesh/common/veshery.h"

namespace vesh::common::spool_inspect {

namespace fs = std::filesystem;
using veshery::AgentId;

// Each call below but list_spools takes the agent as text, checked and
// refused as described above, or as an AgentId, checked when it was made.

// The agents under `root` that have a spool: the entries of `root` named by
// a valid agent identifier that are directories holding "spool.db", in
// byte order. A missing root has none.
Result<std::vector<AgentId>> list_spools(const fs::path& root);

// A table of an earlier schema, without the delivered or deferred column,
// is read as the library's next open would leave it: its rows pending and
// not deferred.
//
// A spool's rows by state. `pending` counts by the rule of
// spool::pending_count (deferred ones too), `deferred` the deferred among
// those; `delivered` the rows marked delivered, expired or not; `expired`
// the pending rows past their time to live, which the next purge deletes.
struct Counts {
  std::size_t pending = 0;
  std::size_t deferred = 0;
  std::size_t delivered = 0;
  std::size_t expired = 0;
};
Result<Counts> counts(std::string_view vesh_id, const fs::path& root);
Result<Counts> counts(const AgentId& id, const fs::path& root);

// One pending, unexpired message, in ascending id order.
struct Message {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;  // seconds since 1970
  bool deferred = false;
};
Result<std::vector<Message>> pending_messages(std::string_view vesh_id, const fs::path& root);
Result<std::vector<Message>> pending_messages(const AgentId& id, const fs::path& root);

// What a check of the database finds. `integrity` is SQLite's integrity
// check, {"ok"} when it found nothing wrong. The spool records no schema
// version; `schema_version` is read from the table's shape: 0 no table,
// 1 the earliest table (no delivered or deferred column), 2 with
// delivered, 3 with both (current). `journal_mode` is the mode in force
// ("wal" for the library's spools; another means a peer switched it).
struct Health {
  std::vector<std::string> integrity;
  int schema_version = 0;
  std::vector<std::string> missing_indexes;
  std::string journal_mode;
  std::optional<std::uint64_t> log_bytes;  // nothing when there is no log
  std::uint64_t database_bytes = 0;

  bool intact() const { return integrity.size() == 1 && integrity.front() == "ok"; }
};
inline constexpr int CURRENT_SCHEMA_VERSION = 3;
Result<Health> check(std::string_view vesh_id, const fs::path& root);
Result<Health> check(const AgentId& id, const fs::path& root);

}  // namespace vesh::common::spool_inspect
