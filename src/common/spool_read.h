// Reading a spool as it stands, on a read-only connection, internal to the
// library: the wait's look counts as the inspection reads.
#pragma once

#include <cstddef>
#include <string_view>

#include "vesh/common/error.h"
#include "vesh/common/sqlite.h"

namespace vesh::common::spool_inspect {

// The count of `sql` (one of the schema's counts of pending rows, bound to
// now) on `conn`, the spool read as it stands and changed in nothing: a
// table of an earlier schema read as the library's next open leaves it (its
// rows pending and not deferred), a database without the table yet (one
// still being set up, or empty) holding none. SQLite's error otherwise.
Result<std::size_t> count_as_it_stands(sqlite::Connection& conn, std::string_view sql);

}  // namespace vesh::common::spool_inspect
