#include "commands.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/common/error.h"
#include "vesh/common/id_validate.h"
#include "vesh/common/json.h"
#include "vesh/common/quote.h"
#include "vesh/common/spool.h"
#include "vesh/common/spool_inspect.h"
#include "vesh/common/types.h"
#include "vesh/common/veshery.h"
#include "vesh/common/wrapper_state.h"
#include "vesh/platform/platform.h"

namespace vesh_spool {
namespace {

namespace fs = std::filesystem;
namespace spool = vesh::common::spool;
namespace inspect = vesh::common::spool_inspect;
using vesh::common::Json;

std::string text_of(const fs::path& p) { return vesh::platform::path_to_utf8(p); }

// The error as one line: the library's message, and the cause's when there
// is one.
std::string describe(const vesh::common::Error& e) {
  std::string out = e.message;
  if (e.cause) out += " (" + e.cause.message() + ")";
  return out;
}

// The status a library error leads to: a missing spool, or a failure.
int status_of(const vesh::common::Error& e) {
  return e.kind == vesh::common::ErrorKind::kNotFound ? kNotFound : kFailed;
}

std::string shown(std::string_view s) { return vesh::common::quote(s); }

// The first line of `body`, at most `limit` bytes (cut between UTF-8
// characters), "..." where anything was left out.
std::string first_line(std::string_view body, std::size_t limit = 60) {
  std::size_t nl = body.find_first_of("\r\n");
  std::string_view line = body.substr(0, nl);
  bool cut = nl != std::string_view::npos && nl + 1 < body.size();
  if (line.size() > limit) {
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    line = line.substr(0, end);
    cut = true;
  }
  std::string out(line);
  if (cut) out += "...";
  return out;
}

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
  if (s.size() < width) s.resize(width, ' ');
  return s + " ";
}

// The agent of a command, checked: a valid agent identifier (or, for show,
// the psyche identifier of one).
std::optional<std::string> agent_of(const Invocation& inv, Output& out, int& status,
                                    bool psyche_ok = false) {
  const std::string& id = inv.args.at(0);
  bool valid = vesh::common::id_validate::validate_id(id).has_value();
  constexpr std::string_view kPsyche = "-psyche";
  if (!valid && psyche_ok && id.ends_with(kPsyche)) {
    valid = vesh::common::id_validate::validate_id(
                std::string_view(id).substr(0, id.size() - kPsyche.size()))
                .has_value();
  }
  if (!valid) {
    status = out.fail(kUsage, std::string(inv.command->name) + ": " + shown(id) +
                                  " is not a valid agent identifier (1 to 64 ASCII letters, "
                                  "digits, '-' and '_')");
    return std::nullopt;
  }
  return id;
}

// A spool that must exist already (peek, drain, check): nothing is created
// for an agent that has none.
bool spool_exists(const Invocation& inv, const std::string& agent, const fs::path& root,
                  Output& out, int& status) {
  fs::path db = inspect::database_path(agent, root);
  if (vesh::platform::exists(db)) return true;
  status = out.fail(kNotFound, std::string(inv.command->name) + ": agent " + shown(agent) +
                                   " has no spool under " + text_of(root));
  return false;
}

int cmd_list(const Invocation&, const fs::path& root, Output& out) {
  vesh::common::Result<std::vector<std::string>> agents = inspect::list_spools(root);
  if (!agents) return out.fail(kFailed, "list: " + text_of(root) + ": " + describe(agents.error()));
  Json rows = Json::array();
  int status = kOk;
  if (!out.json()) {
    out.line(col("AGENT", 24) + col("PENDING", 8) + col("DEFERRED", 8) + col("DELIVERED", 9) +
             "EXPIRED");
  }
  for (const std::string& agent : *agents) {
    vesh::common::Result<inspect::Counts> c = inspect::counts(agent, root);
    Json row = {{"agent", agent}};
    if (!c) {
      status = kFailed;
      row["error"] = describe(c.error());
      if (!out.json()) out.line(col(agent, 24) + "error: " + describe(c.error()));
    } else {
      row["pending"] = c->pending;
      row["deferred"] = c->deferred;
      row["delivered"] = c->delivered;
      row["expired"] = c->expired;
      if (!out.json()) {
        out.line(col(agent, 24) + col(std::to_string(c->pending), 8) +
                 col(std::to_string(c->deferred), 8) + col(std::to_string(c->delivered), 9) +
                 std::to_string(c->expired));
      }
    }
    rows.push_back(std::move(row));
  }
  if (!out.json() && agents->empty()) out.line("(no spools under " + text_of(root) + ")");
  out.doc()["root"] = text_of(root);
  out.doc()["agents"] = std::move(rows);
  if (status != kOk) return out.fail(status, "list: some spools could not be read");
  return status;
}

int cmd_peek(const Invocation& inv, const fs::path& root, Output& out) {
  int status = kOk;
  std::optional<std::string> agent = agent_of(inv, out, status);
  if (!agent || !spool_exists(inv, *agent, root, out, status)) return status;
  vesh::common::Result<std::vector<inspect::Message>> msgs =
      inspect::pending_messages(*agent, root);
  if (!msgs) {
    return out.fail(status_of(msgs.error()), "peek: spool of " + shown(*agent) + ": " +
                                                 describe(msgs.error()));
  }
  const std::int64_t now = spool::now_epoch_secs();
  Json list = Json::array();
  if (!out.json()) {
    out.line(col("ID", 8) + col("FROM", 16) + col("AGE", 7) + col("DEFERRED", 8) + col("SIZE", 8) +
             "FIRST LINE");
  }
  for (const inspect::Message& m : *msgs) {
    list.push_back({{"id", m.id},
                    {"from", m.from_id},
                    {"created_at", m.created_at},
                    {"age_seconds", now - m.created_at},
                    {"deferred", m.deferred},
                    {"size", m.body.size()},
                    {"first_line", first_line(m.body)},
                    {"body", m.body}});
    if (!out.json()) {
      out.line(col(std::to_string(m.id), 8) + col(m.from_id.empty() ? "-" : first_line(m.from_id, 16), 16) +
               col(age_text(now - m.created_at), 7) + col(m.deferred ? "yes" : "no", 8) +
               col(std::to_string(m.body.size()), 8) + first_line(m.body));
    }
  }
  if (!out.json() && msgs->empty()) out.line("(nothing pending)");
  out.doc()["agent"] = *agent;
  out.doc()["messages"] = std::move(list);
  return kOk;
}

int cmd_send(const Invocation& inv, const fs::path& root, Output& out) {
  int status = kOk;
  std::optional<std::string> agent = agent_of(inv, out, status);
  if (!agent) return status;
  std::string sender = inv.value("--from").value_or("");
  if (sender.find_first_of("\r\n") != std::string::npos) {
    return out.fail(kUsage, "send: the sender " + shown(sender) +
                                " holds a line break; a sender is one line");
  }
  std::string body;
  if (inv.args.size() == 2 && inv.args[1] != "-") {
    body = inv.args[1];
  } else {
    vesh::platform::IoResult<std::string> in = vesh::platform::read_stdin();
    if (!in) return out.fail(kFailed, "send: reading the standard input: " + in.error().message());
    body = std::move(*in);
  }
  const bool deferred = inv.has("--deferred");
  vesh::common::Result<void> r = deferred
                                     ? spool::spool_message_deferred(*agent, sender, body, root)
                                     : spool::spool_message(*agent, sender, body, root);
  if (!r) return out.fail(kFailed, "send: spool of " + shown(*agent) + ": " + describe(r.error()));
  out.doc()["agent"] = *agent;
  out.doc()["from"] = sender;
  out.doc()["deferred"] = deferred;
  out.doc()["size"] = body.size();
  if (!out.json()) {
    out.line(std::string("sent ") + (deferred ? "a deferred message" : "a message") + " of " +
             std::to_string(body.size()) + " bytes to " + *agent);
  }
  return kOk;
}

int cmd_drain(const Invocation& inv, const fs::path& root, Output& out) {
  int status = kOk;
  std::optional<std::string> agent = agent_of(inv, out, status);
  if (!agent) return status;
  if (inv.has("--one") && inv.has("--non-deferred")) {
    return out.fail(kUsage, "drain: --one and --non-deferred exclude each other");
  }
  if (!spool_exists(inv, *agent, root, out, status)) return status;
  std::vector<std::string> texts;
  std::string mode = "all";
  if (inv.has("--one")) {
    mode = "one";
    vesh::common::Result<std::optional<std::string>> one = spool::drain_one(*agent, root);
    if (!one) return out.fail(kFailed, "drain: spool of " + shown(*agent) + ": " + describe(one.error()));
    if (*one) texts.push_back(std::move(**one));
  } else {
    if (inv.has("--non-deferred")) mode = "non-deferred";
    vesh::common::Result<std::vector<std::string>> all =
        mode == "all" ? spool::drain_all(*agent, root) : spool::drain_non_deferred(*agent, root);
    if (!all) return out.fail(kFailed, "drain: spool of " + shown(*agent) + ": " + describe(all.error()));
    texts = std::move(*all);
  }
  out.doc()["agent"] = *agent;
  out.doc()["mode"] = mode;
  out.doc()["texts"] = texts;
  if (!out.json()) {
    for (const std::string& t : texts) out.line(t);
  }
  return kOk;
}

// A time limit in seconds: a non-negative decimal number.
std::optional<std::chrono::milliseconds> parse_seconds(const std::string& text) {
  double secs = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, secs);
  if (ec != std::errc{} || stop != end || !std::isfinite(secs) || secs < 0) return std::nullopt;
  if (secs > 1e12) return std::chrono::milliseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(secs * 1000)));
}

int cmd_wait(const Invocation& inv, const fs::path& root, Output& out) {
  int status = kOk;
  std::optional<std::string> agent = agent_of(inv, out, status);
  if (!agent) return status;
  std::chrono::milliseconds limit = std::chrono::milliseconds::max();
  if (std::optional<std::string> t = inv.value("--timeout")) {
    std::optional<std::chrono::milliseconds> parsed = parse_seconds(*t);
    if (!parsed) {
      return out.fail(kUsage, "wait: --timeout " + shown(*t) +
                                  " is not a number of seconds (such as 10 or 0.5)");
    }
    limit = *parsed;
  }
  const bool non_deferred = inv.has("--non-deferred");
  vesh::common::Result<spool::WaitOutcome> r =
      non_deferred ? spool::wait_for_pending_non_deferred(*agent, limit, root)
                   : spool::wait_for_pending(*agent, limit, root);
  if (!r) return out.fail(kFailed, "wait: spool of " + shown(*agent) + ": " + describe(r.error()));
  const bool pending = *r == spool::WaitOutcome::kPending;
  out.doc()["agent"] = *agent;
  out.doc()["outcome"] = pending ? "pending" : "timed_out";
  if (!out.json()) out.line(pending ? "pending" : "timed out");
  return pending ? kOk : kTimedOut;
}

int cmd_check(const Invocation& inv, const fs::path& root, Output& out) {
  int status = kOk;
  std::optional<std::string> agent = agent_of(inv, out, status);
  if (!agent || !spool_exists(inv, *agent, root, out, status)) return status;
  const fs::path db = inspect::database_path(*agent, root);
  vesh::common::Result<inspect::Health> h = inspect::check(*agent, root);
  if (!h) {
    return out.fail(status_of(h.error()), "check: " + text_of(db) + " is damaged or unreadable: " +
                                              describe(h.error()));
  }
  const bool other_mode = h->journal_mode != "wal";
  Json& d = out.doc();
  d["agent"] = *agent;
  d["database"] = text_of(db);
  d["intact"] = h->intact();
  d["integrity"] = h->integrity;
  d["schema_version"] = h->schema_version;
  d["schema_current"] = h->schema_version == inspect::CURRENT_SCHEMA_VERSION;
  d["missing_indexes"] = h->missing_indexes;
  d["journal_mode"] = h->journal_mode;
  d["other_journal_mode"] = other_mode;
  d["database_bytes"] = h->database_bytes;
  d["log_bytes"] = h->log_bytes ? Json(*h->log_bytes) : Json(nullptr);
  if (!out.json()) {
    out.line("database:     " + text_of(db) + " (" + std::to_string(h->database_bytes) + " bytes)");
    std::string integrity = h->intact() ? "ok" : "DAMAGED";
    out.line("integrity:    " + integrity);
    if (!h->intact()) {
      for (const std::string& p : h->integrity) out.line("  " + p);
    }
    std::string schema = std::to_string(h->schema_version);
    schema += h->schema_version == inspect::CURRENT_SCHEMA_VERSION
                  ? " (current)"
                  : " (older; the next operation of the library brings it up to date)";
    out.line("schema:       " + schema);
    if (!h->missing_indexes.empty()) {
      std::string names;
      for (const std::string& n : h->missing_indexes) names += (names.empty() ? "" : ", ") + n;
      out.line("missing:      " + names);
    }
    out.line("journal mode: " + h->journal_mode +
             (other_mode ? " (not wal: a peer switched it; the library works on in it)" : ""));
    out.line("log:          " + (h->log_bytes ? std::to_string(*h->log_bytes) + " bytes" : "none"));
  }
  if (!h->intact()) return out.fail(kFailed, "check: " + text_of(db) + " failed the integrity check");
  return kOk;
}

// A record file read without consuming it: absent, unreadable (with why),
// or its text.
struct FileRead {
  bool present = false;
  std::optional<std::string> text;
  std::string error;
};

FileRead read_file_as_record(const fs::path& p) {
  FileRead r;
  r.present = vesh::platform::exists(p);
  if (!r.present) return r;
  vesh::platform::IoResult<std::string> text =
      vesh::platform::read_regular_file(p, vesh::common::MAX_RECORD_BYTES);
  if (!text) {
    r.error = text.error().message();
  } else {
    r.text = std::move(*text);
  }
  return r;
}

int cmd_show(const Invocation& inv, const fs::path& root, Output& out) {
  int status = kOk;
  std::optional<std::string> agent = agent_of(inv, out, status, true);
  if (!agent) return status;
  const fs::path dir = root / vesh::platform::path_from_utf8(*agent);
  if (!vesh::platform::is_directory(dir)) {
    return out.fail(kNotFound, "show: agent " + shown(*agent) + " has no directory under " +
                                   text_of(root));
  }
  Json& d = out.doc();
  d["agent"] = *agent;

  const fs::path info = dir / "info.json";
  FileRead rec = read_file_as_record(info);
  Json record = {{"path", text_of(info)}, {"present", rec.present}};
  std::string record_line;
  if (rec.present && rec.text) {
    vesh::common::Result<vesh::common::types::InfoJson> parsed =
        vesh::common::types::InfoJson::from_json(*rec.text);
    vesh::common::Result<Json> doc = vesh::common::parse_json(*rec.text);
    record["valid"] = parsed.has_value();
    if (!parsed) record["error"] = parsed.error().message;
    record["content"] = doc ? *doc : Json(nullptr);
    if (parsed) {
      record_line = "record:       " + text_of(info);
      if (!out.json()) {
        out.line(record_line);
        for (auto it = doc->begin(); doc && it != doc->end(); ++it) {
          out.line("  " + it.key() + ": " + (it->is_string() ? it->get<std::string>() : it->dump()));
        }
      }
    } else if (!out.json()) {
      out.line("record:       " + text_of(info) + " is malformed: " + parsed.error().message);
    }
  } else if (rec.present) {
    record["valid"] = false;
    record["error"] = rec.error;
    if (!out.json()) out.line("record:       " + text_of(info) + " cannot be read: " + rec.error);
  } else if (!out.json()) {
    out.line("record:       none (" + text_of(info) + ")");
  }
  d["record"] = std::move(record);

  const fs::path ready = root / vesh::platform::path_from_utf8(*agent + "-psyche") / "ready";
  const bool psyche_ready = !agent->ends_with("-psyche") && vesh::platform::exists(ready);
  d["psyche_ready"] = psyche_ready;
  if (!out.json()) out.line(std::string("psyche ready: ") + (psyche_ready ? "yes" : "no") + " (" + text_of(ready) + ")");

  const fs::path state_path = inv.value("--state")
                                  ? vesh::platform::path_from_utf8(*inv.value("--state"))
                                  : dir / "wrapper-state.json";
  FileRead st = read_file_as_record(state_path);
  Json state = {{"path", text_of(state_path)}, {"present", st.present}};
  if (st.present && st.text) {
    std::optional<vesh::common::wrapper_state::WrapperHandoffState> parsed =
        vesh::common::wrapper_state::parse(*st.text);
    state["text"] = *st.text;
    state["valid"] = parsed.has_value();
    if (parsed) {
      state["session_uuid"] = parsed->session_uuid;
      state["gen"] = parsed->gen;
      state["last_fresh_launch_epoch"] = parsed->last_fresh_launch_epoch;
    }
    if (!out.json()) {
      out.line("handoff:      " + text_of(state_path) + (parsed ? "" : " (malformed)"));
      out.line(*st.text);
    }
  } else if (st.present) {
    state["valid"] = false;
    state["error"] = st.error;
    if (!out.json()) out.line("handoff:      " + text_of(state_path) + " cannot be read: " + st.error);
  } else if (!out.json()) {
    out.line("handoff:      none (" + text_of(state_path) + ")");
  }
  d["handoff_state"] = std::move(state);
  return kOk;
}

}  // namespace

int Output::fail(int status, std::string message) {
  error_ = std::move(message);
  doc_["error"] = {{"message", error_}, {"status", status}};
  return status;
}

int Output::finish(int status) {
  if (json_) {
    (void)vesh::platform::write_stdout(doc_.dump(2, ' ', false, Json::error_handler_t::replace) +
                                       "\n");
  } else {
    (void)vesh::platform::write_stdout(text_);
  }
  if (!error_.empty()) (void)vesh::platform::write_stderr("vesh-spool: " + error_ + "\n");
  return status;
}

fs::path resolve_root(const Invocation& inv) {
  if (std::optional<std::string> r = inv.value("--root")) return vesh::platform::path_from_utf8(*r);
  std::optional<std::string> home = vesh::platform::env_text("QEL_HOME");
  if (home && !home->empty()) return vesh::platform::path_from_utf8(*home) / "veshery";
  return vesh::common::veshery::platform_default() / "veshery";
}

int run_command(const Invocation& inv, const fs::path& root, Output& out) {
  const std::string name(inv.command->name);
  if (inv.value("--root") && inv.value("--root")->empty()) {
    return out.fail(kUsage, name + ": --root names no directory");
  }
  if (vesh::platform::exists(root) && !vesh::platform::is_directory(root)) {
    return out.fail(kUsage, name + ": the root " + text_of(root) + " is not a directory");
  }
  if (name == "list") return cmd_list(inv, root, out);
  if (name == "peek") return cmd_peek(inv, root, out);
  if (name == "send") return cmd_send(inv, root, out);
  if (name == "drain") return cmd_drain(inv, root, out);
  if (name == "wait") return cmd_wait(inv, root, out);
  if (name == "check") return cmd_check(inv, root, out);
  return cmd_show(inv, root, out);
}

}  // namespace vesh_spool
