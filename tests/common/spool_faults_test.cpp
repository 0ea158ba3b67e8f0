// The spool under I/O failures and power loss, through the fault-injecting
// VFS of tests/support.
//
// Fault sweeps: for each operation, every VFS call it makes fails in turn
// (once, and from then on); with the fault lifted, the spool must hold what
// the operation reported. Crash sweeps: a mixed sequence of operations is cut
// by a power loss before each write, truncation, sync and deletion in turn,
// and each seed keeps a different part of what was not synced; after the
// restart the spool must hold every acknowledged message and every drained
// one marked. Both check, after every trial: PRAGMA integrity_check, no
// acknowledged message lost, none handed out twice, none marked without being
// handed out (but by the operation the crash cut short) or handed out
// without being marked.
//
// Every sweep runs the per-call functions; those named *_with_a_handle run
// the same operations through one Spool kept from call to call (and a batch,
// which only a handle sends), so that a handle that a call failed on is held
// to the same promises on its next calls.
//
// VESH_FAULTS_FULL=1 runs the full sweeps (the "faults" preset sets it);
// SPOOL_FAULTS_REPLAY="CHECK POINT SEED" runs one crash point and seed of
// one crash sweep, as a violation prints them.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vesh/common/spool.h"
#include "vesh/common/spool_handle.h"
#include "vesh/platform/platform.h"
#include "support/fault_vfs.h"
#include "support/spool_files.h"
#include "tally/tally.h"

#define TALLY_PREFIX "common_spool_faults_test::"
#define TALLY_SOURCE "tests\\common\\spool_faults_test"

namespace {

namespace fs = std::filesystem;
namespace spool = vesh::common::spool;
namespace fv = test_support::fault_vfs;

using namespace test_support::spool_files;  // db_path, kAgent, Raw
constexpr std::string_view kSender = "peer";

// Every how many calls and crash points a sweep tries: 1, but under Wine
// (VESH_TEST_WINE), whose server takes every file lock itself and makes each
// trial some hundred times slower, 25: there the sweeps show that the VFS
// works over the Windows one, and the Linux legs sweep everything.
std::uint64_t stride() { return vesh::platform::env_get("VESH_TEST_WINE").present() ? 25 : 1; }

bool full_sweep() {
  std::optional<std::string> v = vesh::platform::env_text("VESH_FAULTS_FULL");
  return v && !v->empty() && *v != "0";
}

// ---- What the spool should hold -------------------------------------------

// One message the test has tried to enqueue, and what the test knows of it.
struct Msg {
  std::string body;
  bool deferred = false;
  bool acked = false;          // its enqueue reported success
  int handed = 0;              // times a drain (or a peek and a mark) gave it out
  bool may_be_marked = false;  // a call that may have marked it failed or was cut short
  bool may_be_stored = false;  // its enqueue failed and may have stored it all the same
  int batch = 0;               // the batch it was sent in (0: alone)
};

struct Model {
  std::vector<Msg> msgs;
  // A failed call may have taken effect only when a crash cut it short: a
  // drain that reports failure to a caller that lives on must mark nothing.
  bool crash = false;
  // Drains prune every delivered row (a handle with retention 0): a message
  // handed out may be gone.
  bool pruning = false;
  int batches = 0;
  Msg* find(std::string_view body) {
    for (Msg& m : msgs) {
      if (m.body == body) return &m;
    }
    return nullptr;
  }
};

std::string text_of(std::string_view body) {
  return "__REPLY_TO__:" + std::string(kSender) + "\n" + std::string(body);
}

// ---- Reading the database behind the library's back -----------------------

struct Row {
  std::int64_t id;
  std::string body;
  bool delivered;
};

// ---- Operations ------------------------------------------------------------

enum class OpKind {
  kEnqueue,
  kEnqueueDeferred,
  kDrainAll,
  kDrainOne,
  kDrainNonDeferred,
  kPeekAndMark,  // peek_all, then mark_delivered of the first two listed
  kPeek,
  kCount,
  kCountNonDeferred,
  kPeerRead,  // a connection with SQLite's default settings counts the pending rows
  kSendBatch,      // three messages in one batch (a handle only), the second deferred
  kDrainMessages,  // drain_messages of at most two
};

const char* op_name(OpKind k) {
  switch (k) {
    case OpKind::kEnqueue:
      return "spool_message";
    case OpKind::kEnqueueDeferred:
      return "spool_message_deferred";
    case OpKind::kDrainAll:
      return "drain_all";
    case OpKind::kDrainOne:
      return "drain_one";
    case OpKind::kDrainNonDeferred:
      return "drain_non_deferred";
    case OpKind::kPeekAndMark:
      return "peek_all+mark_delivered";
    case OpKind::kPeek:
      return "peek_all";
    case OpKind::kCount:
      return "pending_count";
    case OpKind::kCountNonDeferred:
      return "pending_count_non_deferred";
    case OpKind::kPeerRead:
      return "a peer's read";
    case OpKind::kSendBatch:
      return "send_batch";
    case OpKind::kDrainMessages:
      return "drain_messages(2)";
  }
  return "?";
}

struct Op {
  OpKind kind;
  std::string body;  // for the enqueues
};

// What the pending messages are, in the order the spool hands them out.
std::vector<const Msg*> pending(const Model& m, bool non_deferred_only) {
  std::vector<const Msg*> out;
  for (const Msg& msg : m.msgs) {
    if (msg.acked && msg.handed == 0 && !msg.may_be_marked &&
        !(non_deferred_only && msg.deferred)) {
      out.push_back(&msg);
    }
  }
  return out;
}

// The form the operations take: the per-call functions, or one handle kept
// from call to call, opened by the first operation on a root (and again
// after a restart or a new root).
struct HandleForm {
  spool::SpoolOptions options;
  std::optional<spool::Spool> spool;
  fs::path root;
};
// The check thread's handle form, when its operations go through one. A
// pointer: a thread_local with a destructor hangs the exit of a mingw-w64
// program under Wine (winpthreads' pthread_key_delete waits for ever).
thread_local HandleForm* t_form = nullptr;

// For a check's duration: its operations go through a handle.
struct ThroughAHandle {
  explicit ThroughAHandle(spool::SpoolOptions options = {}) {
    form.options = options;
    t_form = &form;
  }
  ~ThroughAHandle() { t_form = nullptr; }
  ThroughAHandle(const ThroughAHandle&) = delete;
  ThroughAHandle& operator=(const ThroughAHandle&) = delete;
  HandleForm form;
};

// The machine stops: a handle of the process is gone with it.
void drop_the_handle() {
  if (t_form != nullptr) t_form->spool.reset();
}

// The handle for `root`, or its open's error.
vesh::common::Result<spool::Spool*> handle_on(const fs::path& root) {
  HandleForm& form = *t_form;
  if (!form.spool || form.root != root) {
    form.spool.reset();
    auto opened = spool::Spool::open(kAgent, root, form.options);
    if (!opened) return vesh::platform::unexpected(opened.error());
    form.spool.emplace(std::move(*opened));
    form.root = root;
  }
  return &*form.spool;
}

// Runs `call` on the handle for `root`, or gives the open's error as its own.
template <class Call>
auto on_handle(const fs::path& root, Call call) -> decltype(call(std::declval<spool::Spool&>())) {
  auto h = handle_on(root);
  if (!h) return vesh::platform::unexpected(h.error());
  return call(**h);
}

// Whether the model knows exactly what is pending: no call has failed whose
// effect is open.
bool exact(const Model& m) {
  for (const Msg& msg : m.msgs) {
    if ((!msg.acked && msg.may_be_stored) || msg.may_be_marked) return false;
  }
  return true;
}

// Runs `op` through the library and brings the model up to date. A result
// that contradicts the model goes to `bad`. Gives whether the call succeeded.
bool apply(const Op& op, Model& model, const fs::path& root, std::vector<std::string>& bad) {
  auto texts_of = [](const std::vector<const Msg*>& msgs) {
    std::vector<std::string> out;
    for (const Msg* m : msgs) out.push_back(text_of(m->body));
    return out;
  };
  auto hand = [&](const std::vector<std::string>& got) {
    for (const std::string& t : got) {
      std::string body = t.substr(t.find('\n') + 1);
      if (Msg* m = model.find(body)) ++m->handed;
    }
  };
  // `limit`: at most so many (0: all).
  auto drained = [&](const std::vector<std::string>& got, bool non_deferred, std::size_t limit) {
    if (exact(model)) {
      std::vector<std::string> want = texts_of(pending(model, non_deferred));
      if (limit > 0 && want.size() > limit) want.resize(limit);
      if (got != want)
        bad.push_back(std::string(op_name(op.kind)) + " gave other texts than pending");
    }
    hand(got);
  };
  auto failed_drain = [&](bool non_deferred) {
    if (!model.crash) return;
    for (Msg& m : model.msgs) {
      if (m.handed == 0 && !(non_deferred && m.deferred)) m.may_be_marked = true;
    }
  };
  const bool h = t_form != nullptr;
  switch (op.kind) {
    case OpKind::kEnqueue:
    case OpKind::kEnqueueDeferred: {
      bool deferred = op.kind == OpKind::kEnqueueDeferred;
      auto r = h ? on_handle(root, [&](spool::Spool& s) {
                     return deferred ? s.send_deferred(kSender, op.body) : s.send(kSender, op.body);
                   })
           : deferred ? spool::spool_message_deferred(kAgent, kSender, op.body, root)
                      : spool::spool_message(kAgent, kSender, op.body, root);
      model.msgs.push_back({op.body, deferred, r.has_value(), 0, false});
      // A refused enqueue stores nothing, but for the one a crash cut short.
      model.msgs.back().may_be_stored = !r && model.crash;
      return r.has_value();
    }
    case OpKind::kSendBatch: {
      const std::string bodies[] = {op.body + "-a", op.body + "-b", op.body + "-c"};
      const spool::Outgoing batch[] = {
          {kSender, bodies[0], false}, {kSender, bodies[1], true}, {kSender, bodies[2], false}};
      auto r = on_handle(root, [&](spool::Spool& s) { return s.send_batch(batch); });
      const int id = ++model.batches;
      for (const spool::Outgoing& m : batch) {
        model.msgs.push_back({std::string(m.body), m.deferred, r.has_value(), 0, false});
        model.msgs.back().may_be_stored = !r && model.crash;
        model.msgs.back().batch = id;
      }
      return r.has_value();
    }
    case OpKind::kDrainAll:
    case OpKind::kDrainNonDeferred: {
      bool nd = op.kind == OpKind::kDrainNonDeferred;
      auto r = h ? on_handle(root, [&](spool::Spool& s) { return nd ? s.drain_non_deferred() : s.drain_all(); })
           : nd ? spool::drain_non_deferred(kAgent, root)
                : spool::drain_all(kAgent, root);
      if (r)
        drained(*r, nd, 0);
      else
        failed_drain(nd);
      return r.has_value();
    }
    case OpKind::kDrainOne: {
      auto r = h ? on_handle(root, [](spool::Spool& s) { return s.drain_one(); }) : spool::drain_one(kAgent, root);
      if (r)
        drained(*r ? std::vector<std::string>{**r} : std::vector<std::string>{}, false, 1);
      else
        failed_drain(false);
      return r.has_value();
    }
    case OpKind::kDrainMessages: {
      auto r = h ? on_handle(root, [](spool::Spool& s) { return s.drain_messages(2); })
                 : spool::drain_messages(kAgent, {.limit = 2}, root);
      if (r) {
        std::vector<std::string> texts;
        for (const spool::Message& m : *r) texts.push_back(text_of(m.body));
        drained(texts, false, 2);
      } else {
        failed_drain(false);
      }
      return r.has_value();
    }
    case OpKind::kPeek:
    case OpKind::kPeekAndMark: {
      auto r = h ? on_handle(root, [](spool::Spool& s) { return s.peek_all(); }) : spool::peek_all(kAgent, root);
      if (!r) return false;
      std::vector<std::string> got;
      for (const auto& p : *r) got.push_back(p.body);
      if (exact(model)) {
        std::vector<std::string> want;
        for (const Msg* m : pending(model, false)) want.push_back(m->body);
        if (got != want) bad.push_back("peek_all listed other messages than pending");
      }
      if (op.kind == OpKind::kPeek) return true;
      std::vector<std::int64_t> ids;
      std::vector<Msg*> listed;
      for (std::size_t i = 0; i < r->size() && i < 2; ++i) {
        ids.push_back((*r)[i].id);
        if (Msg* m = model.find((*r)[i].body)) listed.push_back(m);
      }
      auto marked = h ? on_handle(root, [&](spool::Spool& s) { return s.mark_delivered(ids); })
                      : spool::mark_delivered(kAgent, ids, root);
      // Listed and then marked is handed out; a failed mark marks none of
      // them, but for the one a crash cut short, which may have marked them.
      for (Msg* m : listed) {
        if (marked)
          ++m->handed;
        else if (model.crash)
          m->may_be_marked = true;
      }
      return marked.has_value();
    }
    case OpKind::kCount:
    case OpKind::kCountNonDeferred: {
      bool nd = op.kind == OpKind::kCountNonDeferred;
      auto r = h ? on_handle(root, [&](spool::Spool& s) { return nd ? s.pending_count_non_deferred() : s.pending_count(); })
           : nd ? spool::pending_count_non_deferred(kAgent, root)
                : spool::pending_count(kAgent, root);
      if (r && exact(model) && *r != pending(model, nd).size()) {
        bad.push_back(std::string(op_name(op.kind)) + " gave " + std::to_string(*r) + ", pending " +
                      std::to_string(pending(model, nd).size()));
      }
      return r.has_value();
    }
    case OpKind::kPeerRead: {
      Raw raw(db_path(root));
      auto r = raw.query("SELECT COUNT(*) FROM messages WHERE delivered = 0");
      if (r && exact(model) && std::stoull((*r)[0][0]) != pending(model, false).size()) {
        bad.push_back("a peer counted " + (*r)[0][0] + " pending, pending " +
                      std::to_string(pending(model, false).size()));
      }
      return r.has_value();
    }
  }
  return false;
}

// After a fault was lifted or the machine restarted: the database is sound
// and holds what the model says it must, and a drain of all that is pending
// hands out each message that was never handed out, once.
void verify(Model& model, const fs::path& root, std::vector<std::string>& bad) {
  model.pruning =
      model.pruning || (t_form != nullptr && t_form->options.retention == std::chrono::seconds(0));
  std::vector<Row> rows;
  if (vesh::platform::exists(db_path(root))) {
    Raw raw(db_path(root));
    auto ok = raw.query("PRAGMA integrity_check");
    if (!ok || ok->empty() || (*ok)[0][0] != "ok") {
      bad.push_back("integrity_check: " + (ok && !ok->empty() ? (*ok)[0][0] : "failed"));
      return;
    }
    auto cols =
        raw.query("SELECT name FROM pragma_table_info('messages') WHERE name = 'delivered'");
    bool has_delivered = cols && !cols->empty();
    auto got = raw.query(has_delivered ? "SELECT id, body, delivered FROM messages ORDER BY id"
                                       : "SELECT id, body, 0 FROM messages ORDER BY id");
    if (got) {
      for (const auto& r : *got) rows.push_back({std::stoll(r[0]), r[1], r[2] == "1"});
    } else if (raw.query("SELECT 1 FROM sqlite_schema WHERE name = 'messages'")
                   .value_or(std::vector<std::vector<std::string>>{})
                   .size() != 0) {
      bad.push_back("the messages table cannot be read");
      return;
    }
  }
  for (const Row& r : rows) {
    Msg* m = model.find(r.body);
    if (m == nullptr) {
      bad.push_back("a row nobody enqueued: " + r.body);
      continue;
    }
    int seen = 0;
    for (const Row& o : rows) seen += o.body == r.body ? 1 : 0;
    if (seen > 1) bad.push_back(r.body + " stored twice");
    if (r.delivered && m->handed == 0 && !m->may_be_marked) {
      bad.push_back(r.body + " marked without being handed out");
    }
    if (!r.delivered && m->handed > 0) bad.push_back(r.body + " handed out but not marked");
  }
  for (int b = 1; b <= model.batches; ++b) {
    int sent = 0, kept = 0;
    for (const Msg& m : model.msgs) {
      if (m.batch != b) continue;
      ++sent;
      for (const Row& r : rows) kept += r.body == m.body ? 1 : 0;
    }
    if (kept != 0 && kept != sent && !model.pruning) bad.push_back("a batch stored in part");
  }
  for (const Msg& m : model.msgs) {
    bool stored = false;
    for (const Row& r : rows) stored = stored || r.body == m.body;
    if (m.acked && !stored && !(model.pruning && m.handed > 0)) bad.push_back(m.body + " acknowledged and lost");
    if (!m.acked && !m.may_be_stored && stored) bad.push_back(m.body + " refused and stored");
    if (m.handed > 1) bad.push_back(m.body + " handed out twice");
  }
  // Through the handle, when there is one: whatever a call did to it, it
  // must hand out what is pending.
  auto rest = t_form != nullptr ? on_handle(root, [](spool::Spool& s) { return s.drain_all(); })
                        : spool::drain_all(kAgent, root);
  if (!rest) {
    bad.push_back("drain_all after recovery failed: " + rest.error().message);
    return;
  }
  std::vector<std::string> want;
  for (const Row& r : rows) {
    if (!r.delivered) want.push_back(text_of(r.body));
  }
  if (*rest != want)
    bad.push_back("drain_all after recovery gave other texts than the unmarked rows");
  for (const std::string& t : *rest) {
    if (Msg* m = model.find(t.substr(t.find('\n') + 1))) {
      if (++m->handed > 1) bad.push_back(m->body + " handed out twice");
    }
  }
}

// ---- Fixtures ---------------------------------------------------------------

// A spool of the earlier schema, in the rollback journal: three messages.
void make_old_schema(const fs::path& root, Model& model) {
  REQUIRE_OK(vesh::platform::create_directories(root / std::string(kAgent)));
  Raw raw(db_path(root), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_MSG(raw.exec(kEarlierTable),
             "creating the old table must succeed");
  for (const char* body : {"old-1", "old-2", "old-3"}) {
    std::string sql = "INSERT INTO messages (from_id, body, created_at) VALUES ('peer', '" +
                      std::string(body) + "', strftime('%s','now'))";
    ASSERT_MSG(raw.exec(sql.c_str()), "inserting an old row must succeed");
    model.msgs.push_back({body, false, true, 0, false});
  }
}

// Five messages, two of them deferred, the first drained.
void make_existing(const fs::path& root, Model& model) {
  std::vector<std::string> bad;
  const Op setup[] = {{OpKind::kEnqueue, "pre-1"},         {OpKind::kEnqueueDeferred, "pre-2"},
                      {OpKind::kEnqueue, "pre-3"},         {OpKind::kDrainOne, ""},
                      {OpKind::kEnqueueDeferred, "pre-4"}, {OpKind::kEnqueue, "pre-5"}};
  for (const Op& op : setup)
    ASSERT_MSG(apply(op, model, root, bad), "setup step ", op_name(op.kind));
  ASSERT_MSG(bad.empty(), "setup: ", bad.front());
}

enum class Setup { kNone, kExisting, kOldSchema, kNearCheckpoint };

// The spool that kNearCheckpoint copies (built once per check, see
// make_near_checkpoint), and the messages it holds.
thread_local fs::path t_template;
thread_local std::size_t t_template_messages = 0;

void set_up(Setup s, const fs::path& root, Model& model) {
  if (s == Setup::kExisting) make_existing(root, model);
  if (s == Setup::kOldSchema) make_old_schema(root, model);
  if (s == Setup::kNearCheckpoint) {
    std::error_code ec;
    for (const char* name : {"spool.db", "spool.db-wal"}) {
      fs::path from = t_template / std::string(kAgent) / name;
      if (fs::exists(from)) fs::copy_file(from, root / std::string(kAgent) / name, ec);
    }
    for (std::size_t i = 0; i < t_template_messages; ++i) {
      std::string body = "fill-";
      body += std::to_string(i);
      model.msgs.push_back({std::move(body), false, true, 0, false});
    }
  }
}

// A spool whose log is a few enqueues short of the checkpoint that keeps it
// bounded, whatever the library's threshold: after the enqueue that creates
// it, enqueues until one writes into the database file (the first
// checkpoint), then as many again less two.
// Where every connection checkpoints as it closes, that is one enqueue.
void make_near_checkpoint(const fs::path& root) {
  REQUIRE_OK(vesh::platform::create_directories(root / std::string(kAgent)));
  fv::Session session(root);
  std::size_t first = 0, n = 0;
  auto enqueue = [&] {
    std::string body = "fill-";
    body += std::to_string(n++);
    REQUIRE_OK(spool::spool_message(kAgent, kSender, body, root));
  };
  // The first enqueue writes the new database's first pages itself.
  enqueue();
  std::uint64_t created = session.database_writes();
  while (session.database_writes() == created && n < 100000) enqueue();
  first = n - 1;
  while (n + 2 < 2 * first) enqueue();
  t_template = root;
  t_template_messages = n;
}

// ---- The model itself ------------------------------------------------------------

// A commit is durable after a power loss only where it was synced: with
// synchronous FULL every seed keeps the row; with synchronous OFF seed 0
// (nothing unsynced kept) loses it, and where directories are synced every
// seed does, the log's own name never having been made durable.
TALLY_CHECK(power_loss_keeps_exactly_what_was_synced) {
  struct Case {
    const char* synchronous;
    bool kept;
  };
  for (const Case& c : {Case{"FULL", true}, Case{"OFF", false}}) {
    vesh::platform::TempDir scratch = SCRATCH_DIR();
    fs::path root = scratch.path();
    REQUIRE_OK(vesh::platform::create_directories(root / std::string(kAgent)));
    fv::Session session(root);
    session.start_recording();
    {
      Raw raw(db_path(root), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      std::string pragma = std::string("PRAGMA synchronous = ") + c.synchronous;
      ASSERT(raw.exec("PRAGMA journal_mode = WAL"));
      ASSERT(raw.exec(pragma.c_str()));
      ASSERT(raw.exec("CREATE TABLE t (x)"));
      ASSERT(raw.exec("INSERT INTO t VALUES (42)"));
      // The database stays open: no checkpoint writes the row elsewhere.
      fv::CrashImage image = session.stop();
      for (std::uint64_t seed = 0; seed < 4; ++seed) {
        image.restore(seed);
        Raw after(db_path(root));
        auto rows = after.query("SELECT x FROM t");
        bool kept = rows && rows->size() == 1 && (*rows)[0][0] == "42";
#ifdef _WIN32
        if (!c.kept && seed != 0) continue;  // names are durable at once there
#endif
        ASSERT_EQ_MSG(kept, c.kept, "synchronous ", c.synchronous, ", seed ", seed);
      }
    }
  }
}

// ---- Fault sweeps -------------------------------------------------------------

struct SweepFigures {
  std::uint64_t trials = 0;
  std::uint64_t calls = 0;
  std::uint64_t failed_reports = 0;
};

// The one outcome no writer can settle: when the sync of a commit fails and
// every call fails from then on, the call reports failure, but its commit
// frame is whole in the log, and once the disk works again the next
// connection's recovery of the log commits it: a drain's or a mark's rows
// are marked and were never handed out, a refused enqueue is stored.
// Reporting success instead would break the other promise: what the disk
// keeps of the unsynced frame decides whether the commit survives a power
// loss, and the process cannot learn it. A failure that passes is settled by
// the call's second commit.
bool writes(const Op& op) {
  return op.kind != OpKind::kPeek && op.kind != OpKind::kCount &&
         op.kind != OpKind::kCountNonDeferred && op.kind != OpKind::kPeerRead;
}
bool known_open(const Op& op, bool from_then_on, fv::Call call, const std::string& violation) {
  bool enqueue = op.kind == OpKind::kEnqueue || op.kind == OpKind::kEnqueueDeferred ||
                 op.kind == OpKind::kSendBatch;
  std::string_view tail = enqueue ? "refused and stored" : "marked without being handed out";
  return writes(op) && from_then_on && call == fv::Call::kSync && violation.size() >= tail.size() &&
         violation.compare(violation.size() - tail.size(), tail.size(), tail) == 0;
}

// Fails each call of `op` in turn (after `setup`) in each way asked for, and
// verifies after each; prints the figures, fails with the violations.
void fault_sweep(const char* what, Setup setup, const Op& op) {
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  std::vector<std::string> violations;
  SweepFigures fig;
  struct Way {
    bool from_then_on;
    bool disk_full;
    const char* name;
  };
  std::vector<Way> ways = {{false, true, "once, disk full"},
                           {true, false, "from then on, I/O error"}};
  if (full_sweep()) {
    ways.push_back({false, false, "once, I/O error"});
    ways.push_back({true, true, "from then on, disk full"});
  }
  std::uint64_t trial = 0;
  std::uint64_t total = 0;
  std::vector<std::string> known;
  for (const Way& way : ways) {
    for (std::uint64_t n = 1;; n += stride()) {
      fs::path root = scratch.path() / std::to_string(trial++);
      REQUIRE_OK(vesh::platform::create_directories(root));
      Model model;
      std::vector<std::string> bad;
      bool fired;
      {
        fv::Session session(root);
        set_up(setup, root, model);
        session.arm({n, way.from_then_on, way.disk_full});
        bool ok = apply(op, model, root, bad);
        session.disarm();
        fired = session.fault_fired();
        if (!fired) total = session.calls();
        if (fired) {
          ++fig.trials;
          if (!ok) ++fig.failed_reports;
          verify(model, root, bad);
          for (const std::string& b : bad) {
            std::string v = std::string(what) + ": call " + std::to_string(n) + " (" +
                            std::string(fv::call_name(session.fired_call())) + ") failing " +
                            way.name + ": " + b;
            bool open = known_open(op, way.from_then_on, session.fired_call(), b);
            (open ? known : violations).push_back(std::move(v));
          }
        }
        drop_the_handle();  // before its files' session goes
      }
      (void)vesh::platform::remove_tree(root);
      if (!fired) break;
    }
  }
  fig.calls = total;
  std::printf(
      "%s: %llu calls, %llu injected failures, %llu reported as failures, %zu violations"
      " (%zu of the known open fault)\n",
      what, static_cast<unsigned long long>(fig.calls), static_cast<unsigned long long>(fig.trials),
      static_cast<unsigned long long>(fig.failed_reports), violations.size() + known.size(),
      known.size());
  ASSERT_MSG(fig.calls > 0, what, ": the VFS saw no call");
  for (const std::string& k : known) std::printf("  known open: %s\n", k.c_str());
  ASSERT_MSG(known.empty() || writes(op), what, ": a known open fault outside the writers");
  // A handle keeps its connection, and with it the log's index, after the
  // failure, and its next commit writes over the frame: it may settle it.
  ASSERT_MSG(!known.empty() || !writes(op) || stride() > 1 || t_form != nullptr, what,
             ": the known open fault of the writers is gone: remove it from known_open");
  for (std::size_t i = 0; i < violations.size() && i < 20; ++i)
    std::printf("  %s\n", violations[i].c_str());
  ASSERT_MSG(violations.empty(), violations.size(), " violations, the first: ", violations.front());
}

TALLY_CHECK(enqueue_into_a_new_spool) {
  fault_sweep("enqueue, new spool", Setup::kNone, {OpKind::kEnqueue, "m"});
}
TALLY_CHECK(enqueue_into_an_existing_spool) {
  fault_sweep("enqueue, existing spool", Setup::kExisting, {OpKind::kEnqueue, "m"});
}
TALLY_CHECK(enqueue_deferred_under_faults) {
  fault_sweep("enqueue deferred, new spool", Setup::kNone, {OpKind::kEnqueueDeferred, "m"});
  fault_sweep("enqueue deferred, existing spool", Setup::kExisting,
              {OpKind::kEnqueueDeferred, "m"});
}
TALLY_CHECK(drain_all_under_faults) {
  fault_sweep("drain_all", Setup::kExisting, {OpKind::kDrainAll, ""});
}
TALLY_CHECK(drain_one_under_faults) {
  fault_sweep("drain_one", Setup::kExisting, {OpKind::kDrainOne, ""});
}
TALLY_CHECK(drain_non_deferred_under_faults) {
  fault_sweep("drain_non_deferred", Setup::kExisting, {OpKind::kDrainNonDeferred, ""});
}
TALLY_CHECK(peek_and_mark_under_faults) {
  fault_sweep("peek_all + mark_delivered", Setup::kExisting, {OpKind::kPeekAndMark, ""});
}
TALLY_CHECK(peek_under_faults) { fault_sweep("peek_all", Setup::kExisting, {OpKind::kPeek, ""}); }
TALLY_CHECK(counts_under_faults) {
  fault_sweep("pending_count", Setup::kExisting, {OpKind::kCount, ""});
  fault_sweep("pending_count_non_deferred", Setup::kExisting, {OpKind::kCountNonDeferred, ""});
}
TALLY_CHECK(migration_under_faults) {
  fault_sweep("migration (pending_count)", Setup::kOldSchema, {OpKind::kCount, ""});
  fault_sweep("migration (spool_message)", Setup::kOldSchema, {OpKind::kEnqueue, "m"});
}

// The same sweeps through one handle, opened before the fault (on an
// existing spool) or by the call itself (on a new one); its retention keeps
// every row young enough, but for the sweep of drains that prune them all.
TALLY_CHECK(enqueues_under_faults_with_a_handle) {
  ThroughAHandle handle;
  fault_sweep("send, new spool", Setup::kNone, {OpKind::kEnqueue, "m"});
  fault_sweep("send, existing spool", Setup::kExisting, {OpKind::kEnqueue, "m"});
  fault_sweep("send_deferred, existing spool", Setup::kExisting, {OpKind::kEnqueueDeferred, "m"});
  fault_sweep("send_batch, new spool", Setup::kNone, {OpKind::kSendBatch, "b"});
  fault_sweep("send_batch, existing spool", Setup::kExisting, {OpKind::kSendBatch, "b"});
}
TALLY_CHECK(drains_under_faults_with_a_handle) {
  ThroughAHandle handle;
  fault_sweep("Spool::drain_all", Setup::kExisting, {OpKind::kDrainAll, ""});
  fault_sweep("Spool::drain_one", Setup::kExisting, {OpKind::kDrainOne, ""});
  fault_sweep("Spool::drain_non_deferred", Setup::kExisting, {OpKind::kDrainNonDeferred, ""});
  fault_sweep("Spool::drain_messages", Setup::kExisting, {OpKind::kDrainMessages, ""});
}
TALLY_CHECK(pruning_drains_under_faults_with_a_handle) {
  ThroughAHandle handle({std::chrono::seconds(0)});
  fault_sweep("Spool::drain_all, pruning", Setup::kExisting, {OpKind::kDrainAll, ""});
  fault_sweep("Spool::drain_messages, pruning", Setup::kExisting, {OpKind::kDrainMessages, ""});
}
TALLY_CHECK(peeks_marks_and_counts_under_faults_with_a_handle) {
  ThroughAHandle handle;
  fault_sweep("Spool::peek_all + mark_delivered", Setup::kExisting, {OpKind::kPeekAndMark, ""});
  fault_sweep("Spool::peek_all", Setup::kExisting, {OpKind::kPeek, ""});
  fault_sweep("Spool::pending_count", Setup::kExisting, {OpKind::kCount, ""});
  fault_sweep("Spool::open, migrating", Setup::kOldSchema, {OpKind::kCountNonDeferred, ""});
}

// A drain whose commit fails commits again, and another drain may cut in
// between: each call of drain_all fails once in turn, and a drain_one runs
// as soon as a connection gives the write lock up after the fault. The
// second commit must leave to the other drain what that drain took.
TALLY_CHECK(a_drain_cutting_in_keeps_what_it_took) {
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  std::vector<std::string> violations;
  std::uint64_t shared = 0;  // trials where both drains handed messages out
  for (std::uint64_t n = 1;; n += stride()) {
    fs::path root = scratch.path() / std::to_string(n);
    REQUIRE_OK(vesh::platform::create_directories(root));
    Model model;
    std::vector<std::string> bad;
    bool fired;
    {
      fv::Session session(root);
      set_up(Setup::kExisting, root, model);
      bool cut_in = false;
      session.cut_in_after_fault([&] {
        int before = model.find("pre-2")->handed;
        cut_in = apply({OpKind::kDrainOne, ""}, model, root, bad) &&
                 model.find("pre-2")->handed > before;
      });
      session.arm({n, false, true});
      bool ok = apply({OpKind::kDrainAll, ""}, model, root, bad);
      session.disarm();
      fired = session.fault_fired();
      if (fired) {
        if (ok && cut_in) ++shared;
        verify(model, root, bad);
        for (const std::string& b : bad)
          violations.push_back("call " + std::to_string(n) + " (" +
                               std::string(fv::call_name(session.fired_call())) + "): " + b);
      }
    }
    (void)vesh::platform::remove_tree(root);
    if (!fired) break;
  }
  std::printf("a drain cutting in: %llu trials where both drains handed messages out, %zu "
              "violations\n",
              static_cast<unsigned long long>(shared), violations.size());
  for (std::size_t i = 0; i < violations.size() && i < 20; ++i)
    std::printf("  %s\n", violations[i].c_str());
  ASSERT_MSG(violations.empty(), violations.size(), " violations, the first: ", violations.front());
  ASSERT_MSG(shared > 0 || stride() > 1, "no drain cut in between a failed commit and the next");
}

// ---- Crash sweeps ---------------------------------------------------------------

std::optional<std::uint64_t> env_number(const char* name) {
  std::optional<std::string> v = vesh::platform::env_text(name);
  if (!v || v->empty()) return std::nullopt;
  return std::stoull(*v);
}

// A mixed sequence of `n` operations, each enqueue with a body of its own;
// through a handle, with batches and drains of Message values among them.
std::vector<Op> mixed_sequence(std::size_t n) {
  static constexpr OpKind kHandlePattern[] = {
      OpKind::kEnqueue,          OpKind::kSendBatch,  OpKind::kDrainMessages, OpKind::kEnqueueDeferred,
      OpKind::kCount,            OpKind::kSendBatch,  OpKind::kPeekAndMark,   OpKind::kDrainNonDeferred,
      OpKind::kEnqueue,          OpKind::kDrainOne,   OpKind::kSendBatch,     OpKind::kDrainAll,
      OpKind::kPeerRead,         OpKind::kPeek,
  };
  static constexpr OpKind kPattern[] = {
      OpKind::kEnqueue,         OpKind::kEnqueue,
      OpKind::kDrainOne,        OpKind::kEnqueueDeferred,
      OpKind::kCount,           OpKind::kEnqueue,
      OpKind::kPeekAndMark,     OpKind::kDrainNonDeferred,
      OpKind::kEnqueue,         OpKind::kCountNonDeferred,
      OpKind::kEnqueueDeferred, OpKind::kEnqueue,
      OpKind::kDrainAll,        OpKind::kPeerRead,
      OpKind::kEnqueue,         OpKind::kPeek,
  };
  std::vector<Op> ops;
  for (std::size_t i = 0; i < n; ++i) {
    OpKind k = t_form != nullptr ? kHandlePattern[i % std::size(kHandlePattern)] : kPattern[i % std::size(kPattern)];
    bool enq = k == OpKind::kEnqueue || k == OpKind::kEnqueueDeferred || k == OpKind::kSendBatch;
    std::string body;
    if (enq) body.append("m").append(std::to_string(i));
    ops.push_back({k, std::move(body)});
  }
  return ops;
}

struct CrashRun {
  Model model;
  std::size_t ran = 0;             // operations started
  std::optional<std::size_t> cut;  // the operation the crash cut short
  std::vector<std::string> bad;
  // After each operation: the state changes and database writes so far.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> after;
};

// Runs `ops` after `setup`, the machine stopping before state change `k`
// (none with 0); the files are left as the disk held them, the image
// describes what is durable.
CrashRun run_until_crash(fv::Session& session, Setup setup, const fs::path& root,
                         const std::vector<Op>& ops, std::uint64_t k, fv::CrashImage& image) {
  CrashRun run;
  run.model.crash = true;
  set_up(setup, root, run.model);
  session.start_recording();
  session.crash_before(k);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    ++run.ran;
    apply(ops[i], run.model, root, run.bad);
    run.after.emplace_back(session.state_changes(), session.database_writes());
    if (session.crashed()) {
      run.cut = i;
      break;
    }
  }
  drop_the_handle();  // with the machine: its close changes nothing
  image = session.stop();
  return run;
}

// Cuts `ops` by a power loss before every state change in turn and, for each
// seed, restarts from what the disk may have kept and verifies. With
// `checkpoint_only`, only the points inside the operation that checkpoints.
void crash_sweep(const char* what, Setup setup, std::size_t n_ops, std::uint64_t n_seeds,
                 bool checkpoint_only = false) {
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  std::vector<Op> ops = mixed_sequence(n_ops);
  std::optional<std::uint64_t> only_point = env_number("SPOOL_FAULTS_CRASH_POINT");
  std::optional<std::uint64_t> only_seed = env_number("SPOOL_FAULTS_SEED");
  std::uint64_t total = 0;
  std::uint64_t first_point = 1, last_point = 0;  // none: every point
  if (setup == Setup::kNearCheckpoint) make_near_checkpoint(scratch.path() / "template");
  {
    fs::path root = scratch.path() / "count";
    REQUIRE_OK(vesh::platform::create_directories(root / std::string(kAgent)));
    fv::Session session(root);
    fv::CrashImage image;
    std::uint64_t before = session.database_writes();
    CrashRun run = run_until_crash(session, setup, root, ops, 0, image);
    total = session.state_changes();
    ASSERT_MSG(run.bad.empty(), what, ": without a crash: ", run.bad.front());
    if (setup == Setup::kNearCheckpoint) {
      ASSERT_MSG(session.database_writes() > before, what, ": the sequence ran no checkpoint");
    }
    if (checkpoint_only) {
      std::pair<std::uint64_t, std::uint64_t> prev{0, before};
      for (const auto& a : run.after) {
        if (a.second > prev.second) {
          first_point = prev.first + 1;
          last_point = a.first;
          break;
        }
        prev = a;
      }
    }
  }
  std::vector<std::string> violations;
  std::uint64_t images = 0, points = 0, cut_marked = 0;
  for (std::uint64_t k = 1; k <= total + 1; ++k) {
    if (only_point && *only_point != k) continue;
    if (last_point != 0 && (k < first_point || k > last_point)) continue;
    if ((k - 1) % stride() != 0 && k != total + 1) continue;
    ++points;
    fs::path root = scratch.path() / std::to_string(k);
    REQUIRE_OK(vesh::platform::create_directories(root / std::string(kAgent)));
    fv::Session session(root);
    fv::CrashImage image;
    CrashRun run = run_until_crash(session, setup, root, ops, k <= total ? k : 0, image);
    std::string where = std::string(what) + (full_sweep() ? " (full)" : "") + ": crash point " +
                        std::to_string(k) + " (in op " + std::to_string(run.ran) + ", " +
                        (run.cut ? op_name(ops[*run.cut].kind) : "after the last") + ")";
    for (const std::string& b : run.bad) violations.push_back(where + ": " + b);
    for (std::uint64_t seed = 0; seed < n_seeds; ++seed) {
      if (only_seed && *only_seed != seed) continue;
      ++images;
      drop_the_handle();
      image.restore(seed);
      Model model = run.model;
      std::vector<std::string> bad;
      verify(model, root, bad);
      for (const std::string& b : bad) {
        violations.push_back(where + " seed " + std::to_string(seed) + ": " + b);
      }
      for (const Msg& m : run.model.msgs) cut_marked += m.may_be_marked && m.handed == 0 ? 1 : 0;
    }
    drop_the_handle();
    (void)vesh::platform::remove_tree(root);
  }
  std::printf(
      "%s: %zu operations, %llu state changes, %llu crash points, %llu seeds, %llu images, "
      "%zu violations\n",
      what, ops.size(), static_cast<unsigned long long>(total),
      static_cast<unsigned long long>(points), static_cast<unsigned long long>(n_seeds),
      static_cast<unsigned long long>(images), violations.size());
  (void)cut_marked;
  ASSERT_MSG(total > 0, what, ": no state change recorded");
  for (std::size_t i = 0; i < violations.size() && i < 20; ++i)
    std::printf("  %s\n", violations[i].c_str());
  ASSERT_MSG(violations.empty(), violations.size(), " violations, the first: ", violations.front(),
             " (replay: SPOOL_FAULTS_CRASH_POINT and SPOOL_FAULTS_SEED)");
}

TALLY_CHECK(power_loss_in_a_mixed_sequence) {
  crash_sweep("mixed sequence, new spool", Setup::kNone, full_sweep() ? 128 : 16,
              full_sweep() ? 16 : 3);
}
TALLY_CHECK(power_loss_across_a_checkpoint) {
  // The log is long here, so every trial costs more: the bounded sweep cuts
  // only the operation that checkpoints.
  crash_sweep("mixed sequence across a checkpoint", Setup::kNearCheckpoint, full_sweep() ? 24 : 12,
              full_sweep() ? 16 : 3, !full_sweep());
}
TALLY_CHECK(power_loss_in_a_mixed_sequence_with_a_handle) {
  ThroughAHandle handle;
  crash_sweep("mixed sequence through a handle, new spool", Setup::kNone, full_sweep() ? 112 : 14,
              full_sweep() ? 16 : 3);
}
TALLY_CHECK(power_loss_across_a_checkpoint_with_a_handle) {
  ThroughAHandle handle;
  crash_sweep("mixed sequence through a handle across a checkpoint", Setup::kNearCheckpoint,
              full_sweep() ? 24 : 12, full_sweep() ? 16 : 3, !full_sweep());
}
TALLY_CHECK(power_loss_in_a_migrated_spool) {
  crash_sweep("mixed sequence, old schema", Setup::kOldSchema, full_sweep() ? 56 : 7,
              full_sweep() ? 16 : 3);
}

// ---- One failure, then a power loss ------------------------------------------

// Each call of the first of `ops` fails once in turn (after `setup`), the
// rest of `ops` follow on a healthy disk, and the power goes at every later
// point that changes the disk (and after the last), each seed keeping a
// different part of what was not synced. Whatever the failed call reported,
// and whatever the calls after it did on the strength of it, must hold after
// the restart: a failed enqueue stores nothing and a failed mark or drain
// marks nothing (unless the power loss cut the call itself short), and every
// success stays.
void once_then_power_loss(const char* what, Setup setup, const std::vector<Op>& ops,
                          std::uint64_t n_seeds) {
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  std::vector<std::string> violations;
  std::uint64_t trial = 0, calls = 0, faults = 0, points = 0, images = 0;
  auto fresh = [&] {
    fs::path root = scratch.path() / std::to_string(trial++);
    REQUIRE_OK(vesh::platform::create_directories(root / std::string(kAgent)));
    return root;
  };
  // Runs the ops, the first with call n failing once, the power going before
  // state change k (0: never); `first_cut` whether a crash within the first
  // op may have cut it short.
  struct Run {
    Model model;
    std::vector<std::string> bad;
    std::uint64_t after_first = 0, total = 0, at_fault = 0;
    bool fired = false;
    std::string call;
  };
  auto run = [&](fv::Session& session, const fs::path& root, std::uint64_t n, std::uint64_t k,
                 bool first_cut, fv::CrashImage* image) {
    Run r;
    set_up(setup, root, r.model);
    session.start_recording();
    session.arm({n, false, true});
    if (k != 0) session.crash_before(k);
    for (std::size_t i = 0; i < ops.size(); ++i) {
      r.model.crash = i > 0 || first_cut;
      apply(ops[i], r.model, root, r.bad);
      if (i == 0) {
        session.disarm();
        r.after_first = session.state_changes();
        r.fired = session.fault_fired();
        r.at_fault = session.state_changes_at_fault();
        if (r.fired) r.call = std::string(fv::call_name(session.fired_call()));
        calls = std::max<std::uint64_t>(calls, session.calls());
      }
      if (session.crashed()) break;
    }
    r.total = session.state_changes();
    drop_the_handle();
    fv::CrashImage got = session.stop();
    if (image != nullptr) *image = std::move(got);
    return r;
  };
  for (std::uint64_t n = 1;; n += stride()) {
    Run count;
    {
      fs::path root = fresh();
      fv::Session session(root);
      count = run(session, root, n, 0, false, nullptr);
    }
    if (!count.fired) break;
    ++faults;
    // The bounded sweep takes every fourth point and the last.
    const std::uint64_t every = stride() * (full_sweep() ? 1 : 4);
    for (std::uint64_t k = count.at_fault + 1; k <= count.total + 1; ++k) {
      if ((k - count.at_fault - 1) % every != 0 && k != count.total + 1) continue;
      ++points;
      fs::path root = fresh();
      fv::Session session(root);
      fv::CrashImage image;
      Run r = run(session, root, n, k <= count.total ? k : 0, k <= count.after_first, &image);
      std::string where = std::string(what) + ": call " + std::to_string(n) + " (" + count.call +
                          ") failing once, power loss " +
                          (k <= count.total ? "before change " + std::to_string(k)
                                            : std::string("after the last change"));
      for (const std::string& b : r.bad) violations.push_back(where + ": " + b);
      for (std::uint64_t seed = 0; seed < n_seeds; ++seed) {
        ++images;
        drop_the_handle();
        image.restore(seed);
        Model model = r.model;
        std::vector<std::string> bad;
        verify(model, root, bad);
        for (const std::string& b : bad)
          violations.push_back(where + " seed " + std::to_string(seed) + ": " + b);
      }
      drop_the_handle();
      (void)vesh::platform::remove_tree(root);
    }
  }
  std::printf("%s: %llu calls failed once in turn, %llu power-loss points after them, %llu images, "
              "%zu violations\n",
              what, static_cast<unsigned long long>(faults),
              static_cast<unsigned long long>(points), static_cast<unsigned long long>(images),
              violations.size());
  ASSERT_MSG(calls > 0, what, ": the VFS saw no call");
  for (std::size_t i = 0; i < violations.size() && i < 20; ++i)
    std::printf("  %s\n", violations[i].c_str());
  ASSERT_MSG(violations.empty(), violations.size(), " violations, the first: ", violations.front());
}

// Into a new spool: the failed call may be the first sync of the new log,
// whose directory entry later connections must not take as durable.
TALLY_CHECK(enqueue_failing_once_then_power_loss) {
  once_then_power_loss("enqueue into a new spool, then two more", Setup::kNone,
                       {{OpKind::kEnqueue, "m"}, {OpKind::kEnqueue, "m2"},
                        {OpKind::kEnqueueDeferred, "m3"}},
                       full_sweep() ? 16 : 2);
}
TALLY_CHECK(drain_failing_once_then_power_loss) {
  once_then_power_loss("drain_all, then an enqueue and drain_one", Setup::kExisting,
                       {{OpKind::kDrainAll, ""}, {OpKind::kEnqueue, "m"}, {OpKind::kDrainOne, ""}},
                       full_sweep() ? 16 : 2);
}
TALLY_CHECK(batch_failing_once_then_power_loss_with_a_handle) {
  ThroughAHandle handle;
  once_then_power_loss("send_batch into a new spool, then a send and a drain", Setup::kNone,
                       {{OpKind::kSendBatch, "b"}, {OpKind::kEnqueue, "m"}, {OpKind::kDrainMessages, ""}},
                       full_sweep() ? 16 : 2);
}
TALLY_CHECK(drain_failing_once_then_power_loss_with_a_handle) {
  ThroughAHandle handle;
  once_then_power_loss("Spool::drain_all, then a send and drain_one", Setup::kExisting,
                       {{OpKind::kDrainAll, ""}, {OpKind::kEnqueue, "m"}, {OpKind::kDrainOne, ""}},
                       full_sweep() ? 16 : 2);
}
TALLY_CHECK(mark_failing_once_then_power_loss) {
  once_then_power_loss("peek_all + mark_delivered, then an enqueue", Setup::kExisting,
                       {{OpKind::kPeekAndMark, ""}, {OpKind::kEnqueue, "m"}},
                       full_sweep() ? 16 : 2);
}

}  // namespace

int main() {
  fv::install();
#ifndef _WIN32
  // The sweeps tell what is durable from their own model, not from the disk,
  // so their files go to memory where the system has it: ten times faster.
  if (vesh::platform::is_directory("/dev/shm")) vesh::platform::env_set("TMPDIR", "/dev/shm");
#endif
  // The enqueues' has-messages marker lands in a scratch home, never a real one.
  vesh::platform::TempDir home = vesh::platform::TempDir::create("vesh-faults-home-").value();
  vesh::platform::env_set("QEL_HOME", vesh::platform::path_to_utf8(home.path()));
  static constexpr tally::TestEntry kEntries[] = {
      TALLY_ENTRY(a_drain_cutting_in_keeps_what_it_took),
      TALLY_ENTRY(batch_failing_once_then_power_loss_with_a_handle),
      TALLY_ENTRY(counts_under_faults),
      TALLY_ENTRY(drain_failing_once_then_power_loss),
      TALLY_ENTRY(drain_failing_once_then_power_loss_with_a_handle),
      TALLY_ENTRY(enqueue_failing_once_then_power_loss),
      TALLY_ENTRY(mark_failing_once_then_power_loss),
      TALLY_ENTRY(drain_all_under_faults),
      TALLY_ENTRY(drain_non_deferred_under_faults),
      TALLY_ENTRY(drain_one_under_faults),
      TALLY_ENTRY(drains_under_faults_with_a_handle),
      TALLY_ENTRY(enqueue_into_a_new_spool),
      TALLY_ENTRY(enqueue_into_an_existing_spool),
      TALLY_ENTRY(enqueue_deferred_under_faults),
      TALLY_ENTRY(enqueues_under_faults_with_a_handle),
      TALLY_ENTRY(migration_under_faults),
      TALLY_ENTRY(peek_and_mark_under_faults),
      TALLY_ENTRY(peek_under_faults),
      TALLY_ENTRY(peeks_marks_and_counts_under_faults_with_a_handle),
      TALLY_ENTRY(power_loss_across_a_checkpoint),
      TALLY_ENTRY(power_loss_across_a_checkpoint_with_a_handle),
      TALLY_ENTRY(power_loss_keeps_exactly_what_was_synced),
      TALLY_ENTRY(power_loss_in_a_migrated_spool),
      TALLY_ENTRY(power_loss_in_a_mixed_sequence),
      TALLY_ENTRY(power_loss_in_a_mixed_sequence_with_a_handle),
      TALLY_ENTRY(pruning_drains_under_faults_with_a_handle),
  };
  return tally::main_with(kEntries);
}
