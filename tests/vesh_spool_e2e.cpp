// vesh-spool end to end, as a person uses it: the built tool run as a child
// process against a scratch home, command after command (send, list, peek,
// wait in the background then send, drain, check, show), every --json
// document read with a real JSON reader, and every bad input refused with
// one line, its documented exit status and nothing changed on disk.
#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesh/common/sqlite.h"
#include "vesh/common/types.h"
#include "vesh/common/wrapper_state.h"
#include "vesh/platform/platform.h"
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

  vesh::platform::ProcessResult run(std::vector<std::string> args) const {
    vesh::platform::ProcessSpec spec;
    spec.args = {VESH_SPOOL_TOOL};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = {{"QEL_HOME", vesh::platform::path_to_utf8(home)}};
    return REQUIRE_OK_MSG(vesh::platform::run_process(spec), "starting vesh-spool must succeed");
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
      send_from_stdin(s, "from stdin\nsecond line\n", {"send", "alpha", "--deferred"});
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
  // With --json a refusal that reached a command is a document too.
  json refused = s.doc({"peek", "nobody"}, 4);
  ASSERT_EQ(refused["error"]["status"].get<int>(), 4);
  // A list that meets the damaged spool still lists the others.
  json listed = s.doc({"list"}, 1);
  ASSERT_EQ(listed["agents"].size(), 2u);
  ASSERT_EQ(listed["agents"][0]["agent"].get<std::string>(), "alpha");
  ASSERT_EQ_MSG(listed["agents"][0]["pending"].get<int>(), 1, "the message sent first is kept");
  ASSERT_EQ(listed["agents"][1]["agent"].get<std::string>(), "broken");
  ASSERT_MSG(listed["agents"][1].contains("error"), "the damaged spool's entry names its error");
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

  t.both({"drain", "alpha", "--non-deferred"});
  t.run({"drain", "alpha", "--one"});
  t.both({"drain", "alpha"});
  t.both({"wait", "alpha", "--timeout", "0"});
  t.run({"send", "alpha", "again"});
  t.both({"wait", "alpha", "--timeout", "0", "--non-deferred"});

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
  t.both({"--root", t.file_text, "list"});
  t.both({"--root", "", "list"});
  t.run({"peek"});
  t.run({"frobnicate"});
  t.run({"list", "--bogus"});
  t.run({"wait", "alpha", "--timeout"});
  t.run({"--json=1", "list"});
  t.run({});

  t.run({"--help"});
  for (std::string_view cmd : {"list", "peek", "send", "drain", "wait", "check", "show"})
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

// --help: the tool's and each command's, with the exit statuses.
TALLY_CHECK(help_for_the_tool_and_each_command) {
  Session s;
  std::string top = s.ok({"--help"});
  for (std::string_view word : {"list", "peek", "send", "drain", "wait", "check", "show", "--root",
                                "--json", "Exit status"}) {
    ASSERT_MSG(top.find(word) != std::string::npos, "the help must name ", word);
  }
  ASSERT_EQ(s.ok({"help"}), top);
  for (std::string_view cmd : {"list", "peek", "send", "drain", "wait", "check", "show"}) {
    std::string h = s.ok({std::string(cmd), "--help"});
    ASSERT_MSG(h.starts_with("Usage: vesh-spool") && h.find(std::string(cmd)) != std::string::npos,
               "the help of ", cmd, ": ", tally::quote(h));
  }
  ASSERT_MSG(s.ok({"wait", "--help"}).find("--timeout") != std::string::npos, "wait's help names --timeout");
  ASSERT_MSG(!vesh::platform::exists(s.home), "help must create nothing");
}

}  // namespace

int main() {
  static constexpr tally::TestEntry kEntries[] = {
      TALLY_ENTRY(a_session_send_list_peek_wait_drain_check_show),
      TALLY_ENTRY(a_spool_of_an_earlier_schema),
      TALLY_ENTRY(bad_inputs_are_refused_with_one_line_and_change_nothing),
      TALLY_ENTRY(every_command_prints_as_the_transcript_holds),
      TALLY_ENTRY(help_for_the_tool_and_each_command),
  };
  return tally::main_with(kEntries);
}
