// Internal to the library: what the spool's sources share beside the handle
// (vesh/common/spool_handle.h), in which every operation is implemented
// once. The functions of vesh/common/spool.h are thin forms over a Spool that
// lives for one call; the wait looks with the count below on a connection of
// its own.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "vesh/common/error.h"
#include "vesh/common/spool.h"
#include "vesh/common/sqlite.h"
#include "vesh/common/veshery.h"

namespace vesh::common::spool::ops {

// kInvalidArgument for a message whose drained text would claim a sender it
// does not have: a sender holding a line feed or a carriage return, or no
// sender and a body that begins with REPLY_TO_PREFIX.
Result<void> check_message(std::string_view from_id, std::string_view body);

// The count of `sql` (the schema's pending counts), bound to now, on `conn`.
Result<std::size_t> count(sqlite::Connection& conn, std::string_view sql);

// The enqueue of spool_message and spool_message_deferred: the messages
// checked, the home tree resolved (it may throw), then a Spool opened for
// the call, the insert and the marker; so that nothing is created before
// what can refuse the call has had its say.
Result<void> enqueue_once(const veshery::AgentId& id, std::span<const Outgoing> batch,
                          const fs::path& root);

}  // namespace vesh::common::spool::ops
