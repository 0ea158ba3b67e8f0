// Internal to the library: what the spool's sources share beside the handle
// (vesh/common/spool_handle.h), in which every operation is implemented
// once. The functions of vesh/common/spool.h are thin forms over a Spool that
// lives for one call; the wait looks with the count below on a connection of
// its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "vesh/common/error.h"
#include "vesh/common/spool.h"
#include "vesh/common/spool_handle.h"
#include "vesh/common/sqlite.h"
#include "vesh/common/veshery.h"

namespace vesh::common::spool::ops {

// After a commit that leaves the log this long (pages), the committing
// connection copies it into the database and truncates it (a handle's starts
// it again instead), without waiting for readers; the log's bound in the
// README rests on it. Short, because a connection that opens while no other
// is open reads the whole log to rebuild its index; long enough that the
// checkpoint's own syncs are rare: at 100 pages (about 33 enqueues) they add
// some 0.1 syncs to each enqueue.
inline constexpr int kCheckpointFrames = 100;

// kInvalidArgument for a message whose drained text would claim a sender it
// does not have: a sender holding a line feed or a carriage return, or no
// sender and a body that begins with REPLY_TO_PREFIX.
Result<void> check_message(std::string_view from_id, std::string_view body);

// kInvalidArgument, "`what` may not be negative", for a negative age.
Result<void> check_age(std::chrono::seconds age, std::string_view what);
inline constexpr std::string_view kPruneAge = "The age of the rows to prune";

// The count of `sql` (the schema's pending counts), bound to now, on `conn`.
Result<std::size_t> count(sqlite::Connection& conn, std::string_view sql);

// open_spool; with `complete`, an open whose set-up left the table short of
// its migrated columns or indexes fails (with the last refusal the set-up
// let pass), where open_spool goes on and leaves them to the next open: a
// handle keeps its connection, and with it what its open left.
Result<sqlite::Connection> open_connection(const veshery::AgentId& id, const fs::path& root,
                                           bool complete);

// A Spool for one call: its drains prune nothing and its connection
// truncates the log, as every connection of the per-call functions does.
Result<Spool> open_for_one_call(const veshery::AgentId& id, const fs::path& root);

// The enqueue of spool_message and spool_message_deferred: the messages
// checked, the home tree resolved (it may throw), then a Spool opened for
// the call, the insert and the marker; so that nothing is created before
// what can refuse the call has had its say.
Result<void> enqueue_once(const veshery::AgentId& id, std::span<const Outgoing> batch,
                          const fs::path& root);

}  // namespace vesh::common::spool::ops
