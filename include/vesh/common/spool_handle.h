// An open spool, for a program that makes many calls on one spool: the
// operations of vesh/common/spool.h on one connection that stays open, with
// their statements prepared once, and batches that pay one commit for many
// messages.
//
// What a Spool holds: the agent and root it was opened for, its options, one
// SQLite connection to the spool (in the settings open_spool gives it), the
// statements it has run so far, prepared, and the identity of the spool's
// three files (database, log, index) as it opened them. No rows: every call
// reads the database, so it sees what other connections, of this process or
// of others, committed before the call; nothing it returns is cached.
//
// Each operation has the meaning and the guarantees of the function of
// spool.h by the same name (spool_message is send, spool_message_deferred
// send_deferred): durable on success, nothing stored or marked after a
// failure, two drains never hand out one row (also between a Spool and the
// functions or other Spools, in this process or others), the busy timeout
// counted from the start of each call. A failed call leaves the handle
// usable, in this state: no transaction open (one the call had opened is
// rolled back), a failed commit settled by a second one as the functions of
// spool.h settle it; where even the rollback fails, the connection is closed
// (which rolls back) and the next call opens a new one.
//
// Files replaced underneath: before each call the handle compares the
// identity of the files at their paths (platform::file_identity) with those
// it opened, so that it never writes to, or reads from, a database or log
// that is no longer the spool at its path (SQLite itself would go on in the
// unlinked files and report success). When one changed it reopens the
// spool, creating it as open_spool does (after `rm -rf` of the spool
// directory, a new spool); before it lets go of the old connection it copies
// that connection's log into its database and truncates the log, which keeps
// a log left beside a database renamed over the old one from being read as
// the new one's, and moves what the handle committed into a log removed
// underneath it into the database. When that copy cannot be made (another
// connection still reads the old log) the call fails with kDatabase, code
// SQLITE_BUSY, having done nothing, and the next call tries again. A file
// replaced while a call runs is not seen by that call. On Windows an open
// spool's files cannot be removed or replaced at all.
//
// Threads: one Spool is used by one thread at a time; several Spools, on one
// spool or on many, may be used by as many threads at once. Movable; the
// connection closes when the Spool goes (without copying the log, as every
// connection of the library). A Spool that was moved from is only to be
// assigned or destroyed.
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
#include "vesh/common/spool.h"
#include "vesh/common/veshery.h"

namespace vesh::common::spool {

// How long a handle's drains keep delivered rows by default (see
// SpoolOptions::retention).
inline constexpr std::chrono::seconds DEFAULT_RETENTION = std::chrono::hours(24 * 7);

struct SpoolOptions {
  // After a drain has marked its rows, in the same transaction, the handle
  // prunes the delivered rows dated `retention` or more before now, as
  // prune_delivered does (a thousand at most per drain, so that a backlog
  // goes a part at a time), so that a spool under steady traffic stays as
  // large as the traffic of one retention (see the guide's figures). A
  // message that waited longer than the retention goes with the drain that
  // hands it out: the spool keeps no time of delivery. std::nullopt keeps
  // every delivered row, as the functions of spool.h do, whose drains never
  // delete. A negative retention is refused by Spool::open.
  std::optional<std::chrono::seconds> retention = DEFAULT_RETENTION;
};

class Spool {
 public:
  // Opens the spool of `vesh_id` under `root` as open_spool does (creating
  // it when missing) and gives the handle; open_spool's errors, and
  // kInvalidArgument for a negative retention.
  static Result<Spool> open(std::string_view vesh_id, const fs::path& root,
                            SpoolOptions options = {});
  static Result<Spool> open(const AgentId& id, const fs::path& root, SpoolOptions options = {});

  Spool(Spool&&) noexcept;
  Spool& operator=(Spool&&) noexcept;
  ~Spool();

  const AgentId& id() const;
  const fs::path& root() const;

  // spool_message and spool_message_deferred: the same refusals, the same
  // marker, the home tree resolved before the insert (its FatalError thrown
  // before anything is stored).
  Result<void> send(std::string_view from_id, std::string_view body);
  Result<void> send_deferred(std::string_view from_id, std::string_view body);
  // Every message of `batch` in one write transaction with one commit (one
  // disk sync for the lot): all of them or, after any failure, none. One
  // refused message refuses the whole batch, before anything is written. The
  // marker is written once, after the commit. An empty batch returns at once.
  Result<void> send_batch(std::span<const Outgoing> batch);

  Result<std::vector<PendingMessage>> peek_all();
  Result<void> mark_delivered(std::span<const std::int64_t> ids);
  Result<std::size_t> pending_count();
  Result<std::size_t> pending_count_non_deferred();

  // The drains of spool.h. After marking, each prunes past the retention (see
  // SpoolOptions) in the same transaction.
  Result<std::vector<std::string>> drain_all();
  Result<std::optional<std::string>> drain_one();
  Result<std::vector<std::string>> drain_non_deferred();
  // What `which` selects, as Message values; with a number, at most that
  // many of every pending message (deferred ones too).
  Result<std::vector<Message>> drain_messages(Selection which = {});
  Result<std::vector<Message>> drain_messages(std::size_t limit);

  // prune_delivered and compact of spool.h.
  Result<std::size_t> prune_delivered(std::chrono::seconds older_than);
  Result<void> compact();

  struct State;

 private:
  explicit Spool(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vesh::common::spool
