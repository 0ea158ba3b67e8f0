/*
 * Turns an argument list into an Invocation and builds the help texts, both from the same static
 * tables, so an option added to a table is parsed and documented at once. parse() walks the
 * arguments once, looking each option up in the global table and then in that of the command
 * already seen, and checks the number of arguments only at the end. The command it returns is a
 * pointer into the table of commands(), which lives as long as the program, so an Invocation can
 * be copied or moved freely.
 */
#include "cli.h"

#include <algorithm>

namespace vesh_spool {
namespace {

// Matches the whole name, without abbreviations. The result points into `table`, which must
// outlive it; null means the name is not there.
const Option* find_option(const std::vector<Option>& table, std::string_view name) {
  for (const Option& o : table) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Help texts start at column 24: "  --root DIR" is 12 bytes long and gets 12 spaces. A left part
// of 24 bytes or more gets two spaces instead, so the two never run together.
void append_options(std::string& out, const std::vector<Option>& table) {
  for (const Option& o : table) {
    std::string left = "  ";
    left += o.name;
    if (!o.value.empty()) {
      left += ' ';
      left += o.value;
    }
    out += left;
    out.append(left.size() < 24 ? 24 - left.size() : 2, ' ');
    out += o.help;
    out += '\n';
  }
}

}  // namespace

const std::vector<Option>& global_options() {
  static const std::vector<Option> kGlobal = {
      {"--root", "DIR", "where the agents' spools are (default: QEL_HOME/veshery)"},
      {"--json", "", "print one JSON document instead of text"},
      {"--help", "", "show this help (after a command: the command's help)"},
  };
  return kGlobal;
}

// The two numbers that end an entry are the bounds parse() puts on the positional arguments; send
// has 1 and 2 because its body may be left out. A new entry also needs a branch in run_command,
// which treats a name it does not test for as show.
const std::vector<Command>& commands() {
  static const std::vector<Command> kCommands = {
      {"list", "", "the agents with a spool under the root, and their message counts",
       "Lists every agent that has a spool under the root, with its pending messages\n"
       "(deferred ones included), the deferred among them, the delivered ones, and the\n"
       "pending ones past their time to live. Changes nothing.\n",
       {}, 0, 0},
      {"peek", "AGENT", "the pending messages of AGENT, marking nothing",
       "Shows each pending message of AGENT: its id, sender, age, whether it is\n"
       "deferred, its size in bytes and the first line of its body, shortened. With\n"
       "--json the whole body too. Marks, purges and creates nothing.\n",
       {}, 1, 1},
      {"send", "AGENT [BODY | -]", "enqueue a message for AGENT",
       "Enqueues a message for AGENT, as the library's senders do (the spool is\n"
       "created when it does not exist, and the has-messages marker is written in the\n"
       "agent's directory of the home tree). The body is BODY, or the standard input\n"
       "when BODY is \"-\" or missing.\n",
       {{"--from", "SENDER", "the sender (default: none); one line"},
        {"--deferred", "", "enqueue it deferred"}},
       1, 2},
      {"drain", "AGENT", "hand out AGENT's pending messages and print their texts",
       "Hands out pending messages the way the library's drains do: each is marked\n"
       "delivered and handed out exactly once; its text is printed (a sender's\n"
       "message begins with the line \"__REPLY_TO__:SENDER\"). By default all pending\n"
       "messages, deferred ones too.\n",
       {{"--one", "", "only the oldest pending message"},
        {"--non-deferred", "", "only the messages that are not deferred"}},
       1, 1},
      {"wait", "AGENT", "wait until AGENT has a pending message",
       "Blocks until AGENT's spool holds a pending message, or the time limit runs\n"
       "out: exit status 0 or 3. It sleeps on the spool directory's change\n"
       "notification and marks nothing. A spool that does not exist yet is waited\n"
       "for, and not created.\n",
       {{"--timeout", "SECONDS", "give up after SECONDS (a decimal number; default: never)"},
        {"--non-deferred", "", "wait for a message that is not deferred"}},
       1, 1},
      {"check", "AGENT", "the health of AGENT's spool database",
       "Runs SQLite's integrity check on AGENT's spool and shows the schema version\n"
       "(3 is current), missing indexes, the journal mode (\"wal\"; another means a\n"
       "peer switched the database out of it) and the sizes of the database and its\n"
       "log. Opens the database read-only. Exit status 1 when the check finds damage.\n",
       {}, 1, 1},
      {"show", "AGENT", "AGENT's record, psyche and handoff state",
       "Shows AGENT's record (ROOT/AGENT/info.json), whether its psyche is ready\n"
       "(ROOT/AGENT-psyche/ready exists), and the handoff state file's content\n"
       "without consuming it.\n",
       {{"--state", "FILE", "the handoff state file (default: ROOT/AGENT/wrapper-state.json)"}},
       1, 1},
  };
  return kCommands;
}

// A flag that was given yields an empty text, so only nullopt means that the option was absent.
std::optional<std::string> Invocation::value(std::string_view option) const {
  auto it = options.find(option);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

// Fills exactly one of the two fields of Parsed. Global options may stand before or after the
// command, but a command's own only after it, because its table is known only then: "send bob
// --deferred" is read, "--deferred send bob" is an unknown option.
Parsed parse(const std::vector<std::string>& args) {
  Invocation inv;
  auto fail = [](std::string message) { return Parsed{std::nullopt, ParseError{std::move(message)}}; };
  bool only_args = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // From here on a leading dash means nothing, so "send bob -- --hi" has the body "--hi". Only
    // the first "--" is dropped; a second one is kept as an argument.
    if (!only_args && a == "--") {
      only_args = true;
      continue;
    }
    // Handled before the table lookup, which is why "-h" works without an entry and "--help" never
    // lands in inv.options.
    if (!only_args && (a == "-h" || a == "--help")) {
      inv.help = true;
      continue;
    }
    // A lone "-" is no option: it goes on to the positional arguments, where send takes it as the
    // standard input.
    if (!only_args && a.size() > 1 && a[0] == '-' && a != "-") {
      std::string name = a;
      std::optional<std::string> inline_value;
      // Splits at the first '=' only, so "--root=a=b" gives the value "a=b". "--root=" gives an
      // empty value, which still counts as given and does not take the next argument.
      if (std::size_t eq = a.find('='); eq != std::string::npos) {
        name = a.substr(0, eq);
        inline_value = a.substr(eq + 1);
      }
      const Option* o = find_option(global_options(), name);
      if (o == nullptr && inv.command != nullptr) o = find_option(inv.command->options, name);
      if (o == nullptr) {
        std::string where = inv.command ? " for " + std::string(inv.command->name) : std::string();
        return fail("unknown option " + name + where + " (see --help)");
      }
      if (o->value.empty()) {
        if (inline_value) return fail("option " + name + " takes no value");
        inv.options[name] = "";
      } else if (inline_value) {
        inv.options[name] = *inline_value;
      } else if (i + 1 < args.size()) {
        // Takes the next argument whatever it looks like, even with a leading dash, and steps `i`
        // past it so that the loop does not read it again.
        inv.options[name] = args[++i];
      } else {
        return fail("option " + name + " needs a value (" + std::string(o->value) + ")");
      }
      continue;
    }
    if (inv.command == nullptr) {
      // A help word only before the command: "help send" shows the help of send, while in "send
      // bob help" it is the body.
      if (a == "help") {
        inv.help = true;
        continue;
      }
      auto it = std::find_if(commands().begin(), commands().end(),
                             [&](const Command& c) { return c.name == a; });
      if (it == commands().end()) return fail("unknown command \"" + a + "\" (see --help)");
      inv.command = &*it;
      continue;
    }
    inv.args.push_back(a);
  }
  // Must come before the two checks below, so that "peek --help" works without an agent and
  // "--help" alone works without a command. An unknown option met on the way has already failed.
  if (inv.help) return Parsed{std::move(inv), std::nullopt};
  if (inv.command == nullptr) return fail("no command given (see --help)");
  const Command& c = *inv.command;
  if (inv.args.size() < c.min_args || inv.args.size() > c.max_args) {
    return fail(std::string(c.name) + ": expected " +
                (c.usage.empty() ? std::string("no arguments") : std::string(c.usage)) +
                " (see vesh-spool " + std::string(c.name) + " --help)");
  }
  return Parsed{std::move(inv), std::nullopt};
}

std::string tool_help() {
  std::string out =
      "vesh-spool: look into and act on the agents' message spools\n"
      "\n"
      "Usage: vesh-spool [--root DIR] [--json] COMMAND [ARGS] [OPTIONS]\n"
      "       vesh-spool COMMAND --help\n"
      "\n"
      "Commands:\n";
  for (const Command& c : commands()) {
    out += "  ";
    out += c.name;
    // Summaries start 8 bytes after the name's start: "drain" gets 3 spaces. A name of 8 bytes or
    // more still gets one.
    out.append(c.name.size() < 8 ? 8 - c.name.size() : 1, ' ');
    out += c.summary;
    out += '\n';
  }
  out += "\nOptions:\n";
  append_options(out, global_options());
  out +=
      "\nExit status: 0 done (wait: a message is pending), 1 an operation failed or the\n"
      "database is damaged, 2 a bad command line or bad input (nothing changed),\n"
      "3 wait ran out of time, 4 no spool or agent directory where one is needed.\n";
  return out;
}

// The command's own options and the "[OPTIONS]" mark appear only if it has some; the global ones
// are always listed last.
std::string command_help(const Command& c) {
  std::string out = "Usage: vesh-spool [--root DIR] [--json] ";
  out += c.name;
  if (!c.usage.empty()) {
    out += ' ';
    out += c.usage;
  }
  if (!c.options.empty()) out += " [OPTIONS]";
  out += "\n\n";
  out += c.details;
  if (!c.options.empty()) {
    out += "\nOptions:\n";
    append_options(out, c.options);
  }
  out += "\nGlobal options:\n";
  append_options(out, global_options());
  return out;
}

}  // namespace vesh_spool
