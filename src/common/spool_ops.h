// The spool's operations over one open connection, internal to the library.
// The functions of vesh/common/spool.h open a connection (open_spool), run
// one of these and close it; each leaves the connection open and usable
// (a failed one may leave its transaction open, which closing the
// connection rolls back). Nothing here opens, closes or resolves a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/common/error.h"
#include "vesh/common/spool.h"
#include "vesh/common/sqlite.h"

namespace vesh::common::spool::ops {

// kInvalidArgument for a sender holding a line feed or a
// carriage return, which could forge the reply line of a drained text.
Result<void> check_sender(std::string_view from_id);

// Stores one row by `insert` (a normal or deferred insert of the schema),
// settling a failed commit as settle_failed_commit does.
Result<void> insert(sqlite::Connection& conn, std::string_view insert, std::string_view from_id,
                    std::string_view body);

// Purges expired rows, then lists the pending ones (peek_all).
Result<std::vector<PendingMessage>> peek(sqlite::Connection& conn);

// Marks `ids` delivered in one write transaction, all or none.
Result<void> mark(sqlite::Connection& conn, std::span<const std::int64_t> ids);

// The count of `sql` (the schema's pending counts), bound to now.
Result<std::size_t> count(sqlite::Connection& conn, std::string_view sql);

// A row a drain hands out: its id and its text.
struct Taken {
  std::int64_t id;
  std::string text;
};
// The drains' core: purge, then read the rows of `select` and mark them
// inside one write transaction.
Result<std::vector<Taken>> take(sqlite::Connection& conn, std::string_view select);

}  // namespace vesh::common::spool::ops
