/*
 * Turns the command line of a spool tool into a command, its options and its positional arguments,
 * and builds the help texts. Two static tables, the global options and the commands, drive both
 * jobs, so a new row shows up in parsing and in help alike. parse() runs a one-use Parser over the
 * arguments: it sorts each one by its shape, looks names up in the tables, and checks the number
 * of positional arguments last. The result carries the first error beside whatever else was read.
 * The command in it points into the static table, and nothing here runs its handler.
 */
#include "cli.h"

#include <algorithm>

#include "vesh/common/spool.h"
#include "commands.h"

namespace vesh_spool {
namespace {

// The whole name must match, so neither abbreviations nor joined short options are understood. The
// pointer returned leads into `table`, which therefore has to outlive it; the parser passes only
// tables that are static.
const Option* find_option(const std::vector<Option>& table, std::string_view name) {
  for (const Option& o : table) {
    if (o.name == name || (!o.short_name.empty() && o.short_name == name)) return &o;
  }
  return nullptr;
}

void append_options(std::string& out, const std::vector<Option>& table) {
  for (const Option& o : table) {
    std::string left = "  ";
    if (!o.short_name.empty()) {
      left += o.short_name;
      left += ", ";
    }
    left += o.name;
    if (!o.value.empty()) {
      left += ' ';
      left += o.value;
    }
    out += left;
    // Help starts at column 24: "  --root DIR" is 12 characters and gets 12 spaces. At 24 or more
    // the fixed two spaces keep the texts apart, and the test keeps the unsigned subtraction from
    // wrapping around.
    out.append(left.size() < 24 ? 24 - left.size() : 2, ' ');
    out += o.help;
    out += '\n';
  }
}

}  // namespace

// Each row gives the name, the placeholder of its value, the help line and, optionally, a short
// name. An empty placeholder makes the option a flag, which the parser then refuses a value.
const std::vector<Option>& global_options() {
  static const std::vector<Option> kGlobal = {
      {"--root", "DIR", "where the agents' spools are (default: QEL_HOME/veshery)"},
      {"--json", "", "print one JSON document instead of text, also on failure"},
      {"--version", "", "print the version and end"},
      {"--help", "", "show this help (after a command: the command's help)"},
  };
  return kGlobal;
}

// Each row gives the name, usage, one-line summary, details, options, the least and most
// positional arguments, and the handler. Parsed results keep pointers to these rows, so the table
// stays constant once built. The details end in a line feed, which command_help relies on for its
// layout.
const std::vector<Command>& commands() {
  static const std::vector<Command> kCommands = {
      {"list", "", "the agents with a spool under the root, and their message counts",
       "Lists every agent that has a spool under the root, with its pending messages\n"
       "(deferred ones included), the deferred among them, the delivered ones, and the\n"
       "pending ones past their time to live. Changes nothing.\n",
       {}, 0, 0, cmd_list},
      {"peek", "AGENT", "the pending messages of AGENT, marking nothing",
       "Shows each pending message of AGENT: its id, sender, age, whether it is\n"
       "deferred, its size in bytes and the first line of its body, shortened, with\n"
       "control bytes escaped (\\u{1b}, \\x{ff}: see the manual). With --json the\n"
       "whole body too: \"body\" when it is UTF-8, else \"body_base64\". Marks, purges\n"
       "and creates nothing.\n",
       {}, 1, 1, cmd_peek},
      {"send", "AGENT (BODY | -)", "enqueue a message for AGENT",
       "Enqueues a message for AGENT, as the library's senders do (the spool is\n"
       "created when it does not exist, and the has-messages marker is written in the\n"
       "agent's directory of the home tree). The body is BODY, or everything on the\n"
       "standard input when BODY is \"-\" (read only then; an empty input sends an\n"
       "empty body, as an empty BODY does).\n",
       {{"--from", "SENDER", "the sender (default: none); one line"},
        {"--deferred", "", "enqueue it deferred"}},
       2, 2, cmd_send},
      {"drain", "AGENT", "hand out AGENT's pending messages and print their texts",
       "Hands out pending messages the way the library's drains do: each is marked\n"
       "delivered and handed out exactly once; its text is printed (a sender's\n"
       "message begins with the line \"__REPLY_TO__:SENDER\"). By default all pending\n"
       "messages, deferred ones too. The texts are printed as they are, for pipes,\n"
       "each followed by a line feed; with -0 by a NUL byte, which no text given as\n"
       "an argument holds. --json-lines prints one JSON object a line for each\n"
       "(\"text\", or \"text_base64\" when it is not UTF-8), and a failure as a last\n"
       "line {\"error\": ...}.\n",
       {{"--one", "", "only the oldest pending message"},
        {"--non-deferred", "", "only the messages that are not deferred"},
        {"--null", "", "end each text with a NUL byte, not a line feed", "-0"},
        {"--json-lines", "", "one JSON object a line per text"}},
       1, 1, cmd_drain},
      {"prune", "AGENT", "delete AGENT's delivered messages older than an age",
       "Deletes AGENT's delivered messages dated SECONDS or more before now (0: every\n"
       "delivered one), oldest first and up to the first one dated later; pending\n"
       "messages are never touched. Prints how many went. The database keeps its\n"
       "size, its freed pages reused by the next messages; --compact gives them back\n"
       "to the file system (VACUUM), holding the spool's write lock while it runs.\n",
       {{"--older-than", "SECONDS", "the age, in whole seconds (required)"},
        {"--compact", "", "then give the freed space back"}},
       1, 1, cmd_prune},
      {"wait", "AGENT", "wait until AGENT has a pending message",
       "Blocks until AGENT's spool holds a pending message, or the time limit runs\n"
       "out: exit status 0 or 3. It sleeps on the spool directory's change\n"
       "notification and marks nothing. A spool that does not exist yet is waited\n"
       "for, and not created.\n",
       {{"--timeout", "SECONDS", "give up after SECONDS (a decimal number; default: never)"},
        {"--non-deferred", "", "wait for a message that is not deferred"}},
       1, 1, cmd_wait},
      {"check", "AGENT", "the health of AGENT's spool database",
       "Runs SQLite's integrity check on AGENT's spool and shows the schema version\n"
       "(3 is current), missing indexes, the journal mode (\"wal\"; another means a\n"
       "peer switched the database out of it) and the sizes of the database and its\n"
       "log. Opens the database read-only. Exit status 1 when the check finds damage,\n"
       "after the findings are printed.\n",
       {}, 1, 1, cmd_check},
      {"show", "AGENT", "AGENT's record, psyche and handoff state",
       "Shows AGENT's record (ROOT/AGENT/info.json), whether its psyche is ready\n"
       "(ROOT/AGENT-psyche/ready exists), and the handoff state file's content\n"
       "without consuming it.\n",
       {{"--state", "FILE", "the handoff state file (default: ROOT/AGENT/wrapper-state.json)"}},
       1, 1, cmd_show},
  };
  return kCommands;
}

// Options are stored under their long name, so ask for "--null", not "-0". Nothing comes back when
// the option was not given; a flag that was given yields an empty string, and so does "--root=".
std::optional<std::string> Invocation::value(std::string_view option) const {
  auto it = options.find(option);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

namespace {

// Reads an argument list into an Invocation, one argument at a time.
class Parser {
 public:
  // Keeps a reference, so the list must outlive the parser. The program's own name must not be in
  // it, or it would be looked up as a command.
  explicit Parser(const std::vector<std::string>& args) : args_(args) {}

  // Reads every argument, also after the first error, so that an option
  // given after a mistake (--json) still decides how the error is printed.
  Parsed run() {
    // option() may also advance `at_`, to consume a value, so this loop then continues after that
    // value.
    for (; at_ < args_.size(); ++at_) {
      std::optional<std::string> error = next(args_[at_]);
      // The first error is the one reported; later ones are often only its consequences, such as a
      // command's options after a misspelt command.
      if (error && !error_) error_ = ParseError{std::move(*error)};
    }
    // A request for help or the version needs no command and no complete arguments: "send --help"
    // passes although send takes two.
    if (!error_ && !inv_.help && !inv_.has("--version")) {
      if (inv_.command == nullptr) {
        error_ = ParseError{"no command given (see --help)"};
      } else if (std::optional<std::string> error = arity()) {
        error_ = ParseError{std::move(*error)};
      }
    }
    // Moves the members out, so run() works once per Parser.
    return Parsed{std::move(inv_), std::move(error_)};
  }

 private:
  // One argument: "--", a help flag, an option, the command, or a
  // positional argument. What is wrong with it, if anything.
  std::optional<std::string> next(const std::string& a) {
    // Only the first "--" is a separator; a second one is an ordinary argument. One that follows
    // an option needing a value never gets here, as option() has taken it.
    if (!only_args_ && a == "--") {
      only_args_ = true;
    } else if (!only_args_ && (a == "-h" || a == "--help")) {
      inv_.help = true;
    } else if (!only_args_ && a.size() > 1 && a[0] == '-' && a != "-") {
      // A lone "-" is not an option but a positional argument, which send uses for the standard
      // input.
      return option(a);
    } else if (inv_.command == nullptr && !error_) {
      // After an error words are no longer tried as commands: in "bogus list" the word "list"
      // becomes an argument, and the report stays about "bogus".
      return command(a);
    } else {
      inv_.args.push_back(a);
    }
    return std::nullopt;
  }

  // An option, global or the command's, with its value inline ("--x=v") or
  // in the next argument.
  std::optional<std::string> option(const std::string& a) {
    std::string name = a;
    std::optional<std::string> inline_value;
    // Splits at the first '=', so "--root=a=b" gives the value "a=b".
    if (std::size_t eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      inline_value = a.substr(eq + 1);
    }
    const Option* o = find_option(global_options(), name);
    // The command's options are known only once the command has been read: "drain --one bot"
    // works, "--one drain bot" is an unknown option. Global options may stand on either side.
    if (o == nullptr && inv_.command != nullptr) o = find_option(inv_.command->options, name);
    if (o == nullptr) return unknown_option(name);
    // The table's long name is the key, so "-0" and "--null" set the same entry, while messages
    // quote the name as typed. A repeated option overwrites the earlier value.
    const std::string key(o->name);
    if (o->value.empty()) {
      if (inline_value) return "option " + name + " takes no value";
      inv_.options[key] = "";
    } else if (inline_value) {
      inv_.options[key] = *inline_value;
    } else if (at_ + 1 < args_.size()) {
      // The next argument is taken whatever it looks like: "--root --json" sets the root to
      // "--json" and does not turn on JSON output.
      inv_.options[key] = args_[++at_];
    } else {
      return "option " + name + " needs a value (" + std::string(o->value) + ")";
    }
    return std::nullopt;
  }

  // An agent's name may begin with '-' too: the message says where such an
  // argument goes, when the command takes arguments at all.
  std::string unknown_option(const std::string& name) const {
    if (inv_.command == nullptr) return "unknown option " + name + " (see --help)";
    std::string out = "unknown option " + name + " for " + std::string(inv_.command->name);
    // "drain -bot" gets the hint about "--"; "drain --bot" does not, being more likely a misspelt
    // option, nor does "list -bot", since list takes no arguments.
    if (inv_.command->max_args > 0 && !name.starts_with("--")) {
      return out + " (see --help; an argument that begins with '-' goes after \"--\")";
    }
    return out + " (see --help)";
  }

  // The first word that is no option: "help", or a command of the table.
  std::optional<std::string> command(const std::string& a) {
    if (a == "help") {
      // Leaves the command unset, so "help drain" goes on to read drain as the command and asks
      // for its help. After a command, "help" is a plain argument, as in "peek help".
      inv_.help = true;
      return std::nullopt;
    }
    auto it = std::find_if(commands().begin(), commands().end(),
                           [&](const Command& c) { return c.name == a; });
    if (it == commands().end()) return "unknown command \"" + a + "\" (see --help)";
    inv_.command = &*it;
    return std::nullopt;
  }

  // Whether the command has as many positional arguments as it takes.
  std::optional<std::string> arity() const {
    // Needs a command to be set; run() checks that first. An empty string counts as an argument,
    // so send accepts an empty BODY. "send bob" has one of two and gives "send: expected AGENT
    // (BODY | -)" with a pointer to the help.
    const Command& c = *inv_.command;
    if (inv_.args.size() >= c.min_args && inv_.args.size() <= c.max_args) return std::nullopt;
    return std::string(c.name) + ": expected " +
           (c.usage.empty() ? std::string("no arguments") : std::string(c.usage)) +
           " (see vesh-spool " + std::string(c.name) + " --help)";
  }

  const std::vector<std::string>& args_;
  // Index of the argument being read, or of the value that option() has just taken.
  std::size_t at_ = 0;
  bool only_args_ = false;
  Invocation inv_;
  std::optional<ParseError> error_;
};

}  // namespace

Parsed parse(const std::vector<std::string>& args) { return Parser(args).run(); }

std::string tool_help() {
  std::string out =
      "vesh-spool: look into and act on the agents' message spools\n"
      "\n"
      "Usage: vesh-spool [--root DIR] [--json] COMMAND [ARGS] [OPTIONS]\n"
      "       vesh-spool COMMAND --help\n"
      "       vesh-spool --version\n"
      "\n"
      "Commands:\n";
  for (const Command& c : commands()) {
    out += "  ";
    out += c.name;
    // Summaries start at column 10: two spaces, then the name padded to 8, so "list" gets four
    // more. A name of 8 or more characters still gets one space.
    out.append(c.name.size() < 8 ? 8 - c.name.size() : 1, ' ');
    out += c.summary;
    out += '\n';
  }
  out += "\nOptions:\n";
  append_options(out, global_options());
  // The limit in seconds is computed from the spool library's constant, so this text follows a
  // change there. The exit statuses are plain text and have to be kept in step with the commands
  // by hand.
  out +=
      "\nText output shows control bytes escaped (\\n, \\u{1b}; \\x{ff} for a byte that is\n"
      "not UTF-8); drain prints its texts as they are. With --json every command\n"
      "prints one JSON document, also when it fails (then with \"error\").\n"
      "\nExit status: 0 done (wait: a message is pending), 1 an operation failed or the\n"
      "database is damaged, 2 a bad command line or bad input (nothing changed),\n"
      "3 wait ran out of time, 4 no spool or agent directory where one is needed,\n"
      "5 the spool was busy (locked by another connection past " +
      std::to_string(vesh::common::spool::BUSY_TIMEOUT_MS / 1000) +
      " s): nothing\n"
      "changed, try again.\n";
  return out;
}

// For drain the first line reads "Usage: vesh-spool [--root DIR] [--json] drain AGENT [OPTIONS]".
// A command without options gets neither "[OPTIONS]" nor the section, but the global options are
// listed for every command.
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
