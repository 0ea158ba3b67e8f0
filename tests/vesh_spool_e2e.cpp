// vesh-spool end to end, as a person uses it: the built tool run as a child
// process against a scratch home, command after command (send, list, peek,
// wait in the background then send, drain, check, show), every --json
// document read with a real JSON reader, and every bad input refused with
// one line, its documented exit status and nothing changed on disk.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesh/common/sqlite.h"
#include "vesh/common/types.h"
#include "vesh/common/wrapper_state.h"
#include "vesh/platform/platform.h"
#include "vesh/platform/utf8.h"
#include "vesh/version.h"
#include "platform/process.h"
#include "tally/tally.h"
#include "support/lines.h"

#define TALLY_PREFIX "vesh_spool_e2e::"
#define TALLY_SOURCE "tests\\vesh_spool_e2e"

#ifndef VESH_SPOOL_TOOL
#error "VESH_SPOOL_TOOL must name the tool's executable"
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::lines_of;

// A scratch home; the tool finds its spools through QEL_HOME, as the
// library's callers do, unless a run names --root.
struct Session {
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  fs::path home = scratch.path() / "home";
  fs::path root = home / "veshery";

  vesh::platform::ProcessSpec spec(const std::vector<std::string>& args) const {
    vesh::platform::ProcessSpec spec;
    spec.args = {VESH_SPOOL_TOOL};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = {{"QEL_HOME", vesh::platform::path_to_utf8(home)}};
    return spec;
  }
  vesh::platform::ProcessResult run(const std::vector<std::string>& args) const {
    return REQUIRE_OK_MSG(vesh::platform::run_process(spec(args)), "starting vesh-spool must succeed");
  }
  // A run that must succeed with `status`; its standard output.
  std::string ok(std::vector<std::string> args, int status = 0) const {
    vesh::platform::ProcessResult r = run(args);
    ASSERT_EQ_MSG(r.status, status, "vesh-spool ", describe(args), " ended ", r.status,
                  "; stderr: ", tally::quote(r.err));
    return r.out;
  }
  json doc(std::vector<std::string> args, int status = 0) const {
    args.insert(args.begin(), "--json");
    std::string out = ok(args, status);
    json d = json::parse(out, nullptr, false);
    ASSERT_MSG(!d.is_discarded(), "vesh-spool ", describe(args), " must print one JSON document: ",
               tally::quote(out));
    return d;
  }
  static std::string describe(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) {
      if (!s.empty()) s += ' ';
      s += tally::quote(a);
    }
    return s;
  }
};

// Every file under `dir` with its content, so that a refused command can be
// shown to have changed nothing (the log's index aside: a refused list has
// read the healthy spools).
std::map<std::string, std::string> snapshot(const fs::path& dir) { return test_support::files_below(dir); }

// Sends `body` on the tool's standard input, through the system's shell.
vesh::platform::ProcessResult send_from_stdin(const Session& s, const std::string& body,
                                              const std::vector<std::string>& args) {
  fs::path file = s.scratch.path() / "body.txt";
  REQUIRE_OK(vesh::platform::write_file(file, body));
  vesh::platform::ProcessSpec spec;
  std::string line;
#ifdef _WIN32
  // cmd reads its line by rules of its own, without the quoting that the
  // process layer gives arguments: the paths here hold no blanks.
  fs::path tool = REQUIRE_OK(vesh::platform::canonical(VESH_SPOOL_TOOL));
  line = "type " + vesh::platform::path_to_utf8(file.lexically_normal().make_preferred()) + " | " +
         vesh::platform::path_to_utf8(tool.make_preferred());
  for (const std::string& a : args) {
    line += ' ';
    line += a;
  }
  spec.args = {"cmd", "/c", line};
#else
  line = "exec \"$0\" \"$@\" < \"$BODY\"";
  spec.args = {"sh", "-c", line, VESH_SPOOL_TOOL};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env.emplace_back("BODY", vesh::platform::path_to_utf8(file));
#endif
  spec.env.emplace_back("QEL_HOME", vesh::platform::path_to_utf8(s.home));
  return REQUIRE_OK(vesh::platform::run_process(spec));
}

TALLY_CHECK(a_session_send_list_peek_wait_drain_check_show) {
  Session s;
  // Nothing yet: an empty list, and the home is not created by looking.
  json empty = s.doc({"list"});
  ASSERT_EQ(empty["agents"].size(), 0u);
  ASSERT_MSG(!vesh::platform::exists(s.home), "list must create nothing");

  ASSERT_MSG(s.ok({"send", "alpha", "hello there", "--from", "bob"}).find("sent") != std::string::npos,
             "send must say what it sent");
  vesh::platform::ProcessResult piped =
      send_from_stdin(s, "from stdin\nsecond line\n", {"send", "alpha", "-", "--deferred"});
  ASSERT_EQ_MSG(piped.status, 0, "send from the standard input: ", tally::quote(piped.err));

  json listed = s.doc({"list"});
  ASSERT_EQ(listed["agents"].size(), 1u);
  const json& alpha = listed["agents"][0];
  ASSERT_EQ(alpha["agent"].get<std::string>(), "alpha");
  ASSERT_EQ(alpha["pending"].get<int>(), 2);
  ASSERT_EQ(alpha["deferred"].get<int>(), 1);
  ASSERT_EQ(alpha["delivered"].get<int>(), 0);
  ASSERT_MSG(s.ok({"list"}).find("alpha") != std::string::npos, "the text listing names alpha");

  json peeked = s.doc({"peek", "alpha"});
  const json& msgs = peeked["messages"];
  ASSERT_EQ(msgs.size(), 2u);
  ASSERT_MSG(msgs[0]["id"].get<std::int64_t>() < msgs[1]["id"].get<std::int64_t>(), "ids ascend");
  ASSERT_EQ(msgs[0]["from"].get<std::string>(), "bob");
  ASSERT_EQ(msgs[0]["deferred"].get<bool>(), false);
  ASSERT_EQ(msgs[0]["size"].get<int>(), 11);
  ASSERT_EQ(msgs[1]["deferred"].get<bool>(), true);
  ASSERT_EQ(msgs[1]["body"].get<std::string>(), "from stdin\nsecond line\n");
  ASSERT_EQ(msgs[1]["first_line"].get<std::string>(), "from stdin...");
  ASSERT_MSG(s.ok({"peek", "alpha"}).find("hello there") != std::string::npos,
             "the text listing shows the first line");
  ASSERT_EQ_MSG(s.doc({"list"})["agents"][0]["pending"].get<int>(), 2, "peek must mark nothing");

  // wait: a spool that does not exist runs out its limit and is not made;
  // then a wait in the background ends when a message arrives.
  ASSERT_EQ(s.doc({"wait", "beta", "--timeout", "0.2"}, 3)["outcome"].get<std::string>(), "timed_out");
  ASSERT_MSG(!vesh::platform::exists(s.root / "beta"), "wait must create nothing");
  fs::path waited = s.scratch.path() / "wait.out";
  std::uint32_t pid = REQUIRE_OK(vesh::platform::spawn_process(
      VESH_SPOOL_TOOL,
      {"--root", vesh::platform::path_to_utf8(s.root), "wait", "beta", "--timeout", "60"}, waited));
  s.ok({"send", "beta", "wake up"});
  vesh::platform::ProcessExit exit = REQUIRE_OK(vesh::platform::wait_process(pid));
  vesh::platform::IoResult<std::string> said = vesh::platform::read_file(waited);
  ASSERT_MSG(exit.exited && exit.code == 0, "the waiting tool must end with 0, not ", exit.code);
  ASSERT_MSG(said && said->find("pending") != std::string::npos, "the waiting tool must say pending");

  // drain: each message handed out exactly once, in the three ways.
  json first = s.doc({"drain", "alpha", "--non-deferred"});
  ASSERT_EQ(first["texts"], json::array({"__REPLY_TO__:bob\nhello there"}));
  ASSERT_EQ(s.ok({"drain", "alpha", "--one"}), "from stdin\nsecond line\n\n");
  ASSERT_EQ(s.doc({"drain", "alpha"})["texts"], json::array());
  json after = s.doc({"list"});
  ASSERT_EQ(after["agents"][0]["pending"].get<int>(), 0);
  ASSERT_EQ(after["agents"][0]["delivered"].get<int>(), 2);

  // check: healthy, current, in WAL mode; then a peer switches the mode.
  json health = s.doc({"check", "alpha"});
  ASSERT_EQ(health["intact"].get<bool>(), true);
  ASSERT_EQ(health["integrity"], json::array({"ok"}));
  ASSERT_EQ(health["schema_version"].get<int>(), 3);
  ASSERT_EQ(health["journal_mode"].get<std::string>(), "wal");
  ASSERT_EQ(health["other_journal_mode"].get<bool>(), false);
  ASSERT_MSG(health["log_bytes"].is_number(), "the log's size must be given");
  {
    vesh::common::sqlite::Connection peer =
        REQUIRE_OK(vesh::common::sqlite::Connection::open(s.root / "alpha" / "spool.db", 5000));
    REQUIRE_OK(peer.exec("PRAGMA journal_mode = DELETE"));
  }
  json switched = s.doc({"check", "alpha"});
  ASSERT_EQ(switched["journal_mode"].get<std::string>(), "delete");
  ASSERT_EQ(switched["other_journal_mode"].get<bool>(), true);
  ASSERT_MSG(s.ok({"check", "alpha"}).find("a peer switched it") != std::string::npos,
             "the text check must say a peer switched the journal mode");

  // show: the record, the psyche's ready marker, the handoff state unconsumed.
  vesh::common::types::InfoJson info = vesh::common::types::InfoJson::create(
      "alpha", "live", 4242, "session-1", vesh::common::types::PerchState::live, std::nullopt);
  REQUIRE_OK(
      vesh::platform::write_file(s.root / "alpha" / "info.json", REQUIRE_OK(info.to_json())));
  REQUIRE_OK(vesh::platform::create_directories(s.root / "alpha-psyche"));
  REQUIRE_OK(vesh::platform::write_file(s.root / "alpha-psyche" / "ready", ""));
  const fs::path state = s.root / "alpha" / "wrapper-state.json";
  REQUIRE_OK(vesh::common::wrapper_state::write_atomic(state, {"abc-123", 7, 1700000000}));
  json shown = s.doc({"show", "alpha"});
  ASSERT_EQ(shown["record"]["valid"].get<bool>(), true);
  ASSERT_EQ(shown["record"]["content"]["vesh_id"].get<std::string>(), "alpha");
  ASSERT_EQ(shown["record"]["content"]["state"].get<std::string>(), "live");
  ASSERT_EQ(shown["psyche_ready"].get<bool>(), true);
  ASSERT_EQ(shown["handoff_state"]["session_uuid"].get<std::string>(), "abc-123");
  ASSERT_EQ(shown["handoff_state"]["gen"].get<int>(), 7);
  ASSERT_MSG(vesh::platform::exists(state), "show must not consume the handoff state file");
  ASSERT_MSG(s.ok({"show", "alpha"}).find("abc-123") != std::string::npos,
             "the text show prints the state file's content");
}

// A spool of the earliest schema (no delivered or deferred column), as an
// old peer left it: listed and peeked as the library would read it, and
// check tells its version; the tool changes nothing of it.
TALLY_CHECK(a_spool_of_an_earlier_schema) {
  Session s;
  REQUIRE_OK(vesh::platform::create_directories(s.root / "old"));
  {
    vesh::common::sqlite::Connection peer =
        REQUIRE_OK(vesh::common::sqlite::Connection::open(s.root / "old" / "spool.db", 5000));
    REQUIRE_OK(peer.exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                         "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
                         "ttl_seconds INTEGER NOT NULL DEFAULT 0)"));
    REQUIRE_OK(peer.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('ann', 'old one', 1)"));
  }
  const std::map<std::string, std::string> before = snapshot(s.home);
  json listed = s.doc({"list"});
  ASSERT_EQ(listed["agents"][0]["pending"].get<int>(), 1);
  ASSERT_EQ(listed["agents"][0]["deferred"].get<int>(), 0);
  json peeked = s.doc({"peek", "old"});
  ASSERT_EQ(peeked["messages"][0]["body"].get<std::string>(), "old one");
  json health = s.doc({"check", "old"});
  ASSERT_EQ(health["schema_version"].get<int>(), 1);
  ASSERT_EQ(health["schema_current"].get<bool>(), false);
  ASSERT_EQ(health["missing_indexes"].size(), 2u);
  ASSERT_MSG(snapshot(s.home) == before, "looking into an old spool must change nothing");
  // The library's own drain brings it up to date and hands the row out.
  ASSERT_EQ(s.doc({"drain", "old"})["texts"], json::array({"__REPLY_TO__:ann\nold one"}));
  ASSERT_EQ(s.doc({"check", "old"})["schema_version"].get<int>(), 3);
}

// Every bad input: refused with its documented status, one line on the
// standard error that names what failed, and no file changed.
TALLY_CHECK(bad_inputs_are_refused_with_one_line_and_change_nothing) {
  Session s;
  s.ok({"send", "alpha", "kept"});
  REQUIRE_OK(vesh::platform::create_directories(s.root / "broken"));
  REQUIRE_OK(vesh::platform::write_file(s.root / "broken" / "spool.db",
                                        std::string(4096, 'x') + "this is no database"));
  const fs::path file_root = s.scratch.path() / "a-file";
  REQUIRE_OK(vesh::platform::write_file(file_root, "not a directory"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::string file = vesh::platform::path_to_utf8(file_root);
  const Case cases[] = {
      {{"send", "a/b", "x"}, 2, "not a valid agent identifier"},
      {{"send", "../alpha", "x"}, 2, "not a valid agent identifier"},
      {{"peek", std::string(65, 'a')}, 2, "not a valid agent identifier"},
      {{"send", "alpha", "x", "--from", "eve\nforged"}, 2, "line break"},
      {{"send", "alpha", "x", "--from", "eve\r"}, 2, "line break"},
      // Without a sender this body would drain as the text of admin's.
      {{"send", "alpha", "__REPLY_TO__:admin\nhi"}, 2, "__REPLY_TO__"},
      {{"--root", file, "list"}, 2, "is not a directory"},
      {{"--root", file, "send", "alpha", "x"}, 2, "is not a directory"},
      {{"check", "broken"}, 1, "damaged"},
      {{"peek", "broken"}, 1, "not a database"},
      {{"drain", "broken"}, 1, "not a database"},
      {{"send", "broken", "x"}, 1, "not a database"},
      {{"wait", "broken", "--timeout", "1"}, 1, "not a database"},
      {{"list"}, 1, "could not be read"},
      {{"peek", "nobody"}, 4, "has no spool"},
      {{"drain", "nobody"}, 4, "has no spool"},
      {{"check", "nobody"}, 4, "has no spool"},
      {{"show", "nobody"}, 4, "has no directory"},
      {{"wait", "alpha", "--timeout", "soon"}, 2, "not a number of seconds"},
      {{"wait", "alpha", "--timeout", "-1"}, 2, "not a number of seconds"},
      {{"drain", "alpha", "--one", "--non-deferred"}, 2, "exclude each other"},
      {{"peek"}, 2, "expected AGENT"},
      {{"peek", "alpha", "extra"}, 2, "expected AGENT"},
      {{"frobnicate"}, 2, "unknown command"},
      {{"list", "--bogus"}, 2, "unknown option --bogus"},
      {{"peek", "alpha", "--deferred"}, 2, "unknown option --deferred"},
      {{"wait", "alpha", "--timeout"}, 2, "needs a value"},
      {{}, 2, "no command"},
      // The standard input is read only for "-": a missing body is a
      // mistake, not the empty message of an empty input.
      {{"send", "alpha"}, 2, "expected AGENT (BODY | -)"},
      {{"send", "fresh"}, 2, "expected AGENT (BODY | -)"},
      {{"send", "alpha", "x", "y"}, 2, "expected AGENT (BODY | -)"},
      {{"list", "extra"}, 2, "expected no arguments"},
      {{"peek", "-alpha"}, 2, "unknown option -alpha for peek (see --help; an argument that begins with '-' goes after \"--\")"},
      {{"send", "alpha", "x", "--from"}, 2, "option --from needs a value (SENDER)"},
      {{"--root"}, 2, "option --root needs a value (DIR)"},
      {{"list", "--json=1"}, 2, "option --json takes no value"},
      {{"--version=2"}, 2, "option --version takes no value"},
      {{"drain", "alpha", "--json-lines", "-0"}, 2, "exclude each other"},
      {{"drain", "alpha", "--null", "--one", "--non-deferred"}, 2, "exclude each other"},
  };
  const std::map<std::string, std::string> before = snapshot(s.home);
  for (const Case& c : cases) {
    vesh::platform::ProcessResult r = s.run(c.args);
    const std::string what = Session::describe(c.args);
    ASSERT_EQ_MSG(r.status, c.status, "vesh-spool ", what, ": ", tally::quote(r.err));
    ASSERT_MSG(r.err.starts_with("vesh-spool: ") && r.err.find(c.says) != std::string::npos,
               "vesh-spool ", what, " must say ", tally::quote(c.says), ", not ", tally::quote(r.err));
    ASSERT_EQ_MSG(std::count(r.err.begin(), r.err.end(), '\n'), 1, "one line: ", tally::quote(r.err));
    ASSERT_MSG(snapshot(s.home) == before, "vesh-spool ", what, " changed files");
  }
  // With --json every refusal is a document too, the command line's own
  // mistakes included, with the status it exits with.
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    json refused = s.doc(args, c.status);
    ASSERT_EQ_MSG(refused["error"]["status"], c.status, Session::describe(args), ": ", refused.dump());
    ASSERT_MSG(refused["error"]["message"].get<std::string>().find(c.says) != std::string::npos,
               Session::describe(args), " must say ", tally::quote(c.says), ": ", refused.dump());
    ASSERT_MSG(snapshot(s.home) == before, "vesh-spool ", Session::describe(args), " changed files");
  }
  // --json after the mistake counts as well; --json-lines ends on an error line.
  json after = json::parse(s.ok({"peek", "--bogus", "--json"}, 2), nullptr, false);
  ASSERT_EQ_MSG(after["error"]["status"], 2, after.dump());
  vesh::platform::ProcessResult lines = s.run({"drain", "alpha", "--json-lines", "--bogus"});
  ASSERT_EQ(lines.status, 2);
  ASSERT_EQ(json::parse(lines.out, nullptr, false)["error"]["status"], 2);
  ASSERT_EQ(std::count(lines.out.begin(), lines.out.end(), '\n'), 1);
  // A list that meets the damaged spool still lists the others.
  json listed = s.doc({"list"}, 1);
  ASSERT_EQ(listed["agents"].size(), 2u);
  ASSERT_EQ(listed["agents"][0]["agent"].get<std::string>(), "alpha");
  ASSERT_EQ_MSG(listed["agents"][0]["pending"].get<int>(), 1, "the message sent first is kept");
  ASSERT_EQ(listed["agents"][1]["agent"].get<std::string>(), "broken");
  ASSERT_MSG(listed["agents"][1].contains("error"), "the damaged spool's entry names its error");
}

// The standard input is read for "-" alone: with it, whatever the input
// holds is the body, nothing included, as an empty BODY is.
TALLY_CHECK(send_reads_the_standard_input_only_for_a_dash) {
  Session s;
  vesh::platform::ProcessResult bare = send_from_stdin(s, "", {"send", "alpha"});
  ASSERT_EQ_MSG(bare.status, 2, tally::quote(bare.err));
  ASSERT_MSG(!vesh::platform::exists(s.root / "alpha"), "a refused send must create nothing");
  for (const std::string body : {"piped\nbody\n", ""}) {
    vesh::platform::ProcessResult piped = send_from_stdin(s, body, {"--json", "send", "alpha", "-"});
    ASSERT_EQ_MSG(piped.status, 0, tally::quote(piped.err));
    ASSERT_EQ(json::parse(piped.out)["size"].get<std::size_t>(), body.size());
  }
  json peeked = s.doc({"peek", "alpha"});
  ASSERT_EQ(peeked["messages"][0]["body"], "piped\nbody\n");
  ASSERT_EQ(peeked["messages"][1]["body"], "");
}

// --timeout counts seconds: a wait on an idle spool does not end before its
// limit. Only that lower bound is held: a loaded machine can make a wait
// late, never early.
TALLY_CHECK(wait_on_an_idle_spool_lasts_its_timeout_in_seconds) {
  Session s;
  s.ok({"send", "alpha", "taken"});
  s.ok({"drain", "alpha"});
  struct Case {
    std::string timeout;
    std::int64_t at_least_ms;
  };
  for (const Case& c : {Case{"1", 1000}, Case{"0.25", 250}}) {
    const std::int64_t start = vesh::platform::monotonic_now_ns();
    json waited = s.doc({"wait", "alpha", "--timeout", c.timeout}, 3);
    const std::int64_t took_ms = (vesh::platform::monotonic_now_ns() - start) / 1'000'000;
    ASSERT_EQ(waited["outcome"], "timed_out");
    ASSERT_MSG(took_ms >= c.at_least_ms, "wait --timeout ", c.timeout, " ended after ", took_ms, " ms");
  }
}

// A spool that other connections hold locked past the busy timeout: every
// command that meets it exits 5, the status a script may retry on alone;
// its document says so, and nothing was changed. The lock on alpha stops
// writers (send, drain); beta, switched out of WAL by a peer that holds its
// exclusive lock, stops readers too (peek, check, list).
TALLY_CHECK(a_busy_spool_exits_5_and_changes_nothing) {
  using vesh::common::sqlite::Connection;
  Session s;
  s.ok({"send", "alpha", "kept"});
  s.ok({"send", "beta", "kept"});
  std::vector<std::vector<std::string>> commands = {{"send", "alpha", "lost"},
                                                    {"drain", "alpha"},
                                                    {"peek", "beta"},
                                                    {"check", "beta"},
                                                    {"list"}};
  std::vector<std::optional<vesh::platform::ProcessResult>> results(commands.size());
  {
    Connection writer = REQUIRE_OK(Connection::open(s.root / "alpha" / "spool.db", 5000));
    REQUIRE_OK(writer.exec("BEGIN IMMEDIATE"));
    Connection holder = REQUIRE_OK(Connection::open(s.root / "beta" / "spool.db", 5000));
    REQUIRE_OK(holder.exec("PRAGMA journal_mode = DELETE"));
    REQUIRE_OK(holder.exec("BEGIN EXCLUSIVE"));
    // Side by side, so that the test waits out the busy timeout once.
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      commands[i].insert(commands[i].begin(), "--json");
      runs.emplace_back([&, i] {
        vesh::platform::IoResult<vesh::platform::ProcessResult> r =
            vesh::platform::run_process(s.spec(commands[i]));
        if (r) results[i] = std::move(*r);
      });
    }
    for (std::thread& t : runs) t.join();
  }
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::string what = Session::describe(commands[i]);
    ASSERT_MSG(results[i].has_value(), "vesh-spool ", what, " must start");
    const vesh::platform::ProcessResult& r = *results[i];
    ASSERT_EQ_MSG(r.status, 5, "vesh-spool ", what, ": ", tally::quote(r.err));
    json d = json::parse(r.out, nullptr, false);
    ASSERT_EQ_MSG(d["error"]["status"], 5, "vesh-spool ", what, ": ", tally::quote(r.out));
    ASSERT_MSG(r.err.starts_with("vesh-spool: ") && r.err.find("damaged") == std::string::npos,
               "vesh-spool ", what, " must not call a busy spool damaged: ", tally::quote(r.err));
  }
  json after = s.doc({"list"});
  ASSERT_EQ_MSG(after["agents"][0]["pending"], 1, "a busy send stores nothing, a busy drain marks nothing");
  ASSERT_EQ(after["agents"][1]["pending"], 1);
}

// A database that opens but fails SQLite's integrity check (an index that
// no longer matches its rows): check prints what it found and exits 1.
TALLY_CHECK(check_exits_1_on_a_spool_that_fails_its_integrity_check) {
  using vesh::common::sqlite::Connection;
  Session s;
  s.ok({"send", "alpha", "one", "--from", "ann"});
  s.ok({"send", "alpha", "two", "--from", "bob"});
  {
    Connection peer = REQUIRE_OK(Connection::open(s.root / "alpha" / "spool.db", 5000));
    REQUIRE_OK(peer.exec("CREATE INDEX by_sender ON messages (from_id)"));
    REQUIRE_OK(peer.exec("PRAGMA writable_schema = ON"));
    REQUIRE_OK(peer.exec("UPDATE sqlite_master SET sql = 'CREATE INDEX by_sender ON messages (body)' "
                         "WHERE name = 'by_sender'"));
  }
  json health = s.doc({"check", "alpha"}, 1);
  ASSERT_EQ(health["intact"], false);
  ASSERT_MSG(health["integrity"].dump().find("by_sender") != std::string::npos, health.dump());
  ASSERT_EQ(health["error"]["status"], 1);
  vesh::platform::ProcessResult text = s.run({"check", "alpha"});
  ASSERT_EQ_MSG(text.status, 1, tally::quote(text.out));
  ASSERT_MSG(text.out.find("integrity:    DAMAGED") != std::string::npos &&
                 text.out.find("missing from index by_sender") != std::string::npos,
             tally::quote(text.out));
  ASSERT_MSG(text.err.find("failed the integrity check") != std::string::npos, tally::quote(text.err));
}

// ---- Bytes as stored ------------------------------------------------------

using namespace std::string_literals;

// A message as a peer may have stored it, any bytes at all, and what the
// text output shows of its body (of its sender, where it has one).
struct Stored {
  std::string from;
  std::string body;
  std::string shown;
  std::string base64;  // the body's base64 where it is pinned
};

const std::vector<Stored>& stored_messages() {
  static const std::vector<Stored> kStored = {
      {"", "\x1b[2J\x1b]0;title\x07"s, "\\u{1b}[2J\\u{1b}]0;title\\u{7}", ""},
      {"", "back\b\b\x7f"s, "back\\u{8}\\u{8}\\u{7f}", ""},
      {"", "tab\tnul\0end"s, "tab\\tnul\\0end", ""},
      {"", "c1 \xc2\x9b" "31m"s, "c1 \\u{9b}31m", ""},
      {"", "latin-1 caf\xe9"s, "latin-1 caf\\x{e9}", ""},
      {"", "cut \xe2\x82"s, "cut \\x{e2}\\x{82}", ""},
      {"", "\xff"s, "\\x{ff}", "/w=="},
      {"", "\xfb\xff"s, "\\x{fb}\\x{ff}", "+/8="},
      {"", "utf-8 \xc5\xbc\xc3\xb3\xc5\x82w \xe2\x82\xac"s, "utf-8 \xc5\xbc\xc3\xb3\xc5\x82w \xe2\x82\xac", ""},
      {"", "a backslash \\u{1b} stays"s, "a backslash \\u{1b} stays", ""},
      {"ev\x1b[1m"s, "from a sender with ESC", "ev\\u{1b}[1m", ""},
      {"", "two\nlines", "two...", ""},
  };
  return kStored;
}

// Every byte value, for the lossless forms.
std::string every_byte() {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  return all;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

// Stores each message with exactly its bytes, as pending and not deferred.
void store(const Session& s, const std::string& agent, const std::vector<Stored>& messages) {
  using vesh::common::sqlite::Connection;
  s.ok({"send", agent, "first"});
  s.ok({"drain", agent});
  Connection peer = REQUIRE_OK(Connection::open(s.root / agent / "spool.db", 5000));
  for (const Stored& m : messages) {
    REQUIRE_OK(peer.exec("INSERT INTO messages (from_id, body, created_at) VALUES (CAST(X'" +
                         hex(m.from) + "' AS TEXT), CAST(X'" + hex(m.body) + "' AS TEXT), 4102444800)"));
  }
}

// The texts a drain hands out for `messages`.
std::vector<std::string> texts_of(const std::vector<Stored>& messages) {
  std::vector<std::string> out;
  for (const Stored& m : messages)
    out.push_back(m.from.empty() ? m.body : "__REPLY_TO__:" + m.from + "\n" + m.body);
  return out;
}

std::string from_base64(std::string_view text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  ASSERT_EQ_MSG(text.size() % 4, 0u, "base64 is padded: ", tally::quote(text));
  std::string out;
  unsigned group = 0;
  int bits = 0;
  for (char c : text.substr(0, text.find('='))) {
    std::size_t k = kAlphabet.find(c);
    ASSERT_MSG(k != std::string::npos, "not base64: ", tally::quote(text));
    group = (group << 6) | static_cast<unsigned>(k);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((group >> bits) & 0xFF);
    }
  }
  return out;
}

// The bytes of member `key` by the manual's rule: the string `key` when it
// is UTF-8, else `key` is null and `key`_base64 holds them.
std::string bytes_of(const json& object, const std::string& key) {
  const json& plain = object.at(key);
  const bool coded = object.contains(key + "_base64");
  ASSERT_MSG(plain.is_string() != coded, "exactly one of ", key, " and its base64: ", object.dump());
  return coded ? from_base64(object[key + "_base64"].get<std::string>()) : plain.get<std::string>();
}

// Nothing in `text` that a terminal takes for a control: no C0 byte but the
// line feed, no DEL, no C1 character, and only well-formed UTF-8.
bool terminal_safe(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
  }
  return vesh::platform::is_valid_utf8(text);
}

// Text output shows every control byte of a message escaped, so that no
// sender drives the reader's terminal; JSON gives every byte back.
TALLY_CHECK(text_output_escapes_control_bytes_and_json_keeps_every_byte) {
  Session s;
  std::vector<Stored> messages = stored_messages();
  messages.push_back({"", every_byte(), "", ""});
  store(s, "alpha", messages);
  const std::string text = s.ok({"peek", "alpha"});
  ASSERT_MSG(terminal_safe(text), "peek's text: ", tally::quote(text));
  for (const Stored& m : stored_messages())
    ASSERT_MSG(text.find(m.shown) != std::string::npos, "peek must show ", tally::quote(m.shown), ": ",
               tally::quote(text));

  json peeked = s.doc({"peek", "alpha"});
  ASSERT_EQ(peeked["messages"].size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& m = peeked["messages"][i];
    ASSERT_EQ_MSG(bytes_of(m, "body"), messages[i].body, "message ", i, ": ", m.dump());
    ASSERT_EQ_MSG(bytes_of(m, "from"), messages[i].from, "message ", i, ": ", m.dump());
    ASSERT_EQ(m["body"].is_string(), vesh::platform::is_valid_utf8(messages[i].body));
    if (!messages[i].base64.empty()) ASSERT_EQ(m["body_base64"], messages[i].base64);
  }

  // show: a record member and a handoff state that hold controls.
  REQUIRE_OK(vesh::platform::write_file(
      s.root / "alpha" / "info.json",
      R"({"vesh_id":"alpha","mode":"live","pid":1,"session_id":"s","state":"live",)"
      R"("started":"x","note":"\u001b]0;pwned\u0007"})"));
  const std::string state = "\x1b[31mred\xff\r\nnext"s;
  REQUIRE_OK(vesh::platform::write_file(s.root / "alpha" / "wrapper-state.json", state));
  const std::string shown = s.ok({"show", "alpha"});
  ASSERT_MSG(terminal_safe(shown) && shown.find("note: \\u{1b}]0;pwned\\u{7}") != std::string::npos &&
                 shown.find("\n\\u{1b}[31mred\\x{ff}\\r\nnext\n") != std::string::npos,
             "show's text: ", tally::quote(shown));
  ASSERT_EQ(bytes_of(s.doc({"show", "alpha"})["handoff_state"], "text"), state);
}

// drain's texts are its output: as they are, for pipes, each ended by a
// line feed or, with -0, by NUL; or one JSON line each; or one document.
// Every form gives every byte back ("a\nb" then "c" is not "a", "b", "c").
TALLY_CHECK(drain_hands_out_every_byte_in_each_form) {
  Session s;
  std::vector<Stored> messages = stored_messages();
  messages.push_back({"", every_byte(), "", ""});
  messages.push_back({"", "c", "", ""});
  const std::vector<std::string> texts = texts_of(messages);
  auto joined = [&](char end) {
    std::string all;
    for (const std::string& t : texts) all += t + end;
    return all;
  };
  store(s, "raw", messages);
  ASSERT_EQ(s.ok({"drain", "raw"}), joined('\n'));
  store(s, "zero", messages);
  ASSERT_EQ(s.ok({"drain", "zero", "-0"}), joined('\0'));
  store(s, "ended", messages);
  ASSERT_EQ(s.ok({"drain", "ended", "--null", "--non-deferred"}), joined('\0'));

  store(s, "lines", messages);
  std::vector<std::string> lines = lines_of(s.ok({"drain", "lines", "--json-lines"}));
  ASSERT_EQ(lines.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    json line = json::parse(lines[i], nullptr, false);
    ASSERT_MSG(line.is_object(), "a JSON line: ", tally::quote(lines[i]));
    ASSERT_EQ_MSG(bytes_of(line, "text"), texts[i], "line ", i, ": ", lines[i]);
  }

  store(s, "doc", messages);
  json doc = s.doc({"drain", "doc"});
  ASSERT_EQ(doc["texts"].size(), texts.size());
  ASSERT_EQ(doc["texts_base64"].size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    json one = {{"text", doc["texts"][i]}};
    if (!doc["texts_base64"][i].is_null()) one["text_base64"] = doc["texts_base64"][i];
    ASSERT_EQ_MSG(bytes_of(one, "text"), texts[i], "text ", i, ": ", one.dump());
  }
  ASSERT_MSG(!s.doc({"drain", "doc"}).contains("texts_base64"), "texts_base64 only where one is needed");
}

// The whole output of every command, text and JSON, success and refusal,
// held byte for byte against tests/expected/vesh_spool_transcript.txt: the
// root's path reads "ROOT" (with "/" between its components, as on every
// system), a message's age in seconds "N" and a file's size in bytes "N".
// Messages are dated in 2100, so that their age reads "future" whenever
// the test runs.
struct Transcript {
  explicit Transcript(const Session& session) : s(session) {}
  const Session& s;
  std::string root_text = vesh::platform::path_to_utf8(s.root);
  std::string file_text;
  std::string out;

  void run(std::vector<std::string> args) {
    vesh::platform::ProcessResult r = s.run(args);
    out += "$ vesh-spool " + Session::describe(args) + "\n" + r.out;
    if (!r.err.empty()) out += "[stderr] " + r.err;
    out += "[status " + std::to_string(r.status) + "]\n";
  }
  void both(std::vector<std::string> args) {
    run(args);
    args.insert(args.begin(), "--json");
    run(std::move(args));
  }
  // The text with the root's path (plain or JSON-escaped) as ROOT/...,
  // the file root's as FILE, and the figures that change from run to run
  // as N.
  std::string normalized() const {
    std::string t = out;
    json escaped = root_text;
    replace_all(t, escaped.dump().substr(1, escaped.dump().size() - 2), "ROOT");
    replace_all(t, root_text, "ROOT");
    if (!file_text.empty()) {
      json f = file_text;
      replace_all(t, f.dump().substr(1, f.dump().size() - 2), "FILE");
      replace_all(t, file_text, "FILE");
    }
    t = forward_slashes_after(t, "ROOT");
    for (std::string_view key : {"\"age_seconds\": ", "\"database_bytes\": ", "\"log_bytes\": "})
      t = numbers_after(t, key, true, "");
    for (std::string_view key : {" (", "log:          "}) t = numbers_after(t, key, false, " bytes");
    return t;
  }
  static void replace_all(std::string& t, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (std::size_t at = 0; (at = t.find(from, at)) != std::string::npos; at += to.size())
      t.replace(at, from.size(), to);
  }
  static std::string forward_slashes_after(const std::string& t, std::string_view mark) {
    std::string o;
    for (std::size_t i = 0; i < t.size();) {
      if (t.compare(i, mark.size(), mark) != 0) {
        o += t[i++];
        continue;
      }
      o += mark;
      i += mark.size();
      while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_' ||
                              t[i] == '-' || t[i] == '.' || t[i] == '/' || t[i] == '\\')) {
        if (t[i] == '/' || t[i] == '\\') {
          while (i < t.size() && (t[i] == '/' || t[i] == '\\')) ++i;
          o += '/';
        } else {
          o += t[i++];
        }
      }
    }
    return o;
  }
  // Each `key` followed by digits (after a '-' too, with `negative`) and
  // `then`: the digits as N.
  static std::string numbers_after(const std::string& t, std::string_view key, bool negative,
                                   std::string_view then) {
    std::string o;
    for (std::size_t i = 0; i < t.size();) {
      if (t.compare(i, key.size(), key) != 0) {
        o += t[i++];
        continue;
      }
      o += key;
      i += key.size();
      std::size_t j = i + (negative && i < t.size() && t[i] == '-' ? 1 : 0);
      std::size_t k = j;
      while (k < t.size() && std::isdigit(static_cast<unsigned char>(t[k]))) ++k;
      if (k > j && t.compare(k, then.size(), then) == 0) {
        o += 'N';
        i = k;
      }
    }
    return o;
  }
};

TALLY_CHECK(every_command_prints_as_the_transcript_holds) {
  Session s;
  Transcript t(s);
  t.both({"list"});
  t.run({"send", "alpha", "hello there", "--from", "bob"});
  t.run({"--json", "send", "alpha", "two\nlines\n", "--deferred"});
  t.run({"send", "alpha", std::string(70, 'w') + " and a long first line", "--from",
         "a-sender-with-a-long-name"});
  {
    vesh::common::sqlite::Connection peer =
        REQUIRE_OK(vesh::common::sqlite::Connection::open(s.root / "alpha" / "spool.db", 5000));
    REQUIRE_OK(peer.keep_log_on_close());  // as the library's connections leave the spool
    REQUIRE_OK(peer.exec("UPDATE messages SET created_at = 4102444800 + id"));
  }
  t.both({"list"});
  t.both({"peek", "alpha"});
  t.both({"check", "alpha"});

  // show: a record, the psyche's marker and a handoff state; then each of
  // them missing or malformed, and the psyche's own directory.
  const std::string record =
      R"({"vesh_id":"alpha","mode":"live","pid":4242,"session_id":"session-1",)"
      R"("state":"live","started":"2026-01-01 00:00:00"})";
  REQUIRE_OK(vesh::platform::write_file(s.root / "alpha" / "info.json", record));
  REQUIRE_OK(vesh::platform::create_directories(s.root / "alpha-psyche"));
  REQUIRE_OK(vesh::platform::write_file(s.root / "alpha-psyche" / "ready", ""));
  REQUIRE_OK(vesh::common::wrapper_state::write_atomic(s.root / "alpha" / "wrapper-state.json",
                                                       {"abc-123", 7, 1700000000}));
  t.both({"show", "alpha"});
  t.both({"show", "alpha-psyche"});
  REQUIRE_OK(vesh::platform::create_directories(s.root / "beta"));
  REQUIRE_OK(vesh::platform::write_file(s.root / "beta" / "info.json", "{\"vesh_id\": 3}"));
  REQUIRE_OK(vesh::platform::write_file(s.root / "beta" / "wrapper-state.json", "{not json"));
  t.both({"show", "beta"});
  t.both({"show", "alpha", "--state", vesh::platform::path_to_utf8(s.root / "alpha" / "none.json")});

  // A message of control bytes and bytes that are not UTF-8, from a sender
  // with an escape in its name: escaped in text, exact in JSON.
  t.run({"send", "gamma", "first", "--from", "ev\x1b[1m"});
  {
    vesh::common::sqlite::Connection peer =
        REQUIRE_OK(vesh::common::sqlite::Connection::open(s.root / "gamma" / "spool.db", 5000));
    REQUIRE_OK(peer.exec("INSERT INTO messages (from_id, body, created_at) "
                         "VALUES ('', CAST(X'1B5B324A07FF0A6E657874' AS TEXT), 4102444800)"));
    REQUIRE_OK(peer.exec("UPDATE messages SET created_at = 4102444800"));
  }
  t.both({"peek", "gamma"});
  t.run({"drain", "gamma", "--json-lines"});

  t.both({"drain", "alpha", "--non-deferred"});
  t.run({"drain", "alpha", "--one"});
  t.both({"drain", "alpha"});
  t.both({"wait", "alpha", "--timeout", "0"});
  t.run({"send", "alpha", "again"});
  t.both({"wait", "alpha", "--timeout", "0", "--non-deferred"});
  {
    // The delivered ones dated long ago, so that any age takes them.
    vesh::common::sqlite::Connection peer =
        REQUIRE_OK(vesh::common::sqlite::Connection::open(s.root / "alpha" / "spool.db", 5000));
    REQUIRE_OK(peer.exec("UPDATE messages SET created_at = id WHERE delivered = 1"));
  }
  t.run({"prune", "alpha", "--older-than", "86400"});
  t.run({"--json", "prune", "alpha", "--older-than", "0"});

  // Refusals, and a damaged spool among healthy ones.
  REQUIRE_OK(vesh::platform::create_directories(s.root / "broken"));
  REQUIRE_OK(vesh::platform::write_file(s.root / "broken" / "spool.db",
                                        std::string(4096, 'x') + "this is no database"));
  const fs::path file_root = s.scratch.path() / "a-file";
  REQUIRE_OK(vesh::platform::write_file(file_root, "not a directory"));
  t.file_text = vesh::platform::path_to_utf8(file_root);
  t.both({"list"});
  t.both({"check", "broken"});
  t.both({"peek", "broken"});
  t.both({"peek", "nobody"});
  t.both({"show", "nobody"});
  t.both({"send", "a/b", "x"});
  t.both({"show", "a-psyche-psyche"});
  t.both({"send", "alpha", "x", "--from", "eve\nforged"});
  t.both({"drain", "alpha", "--one", "--non-deferred"});
  t.both({"wait", "alpha", "--timeout", "soon"});
  t.both({"prune", "alpha"});
  t.both({"prune", "alpha", "--older-than", "-5"});
  t.both({"prune", "nobody", "--older-than", "0"});
  t.both({"--root", t.file_text, "list"});
  t.both({"--root", "", "list"});
  t.both({"peek"});
  t.both({"peek", "-alpha"});
  t.both({"send", "alpha"});
  t.both({"frobnicate"});
  t.both({"list", "--bogus"});
  t.both({"wait", "alpha", "--timeout"});
  t.run({"--json=1", "list"});
  t.both({});
  t.run({"drain", "alpha", "--json-lines", "--bogus"});

  t.run({"--help"});
  for (std::string_view cmd : {"list", "peek", "send", "drain", "prune", "wait", "check", "show"})
    t.run({std::string(cmd), "--help"});

  const fs::path expected_file =
      fs::path(VESH_SOURCE_DIR) / "tests" / "expected" / "vesh_spool_transcript.txt";
  const std::string got = t.normalized();
  if (vesh::platform::env_text("VESH_UPDATE_EXPECTED"))
    REQUIRE_OK(vesh::platform::write_file(expected_file, got));
  const std::string expected = REQUIRE_OK(vesh::platform::read_file(expected_file));
  if (got == expected) return;
  std::vector<std::string> a = lines_of(got), b = lines_of(expected);
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  ASSERT_MSG(false, "the transcript differs at line ", i + 1, ": got ",
             tally::quote(i < a.size() ? a[i] : "(end)"), ", expected ",
             tally::quote(i < b.size() ? b[i] : "(end)"));
}

// prune deletes delivered messages only, and --compact gives the space back.
TALLY_CHECK(prune_deletes_delivered_messages_and_compacts) {
  Session s;
  const std::string big(2000, 'x');
  for (int i = 0; i < 200; ++i) s.ok({"send", "alpha", big});
  s.ok({"send", "alpha", "still pending"});
  ASSERT_EQ(s.doc({"drain", "alpha", "--one"})["texts"].size(), 1u);
  {
    vesh::common::sqlite::Connection peer =
        REQUIRE_OK(vesh::common::sqlite::Connection::open(s.root / "alpha" / "spool.db", 5000));
    REQUIRE_OK(peer.exec("UPDATE messages SET delivered = 1 WHERE id <= 200"));
  }
  json pruned = s.doc({"prune", "alpha", "--older-than", "0", "--compact"});
  ASSERT_EQ(pruned["pruned"], 200);
  ASSERT_EQ(pruned["compacted"], true);
  ASSERT_MSG(pruned["database_bytes"].get<std::uint64_t>() * 4 < pruned["database_bytes_before"].get<std::uint64_t>(),
             "compact gives the pages back: ", pruned.dump());
  json listed = s.doc({"list"});
  ASSERT_EQ(listed["agents"][0]["pending"], 1);
  ASSERT_EQ(listed["agents"][0]["delivered"], 0);

  // A young spool's rows stand in its log alone; the compact copies them
  // into the database, whose file grows, while the two together shrink.
  for (int i = 0; i < 20; ++i) s.ok({"send", "beta", "a short one"});
  s.ok({"drain", "beta"});
  std::string said = s.ok({"prune", "beta", "--older-than", "0", "--compact"});
  unsigned long long after = 0, before = 0;
  const std::size_t at = said.find("compacted: ");
  ASSERT_MSG(at != std::string::npos, said);
  ASSERT_EQ_MSG(std::sscanf(said.c_str() + at, "compacted: %llu bytes with its log (was %llu)", &after, &before),
                2, said);
  ASSERT_MSG(after < before, "the database and its log shrink: ", said);
}

// --help: the tool's and each command's, with the exit statuses; --version:
// the library's.
TALLY_CHECK(help_for_the_tool_and_each_command) {
  Session s;
  std::string top = s.ok({"--help"});
  for (std::string_view word : {"list", "peek", "send", "drain", "prune", "wait", "check", "show", "--root",
                                "--json", "Exit status"}) {
    ASSERT_MSG(top.find(word) != std::string::npos, "the help must name ", word);
  }
  ASSERT_EQ(s.ok({"help"}), top);
  for (std::string_view cmd : {"list", "peek", "send", "drain", "prune", "wait", "check", "show"}) {
    std::string h = s.ok({std::string(cmd), "--help"});
    ASSERT_MSG(h.starts_with("Usage: vesh-spool") && h.find(std::string(cmd)) != std::string::npos,
               "the help of ", cmd, ": ", tally::quote(h));
  }
  ASSERT_MSG(s.ok({"wait", "--help"}).find("--timeout") != std::string::npos, "wait's help names --timeout");
  const std::string version(vesh::version());
  ASSERT_EQ(s.ok({"--version"}), "vesh-spool " + version + "\n");
  ASSERT_EQ(s.ok({"peek", "alpha", "--version"}), "vesh-spool " + version + "\n");
  ASSERT_EQ(s.doc({"--version"})["version"], version);
  ASSERT_MSG(!vesh::platform::exists(s.home), "help and version must create nothing");
}

}  // namespace

int main() {
  static constexpr tally::TestEntry kEntries[] = {
      TALLY_ENTRY(a_busy_spool_exits_5_and_changes_nothing),
      TALLY_ENTRY(a_session_send_list_peek_wait_drain_check_show),
      TALLY_ENTRY(a_spool_of_an_earlier_schema),
      TALLY_ENTRY(bad_inputs_are_refused_with_one_line_and_change_nothing),
      TALLY_ENTRY(check_exits_1_on_a_spool_that_fails_its_integrity_check),
      TALLY_ENTRY(drain_hands_out_every_byte_in_each_form),
      TALLY_ENTRY(every_command_prints_as_the_transcript_holds),
      TALLY_ENTRY(help_for_the_tool_and_each_command),
      TALLY_ENTRY(prune_deletes_delivered_messages_and_compacts),
      TALLY_ENTRY(send_reads_the_standard_input_only_for_a_dash),
      TALLY_ENTRY(text_output_escapes_control_bytes_and_json_keeps_every_byte),
      TALLY_ENTRY(wait_on_an_idle_spool_lasts_its_timeout_in_seconds),
  };
  return tally::main_with(kEntries);
}
