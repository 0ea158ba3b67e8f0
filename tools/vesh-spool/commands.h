// The commands of vesh-spool. Each reads its invocation, does its work
// through the library, builds its result once as data, and hands it to
// `out`, which prints it as text by default or as one JSON document. Every
// input is checked before anything is changed.
//
// Two rules hold for every command because `out` keeps them, not the
// commands: whatever ends a run, its failure is printed in the form the
// command line asks for (a JSON document with "error" under --json, the
// command line's own mistakes included); and a library error becomes its
// exit status in one place (Output::fail with the Error).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vesh/common/error.h"
#include "vesh/common/json.h"
#include "cli.h"

namespace vesh_spool {

// How a run prints: text, one JSON document (--json), or one JSON object a
// line (drain's --json-lines).
enum class Format { kText, kJson, kJsonLines };

// The format the options of `inv` ask for, also of one that failed to parse.
Format format_of(const Invocation& inv);

// What a command prints: lines of text, bytes as they are, members of one
// JSON document or JSON lines; and, on failure, one line naming what failed.
class Output {
 public:
  explicit Output(Format format) : format_(format) {}
  Format format() const { return format_; }
  bool json() const { return format_ == Format::kJson; }
  // A result as text lines, each shown escaped (text.h) so that no byte of a
  // message reaches a terminal as a control.
  void text(const std::vector<std::string>& lines);
  // Texts as they are, each followed by `end`: for pipes.
  void raw(const std::vector<std::string>& texts, char end);
  // A result's JSON members (after those given so far), or one JSON line.
  void members(const vesh::common::Json& object);
  void line(const vesh::common::Json& object);
  // Records the failure and gives its status, for `return out.fail(...)`.
  int fail(int status, std::string message);
  // A library error met while doing `what`: "what: " and the error, with
  // the status it stands for (4 a missing spool, 5 a busy one, else 1).
  int fail(const std::string& what, const vesh::common::Error& e);
  // Writes what was recorded to the standard output, the failure's line to
  // the standard error (and, in JSON, into the document or as a last
  // line); gives the status to exit with.
  int finish(int status);

 private:
  Format format_;
  std::string text_;
  vesh::common::Json doc_ = vesh::common::Json::object();
  std::string error_;
};

// The error as one line: the library's message, and the cause's when there
// is one.
std::string describe(const vesh::common::Error& e);
// The exit status a library error stands for, as Output::fail gives it.
int status_of(const vesh::common::Error& e);

// The handlers of the command table (cli.cpp), one per command: `root` is
// the spool root, checked to be a directory or nothing.
int cmd_list(const Invocation& inv, const std::filesystem::path& root, Output& out);
int cmd_peek(const Invocation& inv, const std::filesystem::path& root, Output& out);
int cmd_send(const Invocation& inv, const std::filesystem::path& root, Output& out);
int cmd_drain(const Invocation& inv, const std::filesystem::path& root, Output& out);
int cmd_prune(const Invocation& inv, const std::filesystem::path& root, Output& out);
int cmd_wait(const Invocation& inv, const std::filesystem::path& root, Output& out);
int cmd_check(const Invocation& inv, const std::filesystem::path& root, Output& out);
int cmd_show(const Invocation& inv, const std::filesystem::path& root, Output& out);

// Runs the command of `inv` with the spool root `root`: its handler, once
// the root is known to be usable.
int run_command(const Invocation& inv, const std::filesystem::path& root, Output& out);

// The root that --root names, else the default: the veshery directory of the
// home tree (QEL_HOME joined with "veshery" when QEL_HOME is set and not
// empty, else the platform's default home joined with "veshery"). Creates
// nothing. Throws common::FatalError when no home can be determined.
std::filesystem::path resolve_root(const Invocation& inv);

}  // namespace vesh_spool
