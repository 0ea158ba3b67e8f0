// The message spool: one small SQLite database per agent through which other
// agents leave it messages. Senders enqueue into the recipient's spool; the
// recipient lists, marks, counts and drains its pending messages.
//
// The functions here keep nothing in memory between calls: every operation
// opens its own connection with open_spool and closes it before it returns,
// on success and on failure alike. A program that makes many calls keeps a
// spool open instead with the handle of vesh/common/spool_handle.h (Spool),
// over which each function here is a thin form: one Spool for one call. Several connections, from this process or from others,
// may use one spool at once; SQLite's write-ahead log and a busy timeout of
// 5000 ms let them wait for each other.
//
// On disk between operations: "spool.db", its write-ahead log "spool.db-wal"
// and the log's index "spool.db-shm". Connections close without copying the
// log into the database; a commit that leaves the log 100 pages long or
// longer copies it into the database and truncates it, waiting for no
// reader. Every commit syncs the log (synchronous FULL), so a message is on
// disk when its enqueue returns.
//
// Every operation takes the agent identifier first and the directory holding
// the agents' spools last (the spool of agent A under root R is the directory
// R/A, see veshery::SpoolRoot). Each comes in two forms: one that takes the
// identifier as text and checks it (an invalid one is refused with
// Error::invalid_id, kInvalidArgument, and nothing is
// created, so no identifier can place a database outside the root), and one
// that takes a veshery::AgentId, checked when it was made. Failures are
// common::Error values: kDatabase with SQLite's result code and message, or
// kIo wrapping the I/O error of creating the spool directory. A clock before
// 1970 throws common::FatalError.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/common/error.h"
#include "vesh/common/sqlite.h"
#include "vesh/common/veshery.h"
#include "vesh/platform/platform.h"

namespace vesh::common::spool {

namespace fs = std::filesystem;
using veshery::AgentId;

// How long a connection waits for another's lock before it gives up.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// One pending message as peek_all lists it.
struct PendingMessage {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;  // seconds since 1970

  friend bool operator==(const PendingMessage&, const PendingMessage&) = default;
};

std::string debug_repr(const PendingMessage& m);

// One message as drain_messages hands it out: the row's values, not a text.
// New callers take these rather than the drains' texts, whose reply line a
// peer that writes rows itself could still forge (see the drains below).
struct Message {
  std::int64_t id = 0;
  std::string from_id;  // empty: no sender
  std::string body;
  std::int64_t created_at = 0;  // seconds since 1970
  bool deferred = false;

  friend bool operator==(const Message&, const Message&) = default;
};

std::string debug_repr(const Message& m);

// One message of a batch (Spool::send_batch): its sender, body and deferral.
// The views must stay valid for the call.
struct Outgoing {
  std::string_view from_id;
  std::string_view body;
  bool deferred = false;
};

// Which pending messages drain_messages takes, oldest first: deferred ones
// too, or only those not deferred; and at most `limit` of them.
struct Selection {
  bool non_deferred = false;
  std::size_t limit = static_cast<std::size_t>(-1);
};

// The prefix of a drained text that names its sender.
inline constexpr std::string_view REPLY_TO_PREFIX = "__REPLY_TO__:";

// An open connection to the spool "spool.db" in `root` joined with
// `vesh_id` (always a file name, whatever the characters of `root`), in
// journal mode WAL with the busy timeout, its table created and migrated.
// Every step waits for other connections up to the busy timeout, counted
// from the start of the call, so that many processes can create or migrate
// one spool at once. Creates the spool directory (with its parents) when
// nothing is at that path.
Result<sqlite::Connection> open_spool(std::string_view vesh_id, const fs::path& root);
Result<sqlite::Connection> open_spool(const AgentId& id, const fs::path& root);

// The wall clock in whole seconds since 1970-01-01 00:00:00 UTC; throws
// FatalError("System clock before UNIX epoch") when it reads earlier.
std::int64_t now_epoch_secs();
// The same conversion for a given instant, throwing the same way.
std::int64_t epoch_secs_or_throw(platform::WallTime t);

// Enqueue a message from `from_id` (normal or deferred), then write the
// empty has-messages marker in the recipient's agent directory of the home
// tree. Refused with kInvalidArgument, storing nothing: a sender holding a
// line feed or carriage return, and a message without a sender whose body
// begins with REPLY_TO_PREFIX, since either would drain to a text that
// claims a sender it does not have. The empty sender is allowed. The home tree is
// resolved before the insert: when that fails, its FatalError is thrown and
// nothing is stored. A marker that cannot be written is ignored; a failed
// insert writes none. A success is durable; an error has stored nothing (a
// commit whose log sync failed is settled by a second one on the same
// connection), but for a disk that fails every call from then on, where
// the commit frame may be found whole in the log afterwards.
Result<void> spool_message(std::string_view vesh_id, std::string_view from_id,
                           std::string_view body, const fs::path& root);
Result<void> spool_message_deferred(std::string_view vesh_id, std::string_view from_id,
                                    std::string_view body, const fs::path& root);
Result<void> spool_message(const AgentId& id, std::string_view from_id, std::string_view body,
                           const fs::path& root);
Result<void> spool_message_deferred(const AgentId& id, std::string_view from_id,
                                    std::string_view body, const fs::path& root);

// Purges expired rows, then lists every pending message (deferred ones
// too) in ascending id order, changing nothing else. No partial list.
Result<std::vector<PendingMessage>> peek_all(std::string_view vesh_id, const fs::path& root);
Result<std::vector<PendingMessage>> peek_all(const AgentId& id, const fs::path& root);

// Marks the given ids delivered, all in one write transaction: all of them
// or, after any failure, none (a failed commit settled as an enqueue's is). Unknown or already delivered ids are no
// error. An empty list returns at once and touches nothing on disk.
Result<void> mark_delivered(std::string_view vesh_id, std::span<const std::int64_t> ids,
                            const fs::path& root);
Result<void> mark_delivered(const AgentId& id, std::span<const std::int64_t> ids,
                            const fs::path& root);

// Pending, unexpired messages: all of them, or only those not deferred.
// Expired rows are left out but not deleted.
Result<std::size_t> pending_count(std::string_view vesh_id, const fs::path& root);
Result<std::size_t> pending_count_non_deferred(std::string_view vesh_id, const fs::path& root);
Result<std::size_t> pending_count(const AgentId& id, const fs::path& root);
Result<std::size_t> pending_count_non_deferred(const AgentId& id, const fs::path& root);

// The drains purge expired rows, then, in one write transaction, read the
// pending rows and mark them delivered, and give their texts: the body, or
// "__REPLY_TO__:" + sender + "\n" + body when the sender is not empty. Two
// drains never hand out the same row; after any failure nothing is marked.
// The library refuses to store a message whose text would forge the reply
// line, but a peer writing rows itself is not held to that: drain_messages
// gives the sender apart from the body.
//
// drain_all: every pending message, deferred ones too, ascending by id.
Result<std::vector<std::string>> drain_all(std::string_view vesh_id, const fs::path& root);
// drain_one: the oldest pending message, or nothing when none is pending.
Result<std::optional<std::string>> drain_one(std::string_view vesh_id, const fs::path& root);
// drain_non_deferred: every pending message that is not deferred.
Result<std::vector<std::string>> drain_non_deferred(std::string_view vesh_id,
                                                    const fs::path& root);
Result<std::vector<std::string>> drain_all(const AgentId& id, const fs::path& root);
Result<std::optional<std::string>> drain_one(const AgentId& id, const fs::path& root);
Result<std::vector<std::string>> drain_non_deferred(const AgentId& id, const fs::path& root);

// The same drain, giving Message values: the pending messages `which`
// selects, oldest first. A limit of 0 returns at once and touches nothing.
Result<std::vector<Message>> drain_messages(std::string_view vesh_id, Selection which,
                                            const fs::path& root);
Result<std::vector<Message>> drain_messages(const AgentId& id, Selection which,
                                            const fs::path& root);

// ---- Bounded growth ---------------------------------------------------------

// Delivered rows stay in the table until they are pruned (or expire): these
// functions never delete a pending row.
//
// prune_delivered deletes the delivered rows dated `older_than` or more
// before now (created_at <= now - older_than, whole seconds; 0 takes every
// delivered row), oldest first in the order they were sent and up to the
// first row dated later (a row a peer dated out of order waits for the rows
// before it), a thousand to a write transaction so that other connections
// write in between; gives how many it deleted (after a failure, those of the
// transactions before it stay deleted). Row ids keep rising after it. The
// file keeps its size: the freed pages are reused by the next messages. A
// negative age is refused with kInvalidArgument.
Result<std::size_t> prune_delivered(std::string_view vesh_id, std::chrono::seconds older_than,
                                    const fs::path& root);
Result<std::size_t> prune_delivered(const AgentId& id, std::chrono::seconds older_than,
                                    const fs::path& root);

// Gives the freed pages back to the file system: rebuilds the database
// without them (VACUUM), then copies the log into it and truncates both. It
// holds the spool's write lock for as long as it runs (in proportion to what
// remains: on this project's machine some 15 ms per megabyte on tmpfs, 35
// to 90 on its disk): other writers wait, up to their busy timeout, and
// readers go on. The log grows to the database's size meanwhile; a reader still
// holding an older snapshot keeps the files from shrinking until a later
// commit truncates them. Only on request: a pruned spool reuses its pages.
Result<void> compact(std::string_view vesh_id, const fs::path& root);
Result<void> compact(const AgentId& id, const fs::path& root);

// ---- Waiting for a message ------------------------------------------------

// How a wait ended: a message is pending, or the time limit ran out first.
enum class WaitOutcome { kPending, kTimedOut };

std::string debug_repr(WaitOutcome outcome);

// How often a wait looks again where the system gives no change
// notification for the spool directory (or arming it fails).
inline constexpr int WAIT_POLL_INTERVAL_MS = 100;

// Blocks until the spool of `vesh_id` under `root` holds a pending message
// (by the rule of pending_count, or of pending_count_non_deferred), or until
// `timeout` has passed (zero: one look). kPending is given only when a look
// counted one; kTimedOut when the limit ran out with none counted.
//
// The wait sleeps on the directory's change notification (inotify on Linux,
// ReadDirectoryChangesW on Windows), not on a timer: it arms the watch
// first, then looks, then sleeps, so a message committed at any moment after
// the call began wakes it. Each wake is followed by a look, and only a look
// decides. The writes of the database and its log wake it, and on Linux so
// does the close of a connection that wrote, the sign that a commit has
// ended; the log's index, which readers write too, does not. After a wake
// by a write that shows no message yet (a commit still under way, or a peer
// that keeps its connection open), it looks again 5, 25, 125 and 625 ms
// later unless another change comes first. Where notification fails (on
// Linux also when the limit of inotify instances is reached) it looks every
// WAIT_POLL_INTERVAL_MS.
//
// A look opens "spool.db" read-only (sqlite::Connection::open_read_only):
// it creates, sets up and migrates nothing, and writes nothing but the log's
// index where that exists. A spool that is missing, half removed or not set
// up yet counts as none pending, and so does a look that fails while the
// spool's files come or go (a removal or a creation under way): the wait
// goes on watching. The nearest existing parent of a missing spool
// directory is watched until it appears, and a spool directory deleted and
// created again is watched anew. A table of an earlier schema is read as
// the next open brings it up to date (its rows pending and not deferred).
// Keeps nothing after it returns (its watch is closed first; see
// PendingWait for what that costs); starts no thread. Errors: an invalid
// identifier (kInvalidArgument, as open_spool); kIo "Failed to watch spool
// directory" (cause not_a_directory) where the spool directory, the root or
// a directory above it is something else than a directory, so that no
// spool can come to be there; and the database errors of a look at a spool
// that stands still but cannot be read (a damaged database, a lock held
// past the busy timeout).
Result<WaitOutcome> wait_for_pending(std::string_view vesh_id,
                                     std::chrono::milliseconds timeout, const fs::path& root);
Result<WaitOutcome> wait_for_pending_non_deferred(std::string_view vesh_id,
                                                  std::chrono::milliseconds timeout,
                                                  const fs::path& root);
Result<WaitOutcome> wait_for_pending(const AgentId& id, std::chrono::milliseconds timeout,
                                     const fs::path& root);
Result<WaitOutcome> wait_for_pending_non_deferred(const AgentId& id,
                                                  std::chrono::milliseconds timeout,
                                                  const fs::path& root);

// The same wait for a consumer that waits again and again: the object keeps
// the watch from one wait to the next and closes it when it goes. Closing a
// directory watch makes the system wait out a grace period of its own (on
// Linux some 10 to 20 ms on a loaded machine), which wait_for_pending pays
// before it returns; a PendingWait pays it once, when it is destroyed. It
// holds no connection and nothing of the spool: every wait looks afresh.
// One object belongs to one thread at a time.
class PendingWait {
 public:
  // The kept wait of the agent `vesh_id`, checked here: an invalid
  // identifier is refused with Error::invalid_id (kInvalidArgument), and no
  // object is made.
  static Result<PendingWait> open(std::string_view vesh_id, const fs::path& root,
                                  bool non_deferred = false);
  PendingWait(const AgentId& id, const fs::path& root, bool non_deferred = false);
  // As open, but an invalid identifier makes an object all of whose waits
  // give Error::invalid_id. Kept for the callers written before open.
  PendingWait(std::string_view vesh_id, const fs::path& root, bool non_deferred = false);
  PendingWait(PendingWait&&) noexcept;
  PendingWait& operator=(PendingWait&&) noexcept;
  ~PendingWait();

  // As wait_for_pending (or wait_for_pending_non_deferred). A PendingWait
  // that was moved from is only to be assigned or destroyed.
  Result<WaitOutcome> wait(std::chrono::milliseconds timeout);

  struct Watch;

 private:
  Result<AgentId> id_;
  fs::path root_;
  bool non_deferred_ = false;
  std::unique_ptr<Watch> watch_;
};

}  // namespace vesh::common::spool
