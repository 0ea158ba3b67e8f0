// The command line of vesh-spool: its commands and options as one table
// (each command's row carries its handler), the parser that reads an
// argument list against it, and the help texts made from it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesh_spool {

// Exit statuses, as the manual (docs/vesh-spool.md) lists them.
enum Status : int {
  kOk = 0,          // done; for wait: a message is pending
  kFailed = 1,      // an operation failed, or check found the database damaged
  kUsage = 2,       // a bad command line or bad input; nothing was changed
  kTimedOut = 3,    // wait: the time limit ran out with nothing pending
  kNotFound = 4,    // no spool (or no agent directory) where one is needed
  kBusy = 5,        // another connection held the spool locked past the busy
                    // timeout; nothing was changed, and the same command may
                    // be tried again
};

struct Option {
  std::string_view name;     // "--root"
  std::string_view value;    // the value's placeholder ("DIR"); empty for a flag
  std::string_view help;
  std::string_view short_name = {};  // "-0": the same option, given as `name`
};

class Output;
struct Invocation;

// Runs a command: its invocation, the spool root, where it prints; gives the
// exit status.
using Handler = int (*)(const Invocation& inv, const std::filesystem::path& root, Output& out);

struct Command {
  std::string_view name;
  std::string_view usage;    // the arguments after the command's name
  std::string_view summary;  // one line
  std::string_view details;  // the help's body
  std::vector<Option> options;
  std::size_t min_args = 0;
  std::size_t max_args = 0;
  Handler run = nullptr;
};

// The global options and the commands, in the order help shows them.
const std::vector<Option>& global_options();
const std::vector<Command>& commands();

// A command line as read: the command, its positional arguments, and the
// options given by their long names (a flag maps to the empty text; the last
// value given wins).
struct Invocation {
  const Command* command = nullptr;  // none: the tool's own help
  std::vector<std::string> args;
  std::map<std::string, std::string, std::less<>> options;
  bool help = false;

  bool has(std::string_view option) const { return options.contains(option); }
  std::optional<std::string> value(std::string_view option) const;
};

// Reads `args` (without the program's name). An error names the first thing
// wrong with them in one line; the invocation then holds what could be read
// of the whole line all the same, so that the error is printed in the form
// its options ask for (--json).
struct ParseError {
  std::string message;
};
struct Parsed {
  Invocation invocation;
  std::optional<ParseError> error;
};
Parsed parse(const std::vector<std::string>& args);

std::string tool_help();
std::string command_help(const Command& command);

}  // namespace vesh_spool
