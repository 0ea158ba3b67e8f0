// The open spool (vesh/common/spool_handle.h): every operation of the spool,
// once, over a connection and its prepared statements; the per-call
// functions of spool.cpp run these on a Spool of one call.
#include "vesh/common/spool_handle.h"

#include <sqlite3.h>

#include <array>
#include <functional>
#include <limits>
#include <utility>

#include "vesh/common/quote.h"
#include "vesh/platform/platform.h"
#include "common/agent_forms.h"
#include "common/result_try.h"
#include "common/spool_ops.h"
#include "common/spool_schema.h"

namespace vesh::common::spool {
namespace {

using platform::unexpected;
using sqlite::is_busy;
using namespace schema;

// The statements a connection prepares once and runs again and again.
enum class Sql : std::size_t {
  kBegin,
  kCommit,
  kInsertNormal,
  kInsertDeferred,
  kPurge,
  kPeek,
  kMark,
  kMarkPending,
  kCount,
  kCountNonDeferred,
  kDrainAll,
  kDrainNonDeferred,
  kDrainMessages,
  kDrainMessagesNonDeferred,
  kPrune,
  kEnd
};
constexpr std::string_view kSqlText[] = {
    "BEGIN IMMEDIATE", "COMMIT", kInsertNormal, kInsertDeferred, kPurge, kPeek, kMark,
    kMarkPending,      kCount,   kCountNonDeferred, kDrainAll, kDrainNonDeferred,
    kDrainMessages,    kDrainMessagesNonDeferred,      kPrune,
};
static_assert(std::size(kSqlText) == static_cast<std::size_t>(Sql::kEnd));

// A connection and the statements prepared on it so far. The statements go
// before the connection does.
class Db {
 public:
  explicit Db(sqlite::Connection c) : conn(std::move(c)) {}
  sqlite::Connection conn;

  Result<sqlite::Statement*> stmt(Sql which) {
    std::optional<sqlite::Statement>& slot = cache_[static_cast<std::size_t>(which)];
    if (!slot) {
      Result<sqlite::Statement> prepared = conn.prepare(kSqlText[static_cast<std::size_t>(which)]);
      VESH_TRY(prepared);
      slot.emplace(std::move(*prepared));
    }
    return &*slot;
  }
  // Runs `which` to its end.
  Result<void> exec(Sql which) {
    Result<sqlite::Statement*> st = stmt(which);
    VESH_TRY(st);
    return (*st)->run();
  }

 private:
  std::array<std::optional<sqlite::Statement>, static_cast<std::size_t>(Sql::kEnd)> cache_;
};

// Ends the run of a statement whatever way the scope is left: a SELECT not
// stepped to its end would hold its read of the log open, keeping
// checkpoints from the log's end and the connection at its snapshot.
class Resetting {
 public:
  explicit Resetting(sqlite::Statement& s) : s_(s) {}
  Resetting(const Resetting&) = delete;
  Resetting& operator=(const Resetting&) = delete;
  ~Resetting() { s_.reset(); }
  sqlite::Statement* operator->() { return &s_; }

 private:
  sqlite::Statement& s_;
};

// The identity of the spool's three files at their paths; none for a file
// that is not there.
struct Identities {
  std::optional<platform::FileIdentity> db, log, index;
  friend bool operator==(const Identities&, const Identities&) = default;
};

struct Paths {
  fs::path db, log, index;
  explicit Paths(const fs::path& database)
      : db(database),
        log(veshery::SpoolRoot::log_of(database)),
        index(veshery::SpoolRoot::index_of(database)) {}
  Identities identities() const {
    auto of = [](const fs::path& p) -> std::optional<platform::FileIdentity> {
      platform::IoResult<platform::FileIdentity> id = platform::file_identity(p);
      if (!id) return std::nullopt;
      return *id;
    };
    return {of(db), of(log), of(index)};
  }
};

// Writes the empty marker, best effort.
// Never blocks on what stands at the path (a FIFO is left alone).
void touch_has_messages(const fs::path& marker) {
  (void)platform::write_regular_file(marker, "");
}

// The has-messages marker of `id`, with the home tree resolved (and its
// veshery directory created) now: resolving may throw.
fs::path resolve_marker(const AgentId& id) {
  veshery::Home home = veshery::Home::resolve();
  home.create_veshery();
  return home.veshery().has_messages(id);
}


// The date at or before which a delivered row is `age` old or older.
std::int64_t cutoff_for(std::chrono::seconds age) { return now_epoch_secs() - age.count(); }

std::string drained_text(const std::string& from_id, std::string body) {
  if (from_id.empty()) return body;
  std::string out(REPLY_TO_PREFIX);
  out += from_id;
  out += '\n';
  out += body;
  return out;
}

// A drain's row as a Message (kDrainMessages), or as its id and its drained
// text (kDrainAll): the text drains build their texts as they read.
Message message_of(sqlite::Statement& stmt) {
  return {stmt.column_int64(0), stmt.column_text(1), stmt.column_text(2), stmt.column_int64(3),
          stmt.column_int64(4) != 0};
}
struct Text {
  std::int64_t id;
  std::string text;
};
Text text_of(sqlite::Statement& stmt) {
  return {stmt.column_int64(0), drained_text(stmt.column_text(1), stmt.column_text(2))};
}

std::vector<std::string> texts_of(std::vector<Text>&& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (Text& row : rows) out.push_back(std::move(row.text));
  return out;
}

// ---- The operations on one connection ---------------------------------------

// A commit whose log sync failed leaves its frames whole in the log, yet
// absent from the shared index: SQLite rolls a commit that failed on I/O
// back and the connection stays usable. Were the call to report failure and
// the connection close, the next connection to rebuild the index from the
// log (the first to open once none is) would commit those frames: a refused
// enqueue stored, a failed mark marking, rows marked but never handed out.
// While this connection is open no other rebuilds the index, so the frames
// stay invisible; one more commit on it writes over them (a rebuild stops
// where their checksum chain breaks) and settles the outcome. `redo` repeats
// the call's writes inside the new transaction. Once only: false when that
// fails too (or the transaction is still open, so BEGIN fails); the caller's
// first error then stands.
bool settle_failed_commit(Db& db, const std::function<Result<void>()>& redo) {
  return db.exec(Sql::kBegin) && redo() && db.exec(Sql::kCommit);
}

// `write` in SQLite's automatic transaction of one statement; a failed
// commit settled. A busy refusal wrote nothing.
Result<void> autocommit(Db& db, const std::function<Result<void>()>& write) {
  Result<void> done = write();
  if (!done && (is_busy(done.error()) || !settle_failed_commit(db, write))) return done;
  return {};
}

// `writes` between BEGIN IMMEDIATE and COMMIT; a failed commit settled by
// `redo` (the writes once more). Any other failure leaves the transaction
// open for the caller's rollback.
Result<void> transaction(Db& db, const std::function<Result<void>()>& writes,
                         const std::function<Result<void>()>& redo) {
  VESH_TRY(db.exec(Sql::kBegin));
  VESH_TRY(writes());
  Result<void> committed = db.exec(Sql::kCommit);
  if (!committed && !settle_failed_commit(db, redo)) return committed;
  return {};
}

Result<void> insert_row(Db& db, const Outgoing& m) {
  Result<sqlite::Statement*> st = db.stmt(m.deferred ? Sql::kInsertDeferred : Sql::kInsertNormal);
  VESH_TRY(st);
  Resetting stmt(**st);
  VESH_TRY(stmt->bind(1, m.from_id));
  VESH_TRY(stmt->bind(2, m.body));
  VESH_TRY(stmt->bind(3, now_epoch_secs()));
  VESH_TRY(stmt->bind(4, std::int64_t{0}));
  return stmt->run();
}

// One message alone in an automatic transaction, as the per-call enqueue
// always stored it; more in one transaction.
Result<void> insert(Db& db, std::span<const Outgoing> batch) {
  auto insert_all = [&]() -> Result<void> {
    for (const Outgoing& m : batch) VESH_TRY(insert_row(db, m));
    return {};
  };
  if (batch.size() == 1) return autocommit(db, insert_all);
  return transaction(db, insert_all, insert_all);
}

// Deletes every expired row, delivered or not.
Result<void> purge_expired(Db& db) {
  Result<sqlite::Statement*> st = db.stmt(Sql::kPurge);
  VESH_TRY(st);
  Resetting stmt(**st);
  VESH_TRY(stmt->bind(1, now_epoch_secs()));
  return stmt->run();
}

Result<std::vector<PendingMessage>> peek(Db& db) {
  VESH_TRY(purge_expired(db));
  Result<sqlite::Statement*> st = db.stmt(Sql::kPeek);
  VESH_TRY(st);
  Resetting stmt(**st);
  std::vector<PendingMessage> out;
  for (;;) {
    Result<bool> row = stmt->step();
    VESH_TRY(row);
    if (!*row) return out;
    out.push_back({stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2),
                   stmt->column_int64(3)});
  }
}

// Marks `ids` delivered in one write transaction, all or none.
Result<void> mark(Db& db, std::span<const std::int64_t> ids) {
  auto mark_all = [&]() -> Result<void> {
    Result<sqlite::Statement*> st = db.stmt(Sql::kMark);
    VESH_TRY(st);
    Resetting stmt(**st);
    for (std::int64_t id : ids) {
      VESH_TRY(stmt->bind(1, id));
      VESH_TRY(stmt->run());
    }
    return {};
  };
  return transaction(db, mark_all, mark_all);
}

Result<std::size_t> count_rows(sqlite::Statement& stmt) {
  VESH_TRY(stmt.bind(1, now_epoch_secs()));
  Result<bool> row = stmt.step();
  VESH_TRY(row);
  if (!*row) return std::size_t{0};
  return static_cast<std::size_t>(stmt.column_int64(0));
}

Result<std::size_t> count(Db& db, Sql which) {
  Result<sqlite::Statement*> st = db.stmt(which);
  VESH_TRY(st);
  Resetting stmt(**st);
  return count_rows(**st);
}

// Deletes the delivered rows dated `cutoff` or earlier, kPruneAtOnce at
// most (see kPrune); how many.
Result<std::size_t> prune_rows(Db& db, std::int64_t cutoff) {
  Result<sqlite::Statement*> st = db.stmt(Sql::kPrune);
  VESH_TRY(st);
  Resetting stmt(**st);
  VESH_TRY(stmt->bind(1, cutoff));
  VESH_TRY(stmt->bind(2, std::int64_t{kPruneAtOnce}));
  VESH_TRY(stmt->run());
  return static_cast<std::size_t>(db.conn.changes());
}

// Every delivered row dated `cutoff` or earlier, kPruneAtOnce rows to a
// transaction; the count. A failure keeps what earlier transactions deleted.
Result<std::size_t> prune(Db& db, std::int64_t cutoff) {
  std::size_t total = 0;
  for (std::size_t pruned = kPruneAtOnce; pruned == static_cast<std::size_t>(kPruneAtOnce);) {
    VESH_TRY(autocommit(db, [&]() -> Result<void> {
      Result<std::size_t> n = prune_rows(db, cutoff);
      VESH_TRY(n);
      pruned = *n;
      return {};
    }));
    total += pruned;
  }
  return total;
}

// The rows of `select`, at most `limit`, as a drain hands them out.
template <class Row>
Result<std::vector<Row>> read_rows(Db& db, Sql select, std::size_t limit, Row (*make)(sqlite::Statement&)) {
  Result<sqlite::Statement*> st = db.stmt(select);
  VESH_TRY(st);
  Resetting stmt(**st);
  const std::int64_t bound = limit > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())
                                 ? -1
                                 : static_cast<std::int64_t>(limit);
  VESH_TRY(stmt->bind(1, bound));
  std::vector<Row> rows;
  for (;;) {
    Result<bool> row = stmt->step();
    VESH_TRY(row);
    if (!*row) return rows;
    rows.push_back(make(**st));
  }
}

// Marks each of `rows` with `mark` inside the open transaction and keeps
// those whose mark changed a row.
template <class Row>
Result<void> mark_rows(Db& db, Sql mark, std::vector<Row>& rows) {
  if (rows.empty()) return {};
  Result<sqlite::Statement*> st = db.stmt(mark);
  VESH_TRY(st);
  Resetting stmt(**st);
  std::vector<Row> kept;
  kept.reserve(rows.size());
  for (Row& row : rows) {
    VESH_TRY(stmt->bind(1, row.id));
    VESH_TRY(stmt->run());
    if (db.conn.changes() > 0) kept.push_back(std::move(row));
  }
  rows = std::move(kept);
  return {};
}

// The drains' core: purge, then read the rows of `select` and mark them
// (and prune at `cutoff`, when there is one) inside one write transaction.
// Taking the write lock before reading keeps two drains from reading the
// same pending row.
template <class Row>
Result<std::vector<Row>> take(Db& db, Sql select, std::size_t limit, std::optional<std::int64_t> cutoff,
                              Row (*make)(sqlite::Statement&)) {
  VESH_TRY(purge_expired(db));
  std::vector<Row> rows;
  auto prune_too = [&]() -> Result<void> {
    if (cutoff) VESH_TRY(prune_rows(db, *cutoff));
    return {};
  };
  auto read_and_mark = [&]() -> Result<void> {
    Result<std::vector<Row>> read = read_rows(db, select, limit, make);
    VESH_TRY(read);
    rows = std::move(*read);
    VESH_TRY(mark_rows(db, Sql::kMark, rows));
    return prune_too();
  };
  // Settled as any failed commit: rows marked and never handed out otherwise.
  // The second attempt marks only what is still pending: a row that another
  // drain marked in between is that drain's.
  auto mark_again = [&]() -> Result<void> {
    VESH_TRY(mark_rows(db, Sql::kMarkPending, rows));
    return prune_too();
  };
  VESH_TRY(transaction(db, read_and_mark, mark_again));
  return rows;
}

// The rebuild of compact, then the log copied into the database and both
// truncated (the rebuild wrote every page into the log).
Result<void> rebuild(Db& db) {
  VESH_TRY(db.conn.exec("VACUUM"));
  Result<bool> truncated = db.conn.checkpoint_truncate();
  VESH_TRY(truncated);
  return {};
}

}  // namespace

// ---- The handle ----------------------------------------------------------------

struct Spool::State {
  AgentId id;
  fs::path root;
  SpoolOptions options;
  bool one_call;  // a per-call function's, closed when its call returns
  std::optional<Paths> paths;  // none for one call: its files are not looked at
  std::optional<Db> db;  // none once a failed rollback closed it
  Identities opened;     // of the files as `db` opened them

  State(AgentId a, const fs::path& r, SpoolOptions o, bool once)
      : id(std::move(a)), root(r), options(o), one_call(once) {
    if (!one_call) paths.emplace(veshery::SpoolRoot(r).database(id));
  }

  static Result<Spool> make(const AgentId& id, const fs::path& root, SpoolOptions options, bool once) {
    if (options.retention) VESH_TRY(ops::check_age(*options.retention, "The retention"));
    auto state = std::make_unique<State>(id, root, options, once);
    VESH_TRY(state->open());
    return Spool(std::move(state));
  }

  Result<void> open() {
    Result<sqlite::Connection> conn = ops::open_connection(id, root, !one_call);
    VESH_TRY(conn);
    // The log of a connection that stays open is started again after its
    // checkpoint rather than truncated: its commits then write over the
    // log's pages and change no file size (see checkpoint_log_at).
    // A batch longer than the checkpoint's length leaves the log longer; the
    // first commit after the log starts again cuts it back to this size.
    if (!one_call) {
      VESH_TRY(conn->checkpoint_log_at(ops::kCheckpointFrames, BUSY_TIMEOUT_MS, false));
      VESH_TRY(conn->exec("PRAGMA journal_size_limit = 524288"));
    }
    db.emplace(std::move(*conn));
    // A handle of one call is closed before its files could change between
    // its calls; the per-call functions pay no look at them.
    if (paths) opened = paths->identities();
    return {};
  }

  // Lets go of the connection once the files at the paths are no longer
  // those it opened; first, when its index is still the spool's, copies its
  // log into its database and truncates the log (see the header).
  Result<void> retire(const Identities& now) {
    const bool own_index = opened.index && now.index == opened.index;
    const bool moved = now.db != opened.db || now.log != opened.log;
    if (own_index && opened.log && moved) {
      Result<bool> copied = db->conn.checkpoint_truncate();
      if (!copied || !*copied) {
        Error e = Error::database(
            SQLITE_BUSY,
            "the spool's files at " + platform::path_to_utf8(paths->db) +
                " were replaced or removed, and the log of the files this handle opened, still "
                "read by another connection, cannot be emptied yet: " +
                (copied ? std::string("another connection reads it") : copied.error().message));
        e.file = platform::path_to_utf8(paths->db);
        e.step = "reopening the spool";
        return unexpected(std::move(e));
      }
    }
    db.reset();
    return {};
  }

  // The connection, opened anew when the files changed underneath it.
  Result<Db*> ready() {
    if (db && !paths) return &*db;
    if (db) {
      const Identities now = paths->identities();
      if (now == opened) return &*db;
      VESH_TRY(retire(now));
    }
    VESH_TRY(open());
    return &*db;
  }

  // A failed call leaves no transaction open: rolled back, or the
  // connection closed when even the rollback fails.
  void after_failure() {
    if (db && db->conn.in_transaction() && !db->conn.exec("ROLLBACK")) db.reset();
  }

  template <class Op>
  auto call(Op op) -> decltype(op(std::declval<Db&>())) {
    Result<Db*> d = ready();
    VESH_TRY(d);
    auto r = op(**d);
    if (!r) after_failure();
    return r;
  }

  std::optional<std::int64_t> retention_cutoff() const {
    if (!options.retention) return std::nullopt;
    return cutoff_for(*options.retention);
  }

  // The rows `which` selects, each made by `make` from the rows of `all` or
  // of `non_deferred`.
  template <class Row>
  Result<std::vector<Row>> drain(Selection which, Row (*make)(sqlite::Statement&), Sql all, Sql non_deferred) {
    if (which.limit == 0) return std::vector<Row>();
    return call([&](Db& d) {
      return take(d, which.non_deferred ? non_deferred : all, which.limit, retention_cutoff(), make);
    });
  }
  Result<std::vector<Text>> texts(Selection which) {
    return drain(which, text_of, Sql::kDrainAll, Sql::kDrainNonDeferred);
  }
  Result<std::vector<Message>> messages(Selection which) {
    return drain(which, message_of, Sql::kDrainMessages, Sql::kDrainMessagesNonDeferred);
  }

  // The messages stored, then the marker at `marker`, which is resolved.
  Result<void> enqueue(std::span<const Outgoing> batch, const fs::path& marker) {
    VESH_TRY(call([&](Db& d) { return insert(d, batch); }));
    touch_has_messages(marker);
    return {};
  }

  // Everything that can stop the enqueue comes before the insert, so that
  // a caller told of a failure never finds its messages stored.
  Result<void> send(std::span<const Outgoing> batch) {
    if (batch.empty()) return {};
    for (const Outgoing& m : batch) VESH_TRY(ops::check_message(m.from_id, m.body));
    return enqueue(batch, resolve_marker(id));
  }

  // The same before the spool is opened (and perhaps created) for the call.
  static Result<void> send_once(const AgentId& id, std::span<const Outgoing> batch, const fs::path& root) {
    for (const Outgoing& m : batch) VESH_TRY(ops::check_message(m.from_id, m.body));
    const fs::path marker = resolve_marker(id);
    Result<Spool> spool = make(id, root, SpoolOptions{std::nullopt}, true);
    VESH_TRY(spool);
    return spool->state_->enqueue(batch, marker);
  }
};

Spool::Spool(std::unique_ptr<State> state) : state_(std::move(state)) {}
Spool::Spool(Spool&&) noexcept = default;
Spool& Spool::operator=(Spool&&) noexcept = default;
Spool::~Spool() = default;

Result<Spool> Spool::open(const AgentId& id, const fs::path& root, SpoolOptions options) {
  return State::make(id, root, options, false);
}

Result<Spool> Spool::open(std::string_view vesh_id, const fs::path& root, SpoolOptions options) {
  return veshery::with_agent(vesh_id, [&](const AgentId& id) { return open(id, root, options); });
}

const AgentId& Spool::id() const { return state_->id; }
const fs::path& Spool::root() const { return state_->root; }

Result<void> Spool::send(std::string_view from_id, std::string_view body) {
  const Outgoing one[] = {{from_id, body, false}};
  return state_->send(one);
}

Result<void> Spool::send_deferred(std::string_view from_id, std::string_view body) {
  const Outgoing one[] = {{from_id, body, true}};
  return state_->send(one);
}

Result<void> Spool::send_batch(std::span<const Outgoing> batch) { return state_->send(batch); }

Result<std::vector<PendingMessage>> Spool::peek_all() { return state_->call(peek); }

Result<void> Spool::mark_delivered(std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  return state_->call([ids](Db& d) { return mark(d, ids); });
}

Result<std::size_t> Spool::pending_count() {
  return state_->call([](Db& d) { return count(d, Sql::kCount); });
}

Result<std::size_t> Spool::pending_count_non_deferred() {
  return state_->call([](Db& d) { return count(d, Sql::kCountNonDeferred); });
}

Result<std::vector<std::string>> Spool::drain_all() {
  Result<std::vector<Text>> rows = state_->texts({});
  VESH_TRY(rows);
  return texts_of(std::move(*rows));
}

Result<std::optional<std::string>> Spool::drain_one() {
  Result<std::vector<Text>> rows = state_->texts({false, 1});
  VESH_TRY(rows);
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(rows->front().text));
}

Result<std::vector<std::string>> Spool::drain_non_deferred() {
  Result<std::vector<Text>> rows = state_->texts({true});
  VESH_TRY(rows);
  return texts_of(std::move(*rows));
}

Result<std::vector<Message>> Spool::drain_messages(Selection which) {
  return state_->messages(which);
}

Result<std::vector<Message>> Spool::drain_messages(std::size_t limit) {
  return state_->messages({false, limit});
}

Result<std::size_t> Spool::prune_delivered(std::chrono::seconds older_than) {
  VESH_TRY(ops::check_age(older_than, ops::kPruneAge));
  const std::int64_t cutoff = cutoff_for(older_than);
  return state_->call([cutoff](Db& d) { return prune(d, cutoff); });
}

Result<void> Spool::compact() { return state_->call(rebuild); }

// ---- What the other sources share ---------------------------------------------

Result<void> ops::check_message(std::string_view from_id, std::string_view body) {
  if (from_id.find_first_of("\r\n") != std::string_view::npos) {
    return unexpected(
        Error::invalid_argument("Invalid sender: a sender may not hold a line feed or carriage return"));
  }
  if (from_id.empty() && body.starts_with(REPLY_TO_PREFIX)) {
    return unexpected(Error::invalid_argument(
        "Invalid message: without a sender, a body may not begin with \"__REPLY_TO__:\", which "
        "its drained text would read as a sender"));
  }
  return {};
}

Result<Spool> ops::open_for_one_call(const AgentId& id, const fs::path& root) {
  return Spool::State::make(id, root, SpoolOptions{std::nullopt}, true);
}

Result<void> ops::check_age(std::chrono::seconds age, std::string_view what) {
  if (age.count() >= 0) return {};
  return unexpected(Error::invalid_argument(std::string(what) + " may not be negative"));
}

Result<std::size_t> ops::count(sqlite::Connection& conn, std::string_view sql) {
  Result<sqlite::Statement> stmt = conn.prepare(sql);
  VESH_TRY(stmt);
  return count_rows(*stmt);
}

Result<void> ops::enqueue_once(const AgentId& id, std::span<const Outgoing> batch,
                               const fs::path& root) {
  return Spool::State::send_once(id, batch, root);
}

std::string debug_repr(const Message& m) {
  std::string out = "Message { id: " + std::to_string(m.id);
  out += ", from_id: " + quote(m.from_id);
  out += ", body: " + quote(m.body);
  out += ", created_at: " + std::to_string(m.created_at);
  out += std::string(", deferred: ") + (m.deferred ? "true" : "false") + " }";
  return out;
}

}  // namespace vesh::common::spool
