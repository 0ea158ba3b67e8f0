/*
 * Carries out the commands of the tool. run_command checks the root and calls the command's
 * handler, which checks its own arguments, calls the spool library or reads files, and puts the
 * outcome into a small result struct. print turns that struct into text lines or JSON members by
 * the output's form, with an overload of its own for drained texts. Nothing is written along the
 * way: Output gathers text and a JSON document, fail records an error and hands back the status
 * for the handler to return, and finish, which has to come last, writes it all out.
 */
#include "commands.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesh/common/error.h"
#include "vesh/common/json.h"
#include "vesh/common/quote.h"
#include "vesh/common/spool.h"
#include "vesh/common/spool_inspect.h"
#include "vesh/common/sqlite.h"
#include "vesh/common/types.h"
#include "vesh/common/veshery.h"
#include "vesh/common/wrapper_state.h"
#include "vesh/platform/platform.h"
#include "text.h"

namespace vesh_spool {

// Appends the underlying cause in parentheses when one is set, so a message "cannot open" with a
// cause reads "cannot open (reason)".
std::string describe(const vesh::common::Error& e) {
  std::string out = e.message;
  if (e.cause) out += " (" + e.cause.message() + ")";
  return out;
}

// Maps a library error to an exit status by its kind first and by the busy test second; whatever
// matches none of these is kFailed. Listed::status and cmd_check compare the result with kBusy, so
// a change here also changes what they report.
int status_of(const vesh::common::Error& e) {
  if (e.kind == vesh::common::ErrorKind::kNotFound) return kNotFound;
  // The library refused what it was given (a body that would forge the
  // reply line): bad input, nothing changed.
  if (e.kind == vesh::common::ErrorKind::kInvalidArgument) return kUsage;
  return vesh::common::sqlite::is_busy(e) ? kBusy : kFailed;
}

namespace {

namespace fs = std::filesystem;
namespace spool = vesh::common::spool;
namespace inspect = vesh::common::spool_inspect;
namespace veshery = vesh::common::veshery;
using veshery::AgentId;
using vesh::common::Json;
using Lines = std::vector<std::string>;

std::string text_of(const fs::path& p) { return vesh::platform::path_to_utf8(p); }

std::string shown(std::string_view s) { return vesh::common::quote(s); }

// The first line of `body`, at most `limit` bytes (cut between UTF-8
// characters), "..." where anything was left out.
std::string first_line(std::string_view body, std::size_t limit = 60) {
  // Either line break character ends the line. With none in the body the position is npos, and
  // substr then takes the whole body.
  std::size_t nl = body.find_first_of("\r\n");
  std::string_view line = body.substr(0, nl);
  // One break character at the very end does not count as something left out: "hi\n" has nl 2 and
  // size 3, so it gives "hi", while "hi\nyo" gives "hi...".
  bool cut = nl != std::string_view::npos && nl + 1 < body.size();
  if (line.size() > limit) {
    // line[end] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut
    // would split a character, so the cut moves back to where that character starts. With a limit
    // of 16 and a two-byte character at bytes 15 and 16, the cut moves to 15. The size test above
    // keeps line[end] in range.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    line = line.substr(0, end);
    cut = true;
  }
  // The dots come on top of the limit, so the result can be three bytes longer than it.
  std::string out(line);
  if (cut) out += "...";
  return out;
}

// Each unit is used until two of the next are reached, and the divisions round down: 119 gives
// "119s", 120 gives "2m", 7199 gives "119m", 7200 gives "2h" and 172800 gives "2d". A negative age
// means a creation time later than the clock reading.
std::string age_text(std::int64_t secs) {
  if (secs < 0) return "future";
  if (secs < 120) return std::to_string(secs) + "s";
  if (secs < 2 * 3600) return std::to_string(secs / 60) + "m";
  if (secs < 2 * 86400) return std::to_string(secs / 3600) + "h";
  return std::to_string(secs / 86400) + "d";
}

// Pads or keeps `s` to `width` columns (bytes; identifiers and numbers are
// ASCII).
std::string col(std::string s, std::size_t width) {
  // A longer text is kept whole and pushes the rest of its row to the right. The space added below
  // keeps it apart from the next column, so a width of 8 takes 9 bytes.
  if (s.size() < width) s.resize(width, ' ');
  return s + " ";
}

// A command's result printed by the renderer the output asks for: its text
// lines (text_of) or its JSON members (json_of).
template <class Result>
void print(Output& out, const Result& r) {
  // The json_of and lines_of overloads stand further down. They are found when the template is
  // instantiated, through the namespace of the result type, so a new result struct and its two
  // functions belong in this same namespace.
  if (out.json()) {
    out.members(json_of(r));
  } else {
    out.text(lines_of(r));
  }
}

// The agent of a command, checked once: a valid agent identifier (or, for
// show, the psyche identifier of one).
std::optional<AgentId> agent_of(const Invocation& inv, Output& out, int& status,
                                bool psyche_ok = false) {
  // Relies on the command's row asking for at least one argument; at() would throw on an empty
  // list.
  const std::string& text = inv.args.at(0);
  // The error inside the result is not passed on: the message below states the rule for
  // identifiers instead.
  vesh::common::Result<AgentId> id =
      psyche_ok ? AgentId::make_or_psyche(text) : AgentId::make(text);
  if (id) return std::move(*id);
  // status is written on failure alone. A caller starts it at kOk and returns it when no agent
  // comes back.
  status = out.fail(kUsage, std::string(inv.command->name) + ": " + shown(text) +
                                " is not a valid agent identifier (1 to 64 ASCII letters, "
                                "digits, '-' and '_')");
  return std::nullopt;
}

// A spool that must exist already (peek, drain, check): nothing is created
// for an agent that has none.
bool spool_exists(const Invocation& inv, const AgentId& agent, const fs::path& root, Output& out,
                  int& status) {
  // The test is for the agent's database file. As in agent_of, status is written on failure alone,
  // so callers can chain both checks with || and return status whichever of them failed.
  if (vesh::platform::exists(veshery::SpoolRoot(root).database(agent))) return true;
  status = out.fail(kNotFound, std::string(inv.command->name) + ": agent " + shown(agent.text()) +
                                   " has no spool under " + text_of(root));
  return false;
}

// ---- list ---------------------------------------------------------------

struct Listed {
  fs::path root;
  struct Row {
    std::string agent;
    // Holds either the counts or the error of this one spool, so that a spool that can't be read
    // still gets its row and the others are listed all the same.
    vesh::common::Result<inspect::Counts> counts;
  };
  std::vector<Row> rows;
  // kOk when every spool was read; kBusy when the only ones that were not
  // were busy, so that trying again can help; else kFailed.
  int status() const {
    // A busy row does not end the loop, because a later row may have failed for another reason,
    // and that outweighs it: busy then damaged gives kFailed, busy then read gives kBusy.
    int status = kOk;
    for (const Row& r : rows) {
      if (r.counts) continue;
      if (status_of(r.counts.error()) != kBusy) return kFailed;
      status = kBusy;
    }
    return status;
  }
};

Lines lines_of(const Listed& l) {
  // The widths here have to match those of the rows below. The last column is not padded.
  Lines out{col("AGENT", 24) + col("PENDING", 8) + col("DEFERRED", 8) + col("DELIVERED", 9) +
            "EXPIRED"};
  for (const Listed::Row& r : l.rows) {
    if (!r.counts) {
      // The error text takes the place of all four number columns.
      out.push_back(col(r.agent, 24) + "error: " + describe(r.counts.error()));
      continue;
    }
    const inspect::Counts& c = *r.counts;
    out.push_back(col(r.agent, 24) + col(std::to_string(c.pending), 8) +
                  col(std::to_string(c.deferred), 8) + col(std::to_string(c.delivered), 9) +
                  std::to_string(c.expired));
  }
  if (l.rows.empty()) out.push_back("(no spools under " + text_of(l.root) + ")");
  return out;
}

Json json_of(const Listed& l) {
  Json rows = Json::array();
  for (const Listed::Row& r : l.rows) {
    // A braced list of pairs that each start with a string becomes a JSON object, not an array.
    // The other json_of functions build their objects the same way.
    Json row = {{"agent", r.agent}};
    if (!r.counts) {
      // A row has either "error" or the four counts, so a reader can tell a failed spool by the
      // key.
      row["error"] = describe(r.counts.error());
    } else {
      row["pending"] = r.counts->pending;
      row["deferred"] = r.counts->deferred;
      row["delivered"] = r.counts->delivered;
      row["expired"] = r.counts->expired;
    }
    rows.push_back(std::move(row));
  }
  return {{"root", text_of(l.root)}, {"agents", std::move(rows)}};
}

// ---- peek ---------------------------------------------------------------

struct Peeked {
  AgentId agent;
  // One clock reading in epoch seconds, shared by all rows so that their ages can be compared.
  std::int64_t now;
  std::vector<inspect::Message> messages;
};

Lines lines_of(const Peeked& p) {
  // The widths are repeated in the row code below and have to be changed together with it.
  Lines out{col("ID", 8) + col("FROM", 16) + col("AGE", 7) + col("DEFERRED", 8) + col("SIZE", 8) +
            "FIRST LINE"};
  for (const inspect::Message& m : p.messages) {
    // Escaped here already (Output::text would do it too) so that the
    // columns are measured as they are shown.
    out.push_back(col(std::to_string(m.id), 8) +
                  col(m.from_id.empty() ? "-" : escaped(first_line(m.from_id, 16)), 16) +
                  col(age_text(p.now - m.created_at), 7) + col(m.deferred ? "yes" : "no", 8) +
                  col(std::to_string(m.body.size()), 8) + escaped(first_line(m.body)));
  }
  if (p.messages.empty()) out.push_back("(nothing pending)");
  return out;
}

Json json_of(const Peeked& p) {
  Json list = Json::array();
  for (const inspect::Message& m : p.messages) {
    Json j = {{"id", m.id}};
    put_bytes(j, "from", m.from_id);
    j["created_at"] = m.created_at;
    // Negative when the creation time is ahead of the clock; the text output shows "future" for
    // the same message.
    j["age_seconds"] = p.now - m.created_at;
    j["deferred"] = m.deferred;
    // The size counts the bytes of the whole body, not those of the first line shown.
    j["size"] = m.body.size();
    // For people: bytes that are not UTF-8 show as U+FFFD here; the body
    // beside it is exact.
    j["first_line"] = first_line(m.body);
    put_bytes(j, "body", m.body);
    list.push_back(std::move(j));
  }
  return {{"agent", p.agent.text()}, {"messages", std::move(list)}};
}

// ---- send ---------------------------------------------------------------

struct Sent {
  AgentId agent;
  std::string from;
  bool deferred;
  // The length of the body in bytes, whether it came as an argument or from the standard input.
  std::size_t size;
};

Lines lines_of(const Sent& s) {
  return {std::string("sent ") + (s.deferred ? "a deferred message" : "a message") + " of " +
          std::to_string(s.size) + " bytes to " + s.agent.text()};
}

Json json_of(const Sent& s) {
  Json j = {{"agent", s.agent.text()}};
  put_bytes(j, "from", s.from);
  j["deferred"] = s.deferred;
  j["size"] = s.size;
  return j;
}

// The body of send: BODY, or the standard input for "-" and only then, so
// that a missing argument is a mistake rather than a wait on a terminal or
// the empty message of an empty pipe.
vesh::platform::IoResult<std::string> body_of(const Invocation& inv) {
  // at() checks the index before the plain access after it. A body that is just "-" can't be given
  // as an argument; it has to come through the standard input.
  if (inv.args.at(1) != "-") return inv.args[1];
  return vesh::platform::read_stdin();
}

// ---- drain --------------------------------------------------------------

struct Drained {
  AgentId agent;
  std::string mode;  // "all", "one" or "non-deferred"
  char end;          // what follows each text in text output
  std::vector<std::string> texts;
};

Json json_of(const Drained& d) {
  Json j = {{"agent", d.agent.text()}, {"mode", d.mode}};
  put_byte_array(j, "texts", d.texts);
  return j;
}

// The texts are the output itself, not a view of it: they go out as they
// are (or one JSON line each), so that a pipe gets every byte.
void print(Output& out, const Drained& d) {
  // This overload is not a template, so it is chosen over the print template for a Drained. That
  // is why Drained needs no lines_of.
  switch (out.format()) {
    case Format::kJson:
      out.members(json_of(d));
      return;
    case Format::kJsonLines:
      // One object a line for each text, so a drain that found nothing prints no line at all.
      for (const std::string& t : d.texts) {
        Json j = Json::object();
        put_bytes(j, "text", t);
        out.line(j);
      }
      return;
    case Format::kText:
      out.raw(d.texts, d.end);
      return;
  }
}

// Of the output forms of drain, the two first given when more than one is.
std::optional<std::string> clashing_forms(const Invocation& inv) {
  // The names come in the order of the fixed list below, not in that of the command line: "--null
  // --json" is reported as "--json and --null". With all three given, the first two of the list
  // are named.
  std::vector<std::string> given;
  for (std::string_view form : {"--json", "--json-lines", "--null"})
    if (inv.has(form)) given.emplace_back(form);
  if (given.size() < 2) return std::nullopt;
  return given[0] + " and " + given[1];
}

// The drain the options ask for: its texts.
vesh::common::Result<std::vector<std::string>> drained(const AgentId& agent, const fs::path& root,
                                                       const std::string& mode) {
  // Expects one of the three mode names that cmd_drain sets; a name other than "one" and "all"
  // ends in the non-deferred drain.
  if (mode == "one") {
    // The library gives an optional text here. It is turned into a list of none or one, so that
    // the three modes share one result type.
    vesh::common::Result<std::optional<std::string>> one = spool::drain_one(agent, root);
    if (!one) return vesh::platform::unexpected(std::move(one).error());
    std::vector<std::string> texts;
    if (*one) texts.push_back(std::move(**one));
    return texts;
  }
  return mode == "all" ? spool::drain_all(agent, root) : spool::drain_non_deferred(agent, root);
}

// ---- prune --------------------------------------------------------------

struct Pruned {
  AgentId agent;
  std::int64_t older_than;
  std::size_t pruned;
  // The bytes of the database and of its log, before and after a compact.
  // Both count: what a spool's commits wrote may stand in the log alone,
  // which the compact copies into the database and empties.
  struct Sizes {
    std::uint64_t database, log;
  };
  // The sizes before and after, in that order; empty when no compact was asked for.
  std::optional<std::pair<Sizes, Sizes>> compacted;
};

Lines lines_of(const Pruned& p) {
  // The plural covers zero as well: "0 delivered messages", "1 delivered message".
  Lines out{"pruned " + std::to_string(p.pruned) + " delivered message" + (p.pruned == 1 ? "" : "s") +
            " of " + p.agent.text() + " older than " + std::to_string(p.older_than) + "s"};
  if (p.compacted) {
    const auto [before, after] = *p.compacted;
    // Database and log are added up on both sides. With 4096 and 8192 bytes before, and 4096 and 0
    // after, this prints "4096 bytes with its log (was 12288)".
    out.push_back("compacted: " + std::to_string(after.database + after.log) +
                  " bytes with its log (was " + std::to_string(before.database + before.log) + ")");
  }
  return out;
}

Json json_of(const Pruned& p) {
  // "compacted" is a plain true or false here; the four sizes are added below when it is true.
  Json j = {{"agent", p.agent.text()}, {"older_than", p.older_than}, {"pruned", p.pruned},
            {"compacted", p.compacted.has_value()}};
  if (p.compacted) {
    const auto [before, after] = *p.compacted;
    j["database_bytes_before"] = before.database;
    j["log_bytes_before"] = before.log;
    j["database_bytes"] = after.database;
    j["log_bytes"] = after.log;
  }
  return j;
}

// An age in whole seconds: a non-negative decimal integer.
std::optional<std::int64_t> parse_whole_seconds(const std::string& text) {
  std::int64_t secs = 0;
  const char* end = text.data() + text.size();
  // from_chars skips no spaces and takes no plus sign. An empty text or a number too large for 64
  // bits sets ec, "10s" leaves stop before the end, and "-5" is caught by the sign test.
  auto [stop, ec] = std::from_chars(text.data(), end, secs);
  if (ec != std::errc{} || stop != end || secs < 0) return std::nullopt;
  return secs;
}

// A size that can't be had counts as 0, so an absent log adds nothing to the sums.
std::uint64_t bytes_of(const fs::path& p) {
  vesh::platform::IoResult<std::uint64_t> size = vesh::platform::file_size(p);
  return size ? *size : 0;
}

// ---- wait ---------------------------------------------------------------

struct Waited {
  AgentId agent;
  bool pending;
};

Lines lines_of(const Waited& w) { return {w.pending ? "pending" : "timed out"}; }

Json json_of(const Waited& w) {
  return {{"agent", w.agent.text()}, {"outcome", w.pending ? "pending" : "timed_out"}};
}

// A time limit in seconds: a non-negative decimal number.
std::optional<std::chrono::milliseconds> parse_seconds(const std::string& text) {
  double secs = 0;
  const char* end = text.data() + text.size();
  // For a double this also reads forms such as "1e3", "inf" and "nan"; the last two are turned
  // away by the isfinite test below.
  auto [stop, ec] = std::from_chars(text.data(), end, secs);
  if (ec != std::errc{} || stop != end || !std::isfinite(secs) || secs < 0) return std::nullopt;
  // Past this bound the limit becomes the same value cmd_wait uses for no limit. It also keeps the
  // multiplication and cast below in range: 1e12 seconds are 1e15 milliseconds, which fit in 64
  // bits.
  if (secs > 1e12) return std::chrono::milliseconds::max();
  // Rounds up, so that a tiny limit above zero does not turn into no wait at all: 0.5 gives 500
  // ms, and 0.0001 gives 1 ms rather than 0.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(secs * 1000)));
}

// ---- check --------------------------------------------------------------

struct Checked {
  AgentId agent;
  fs::path database;
  inspect::Health health;
  // SQLite reports the mode's name in lower case, so a plain comparison will do.
  bool other_mode() const { return health.journal_mode != "wal"; }
  bool current() const { return health.schema_version == inspect::CURRENT_SCHEMA_VERSION; }
};

Lines lines_of(const Checked& c) {
  const inspect::Health& h = c.health;
  Lines out{"database:     " + text_of(c.database) + " (" + std::to_string(h.database_bytes) +
            " bytes)"};
  out.push_back(std::string("integrity:    ") + (h.intact() ? "ok" : "DAMAGED"));
  if (!h.intact()) {
    for (const std::string& p : h.integrity) out.push_back("  " + p);
  }
  out.push_back("schema:       " + std::to_string(h.schema_version) +
                (c.current() ? " (current)"
                             : " (older; the next operation of the library brings it up to date)"));
  // This line appears when an index is missing and is left out otherwise. The JSON has its list in
  // both cases, empty if need be.
  if (!h.missing_indexes.empty()) {
    std::string names;
    for (const std::string& n : h.missing_indexes) names += (names.empty() ? "" : ", ") + n;
    out.push_back("missing:      " + names);
  }
  out.push_back("journal mode: " + h.journal_mode +
                (c.other_mode() ? " (not wal: a peer switched it; the library works on in it)" : ""));
  // An absent log and an empty one are told apart: "none" against "0 bytes". In the JSON they are
  // null and 0.
  out.push_back("log:          " + (h.log_bytes ? std::to_string(*h.log_bytes) + " bytes" : "none"));
  return out;
}

Json json_of(const Checked& c) {
  const inspect::Health& h = c.health;
  return {{"agent", c.agent.text()},
          {"database", text_of(c.database)},
          {"intact", h.intact()},
          {"integrity", h.integrity},
          {"schema_version", h.schema_version},
          {"schema_current", c.current()},
          {"missing_indexes", h.missing_indexes},
          {"journal_mode", h.journal_mode},
          {"other_journal_mode", c.other_mode()},
          {"database_bytes", h.database_bytes},
          {"log_bytes", h.log_bytes ? Json(*h.log_bytes) : Json(nullptr)}};
}

// ---- show ---------------------------------------------------------------

// What a kind of file (the record, the handoff state) makes of a text read
// from it: the JSON members it adds, what the text heading adds after the
// path, and the lines that follow the heading.
struct Reading {
  // Starts as an empty object rather than null, so that json_of can go through it whatever the
  // reader put in.
  Json members = Json::object();
  std::string after_path;
  Lines lines;
};

// One file show prints, read without consuming it: absent, unreadable (with
// why), or read and made sense of by its kind.
struct ShownFile {
  std::string heading;  // "record:       ", "handoff:      "
  fs::path path;
  bool present = false;
  std::string error;  // why it could not be read
  // Set when the bytes were read, even if they then proved malformed; that verdict is in its
  // "valid" member. A present file without a reading is one whose error is set.
  std::optional<Reading> reading;
};

// The reader is called with the file's text after a successful read, so it has to deal with any
// content but not with an absent file.
ShownFile show_file(std::string heading, const fs::path& path, Reading (*read)(const std::string&)) {
  ShownFile f{std::move(heading), path, vesh::platform::exists(path), {}, std::nullopt};
  if (!f.present) return f;
  // The read is bounded by MAX_RECORD_BYTES, so a huge file is not taken into memory.
  vesh::platform::IoResult<std::string> text =
      vesh::platform::read_regular_file(path, vesh::common::MAX_RECORD_BYTES);
  if (text) {
    f.reading = read(*text);
  } else {
    f.error = text.error().message();
  }
  return f;
}

// Covers the three states of a ShownFile: absent, present but unreadable, and read. Each begins
// with the heading, and the last alone is followed by further lines.
void append_lines(Lines& out, const ShownFile& f) {
  const std::string path = text_of(f.path);
  if (!f.present) {
    out.push_back(f.heading + "none (" + path + ")");
  } else if (!f.reading) {
    out.push_back(f.heading + path + " cannot be read: " + f.error);
  } else {
    out.push_back(f.heading + path + f.reading->after_path);
    out.insert(out.end(), f.reading->lines.begin(), f.reading->lines.end());
  }
}

Json json_of(const ShownFile& f) {
  Json j = {{"path", text_of(f.path)}, {"present", f.present}};
  if (f.present && !f.reading) {
    // The readers set "valid" themselves; here there was no text to judge, so it is set for them.
    // An absent file gets neither member and shows by "present" being false.
    j["valid"] = false;
    j["error"] = f.error;
  } else if (f.reading) {
    // The reader's members join the same object as "path" and "present", so a reader must not use
    // those two names, or it would overwrite them.
    for (auto it = f.reading->members.begin(); it != f.reading->members.end(); ++it)
      j[it.key()] = it.value();
  }
  return j;
}

// The record: valid when it reads as an InfoJson; its members, one a line.
Reading read_record(const std::string& text) {
  // The text is parsed twice, for two questions: whether it is a proper record, and what JSON it
  // holds. A text that is JSON but no record thus shows its content beside "valid": false.
  vesh::common::Result<vesh::common::types::InfoJson> parsed =
      vesh::common::types::InfoJson::from_json(text);
  vesh::common::Result<Json> doc = vesh::common::parse_json(text);
  Reading r;
  r.members["valid"] = parsed.has_value();
  if (!parsed) r.members["error"] = parsed.error().message;
  // Null when the text is not JSON at all.
  r.members["content"] = doc ? *doc : Json(nullptr);
  if (!parsed) {
    r.after_path = " is malformed: " + parsed.error().message;
    return r;
  }
  // Strings are shown bare and other values as JSON: {"a":"x","n":3} gives "  a: x" and "  n: 3".
  for (auto it = doc->begin(); it != doc->end(); ++it)
    r.lines.push_back("  " + it.key() + ": " + (it->is_string() ? it->get<std::string>() : it->dump()));
  return r;
}

// The handoff state: valid when it parses; its text as it stands.
Reading read_state(const std::string& text) {
  std::optional<vesh::common::wrapper_state::WrapperHandoffState> parsed =
      vesh::common::wrapper_state::parse(text);
  Reading r;
  // The text is added before the verdict, so a malformed state can still be looked at in full.
  put_bytes(r.members, "text", text);
  r.members["valid"] = parsed.has_value();
  if (parsed) {
    r.members["session_uuid"] = parsed->session_uuid;
    r.members["gen"] = parsed->gen;
    r.members["last_fresh_launch_epoch"] = parsed->last_fresh_launch_epoch;
  }
  r.after_path = parsed ? "" : " (malformed)";
  // The file's own lines are shown, not the parsed fields, and that for a malformed state too.
  r.lines = split_lines(text);
  return r;
}

struct Shown {
  AgentId agent;
  ShownFile record;
  fs::path psyche_ready_path;
  bool psyche_ready;
  ShownFile state;
};

Lines lines_of(const Shown& s) {
  // The headings of the three parts, "psyche ready: " among them, are each 14 characters long, so
  // that what follows them lines up.
  Lines out;
  append_lines(out, s.record);
  out.push_back(std::string("psyche ready: ") + (s.psyche_ready ? "yes" : "no") + " (" +
                text_of(s.psyche_ready_path) + ")");
  append_lines(out, s.state);
  return out;
}

Json json_of(const Shown& s) {
  return {{"agent", s.agent.text()},
          {"record", json_of(s.record)},
          {"psyche_ready", s.psyche_ready},
          {"handoff_state", json_of(s.state)}};
}

}  // namespace

// An error from listing the agents ends the command at once, while an error from a single spool
// becomes a row and decides the exit status afterwards.
int cmd_list(const Invocation&, const fs::path& root, Output& out) {
  vesh::common::Result<std::vector<AgentId>> agents = inspect::list_spools(root);
  if (!agents) return out.fail("list: " + text_of(root), agents.error());
  Listed listed{root, {}};
  for (const AgentId& agent : *agents) listed.rows.push_back({agent.text(), inspect::counts(agent, root)});
  // Printed before the status is looked at, so the rows that could be read come out together with
  // the error.
  print(out, listed);
  const int status = listed.status();
  if (status == kBusy) return out.fail(status, "list: some spools were busy (try again)");
  if (status != kOk) return out.fail(status, "list: some spools could not be read");
  return kOk;
}

int cmd_peek(const Invocation& inv, const fs::path& root, Output& out) {
  int status = kOk;
  std::optional<AgentId> agent = agent_of(inv, out, status);
  // The second check runs when there is an agent to look for, and status holds the result of the
  // one that failed.
  if (!agent || !spool_exists(inv, *agent, root, out, status)) return status;
  vesh::common::Result<std::vector<inspect::Message>> msgs = inspect::pending_messages(*agent, root);
  if (!msgs) return out.fail("peek: spool of " + shown(agent->text()), msgs.error());
  // The clock is read after the messages, so one stored a moment before does not come out as
  // "future".
  print(out, Peeked{*agent, spool::now_epoch_secs(), std::move(*msgs)});
  return kOk;
}

// Does not ask for an existing spool, unlike peek, drain, prune and check.
int cmd_send(const Invocation& inv, const fs::path& root, Output& out) {
  int status = kOk;
  std::optional<AgentId> agent = agent_of(inv, out, status);
  if (!agent) return status;
  // Without --from the sender is the empty text, which peek shows as "-".
  std::string sender = inv.value("--from").value_or("");
  // Tested before the body is fetched, so a bad sender is refused without waiting for the standard
  // input.
  if (sender.find_first_of("\r\n") != std::string::npos) {
    return out.fail(kUsage, "send: the sender " + shown(sender) +
                                " holds a line break; a sender is one line");
  }
  vesh::platform::IoResult<std::string> body = body_of(inv);
  // This error comes from the platform layer and is no library Error, so the status is given
  // outright instead of through status_of.
  if (!body) return out.fail(kFailed, "send: reading the standard input: " + body.error().message());
  const bool deferred = inv.has("--deferred");
  vesh::common::Result<void> r = deferred ? spool::spool_message_deferred(*agent, sender, *body, root)
                                          : spool::spool_message(*agent, sender, *body, root);
  if (!r) return out.fail("send: spool of " + shown(agent->text()), r.error());
  print(out, Sent{*agent, sender, deferred, body->size()});
  return kOk;
}

int cmd_drain(const Invocation& inv, const fs::path& root, Output& out) {
  int status = kOk;
  std::optional<AgentId> agent = agent_of(inv, out, status);
  if (!agent) return status;
  // This and the checks after it stand before the call of drained, so that a command line that is
  // refused takes no message from the spool.
  if (inv.has("--one") && inv.has("--non-deferred")) {
    return out.fail(kUsage, "drain: --one and --non-deferred exclude each other");
  }
  if (std::optional<std::string> clash = clashing_forms(inv)) {
    return out.fail(kUsage, "drain: " + *clash + " exclude each other");
  }
  if (!spool_exists(inv, *agent, root, out, status)) return status;
  const std::string mode = inv.has("--one") ? "one" : inv.has("--non-deferred") ? "non-deferred" : "all";
  vesh::common::Result<std::vector<std::string>> texts = drained(*agent, root, mode);
  if (!texts) return out.fail("drain: spool of " + shown(agent->text()), texts.error());
  // A zero byte as the end lets a reader separate texts that hold line breaks themselves. It
  // matters in the text form alone; --null beside a JSON form was refused above.
  print(out, Drained{*agent, mode, inv.has("--null") ? '\0' : '\n', std::move(*texts)});
  return kOk;
}

int cmd_prune(const Invocation& inv, const fs::path& root, Output& out) {
  int status = kOk;
  std::optional<AgentId> agent = agent_of(inv, out, status);
  if (!agent) return status;
  const std::optional<std::string> text = inv.value("--older-than");
  // There is no default age, so what gets deleted is spelled out by the caller. An age of 0 is
  // accepted.
  if (!text) return out.fail(kUsage, "prune: --older-than SECONDS is required");
  const std::optional<std::int64_t> age = parse_whole_seconds(*text);
  if (!age) {
    return out.fail(kUsage, "prune: --older-than " + shown(*text) +
                                " is not a whole number of seconds (such as 0 or 86400)");
  }
  if (!spool_exists(inv, *agent, root, out, status)) return status;
  auto failed = [&](const vesh::common::Error& e) {
    return out.fail("prune: spool of " + shown(agent->text()), e);
  };
  vesh::common::Result<std::size_t> n = spool::prune_delivered(*agent, std::chrono::seconds(*age), root);
  if (!n) return failed(n.error());
  Pruned pruned{*agent, *age, *n, std::nullopt};
  if (inv.has("--compact")) {
    const veshery::SpoolRoot spools(root);
    auto sizes = [&] { return Pruned::Sizes{bytes_of(spools.database(*agent)), bytes_of(spools.log(*agent))}; };
    // Measured after the prune and before the compact, so the two sizes show what the compact did
    // by itself.
    const Pruned::Sizes before = sizes();
    if (vesh::common::Result<void> c = spool::compact(*agent, root); !c) return failed(c.error());
    pruned.compacted = std::pair{before, sizes()};
  }
  print(out, pruned);
  return kOk;
}

int cmd_wait(const Invocation& inv, const fs::path& root, Output& out) {
  int status = kOk;
  std::optional<AgentId> agent = agent_of(inv, out, status);
  if (!agent) return status;
  // Stands for no limit when --timeout is not given.
  std::chrono::milliseconds limit = std::chrono::milliseconds::max();
  if (std::optional<std::string> t = inv.value("--timeout")) {
    std::optional<std::chrono::milliseconds> parsed = parse_seconds(*t);
    if (!parsed) {
      return out.fail(kUsage, "wait: --timeout " + shown(*t) +
                                  " is not a number of seconds (such as 10 or 0.5)");
    }
    limit = *parsed;
  }
  vesh::common::Result<spool::WaitOutcome> r =
      inv.has("--non-deferred") ? spool::wait_for_pending_non_deferred(*agent, limit, root)
                                : spool::wait_for_pending(*agent, limit, root);
  if (!r) return out.fail("wait: spool of " + shown(agent->text()), r.error());
  const bool pending = *r == spool::WaitOutcome::kPending;
  print(out, Waited{*agent, pending});
  // Running out of time is an outcome and not an error: fail is not called, so nothing goes to the
  // standard error and the exit status alone sets it apart from success.
  return pending ? kOk : kTimedOut;
}

int cmd_check(const Invocation& inv, const fs::path& root, Output& out) {
  int status = kOk;
  std::optional<AgentId> agent = agent_of(inv, out, status);
  if (!agent || !spool_exists(inv, *agent, root, out, status)) return status;
  const fs::path db = veshery::SpoolRoot(root).database(*agent);
  vesh::common::Result<inspect::Health> h = inspect::check(*agent, root);
  if (!h) {
    // A locked spool says nothing about its condition, so the words about damage are left out when
    // the error is a busy one.
    const bool busy = status_of(h.error()) == kBusy;
    return out.fail("check: " + text_of(db) + (busy ? "" : " is damaged or unreadable"), h.error());
  }
  // Read before h is moved into the result below, as it can't be relied on afterwards.
  const bool intact = h->intact();
  print(out, Checked{*agent, db, std::move(*h)});
  // Comes after the print, so the findings are shown in full beside the error.
  if (!intact) return out.fail(kFailed, "check: " + text_of(db) + " failed the integrity check");
  return kOk;
}

int cmd_show(const Invocation& inv, const fs::path& root, Output& out) {
  int status = kOk;
  std::optional<AgentId> agent = agent_of(inv, out, status, true);
  if (!agent) return status;
  const veshery::Veshery agents(root);
  // Without a directory the command ends with kNotFound. Once there is one, a file absent from it
  // is shown as "none" and the command still succeeds.
  if (!vesh::platform::is_directory(agents.agent_dir(*agent))) {
    return out.fail(kNotFound, "show: agent " + shown(agent->text()) + " has no directory under " +
                                   text_of(root));
  }
  const std::optional<std::string> state = inv.value("--state");
  const fs::path ready = agents.psyche_ready(*agent);
  // A malformed or unreadable file does not change the exit status; it is told in the output. For
  // a psyche identifier "psyche ready" is no, without a look at the file. --state replaces the
  // path of the handoff state and leaves the others alone.
  print(out, Shown{*agent, show_file("record:       ", agents.info(*agent), read_record), ready,
                   !agent->is_psyche() && vesh::platform::exists(ready),
                   show_file("handoff:      ",
                             state ? vesh::platform::path_from_utf8(*state) : agents.wrapper_state(*agent),
                             read_state)});
  return kOk;
}

// With both JSON options given, --json wins, so even the error about that clash has a settled form
// to be printed in.
Format format_of(const Invocation& inv) {
  if (inv.has("--json")) return Format::kJson;
  return inv.has("--json-lines") ? Format::kJsonLines : Format::kText;
}

void Output::text(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) {
    // The line break is added after the escaping, so it remains a real one.
    text_ += escaped(l);
    text_ += '\n';
  }
}

// No escaping here: the bytes go out as they are. The end follows every text, the last one too:
// "a" and "b" with a line break give "a\nb\n".
void Output::raw(const std::vector<std::string>& texts, char end) {
  for (const std::string& t : texts) {
    text_ += t;
    text_ += end;
  }
}

void Output::members(const Json& object) {
  // Merges into the document rather than replacing it, so an error recorded by fail and a
  // command's result can stand side by side. A key given again takes the new value.
  for (auto it = object.begin(); it != object.end(); ++it) doc_[it.key()] = it.value();
}

void Output::line(const Json& object) {
  // The indent of -1 puts the object on a single line. With the replace handler, bytes that are
  // not UTF-8 become U+FFFD; the default handler would throw.
  text_ += object.dump(-1, ' ', false, Json::error_handler_t::replace);
  text_ += '\n';
}

// Returns the status it was given, so that a handler can record an error and leave in one
// statement. One error is kept: a second call replaces the first, in the message and in the
// document.
int Output::fail(int status, std::string message) {
  error_ = std::move(message);
  doc_["error"] = {{"message", error_}, {"status", status}};
  return status;
}

int Output::fail(const std::string& what, const vesh::common::Error& e) {
  return fail(status_of(e), what + ": " + describe(e));
}

// Call it once, after the handler, with the status the handler gave; the same value comes back for
// the exit.
int Output::finish(int status) {
  if (format_ == Format::kJson) {
    // In this form the document is the whole output, and text gathered before is replaced by it.
    text_ = doc_.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  } else if (format_ == Format::kJsonLines && !error_.empty()) {
    // Added after the lines already gathered, so a reader of the stream finds the error as its
    // last object.
    line({{"error", doc_["error"]}});
  }
  (void)vesh::platform::write_stdout(text_);
  // The message goes to the standard error in each of the forms, also when the JSON already
  // carries it.
  if (!error_.empty()) (void)vesh::platform::write_stderr("vesh-spool: " + escaped(error_) + "\n");
  return status;
}

fs::path resolve_root(const Invocation& inv) {
  // A given --root comes first, and the home is then not looked up at all. An empty value passes
  // through here and is refused in run_command.
  if (std::optional<std::string> r = inv.value("--root")) return vesh::platform::path_from_utf8(*r);
  return veshery::Home::resolve().veshery().dir();
}

int run_command(const Invocation& inv, const fs::path& root, Output& out) {
  // Needs an invocation with a command; one that asks for the tool's own help has none and must be
  // dealt with before this call.
  const std::string name(inv.command->name);
  if (inv.value("--root") && inv.value("--root")->empty()) {
    return out.fail(kUsage, name + ": --root names no directory");
  }
  // A root that does not exist is let through, and each command decides what that means; peek, for
  // one, reports that the agent has no spool.
  if (vesh::platform::exists(root) && !vesh::platform::is_directory(root)) {
    return out.fail(kUsage, name + ": the root " + text_of(root) + " is not a directory");
  }
  return inv.command->run(inv, root, out);
}

}  // namespace vesh_spool
