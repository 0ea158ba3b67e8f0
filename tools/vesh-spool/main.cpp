// vesh-spool: a console tool to look into and act on the agents' message
// spools and records. See docs/vesh-spool.md, or run `vesh-spool --help`.
#include <exception>
#include <string>
#include <vector>

#include "vesh/common/error.h"
#include "vesh/platform/platform.h"
#include "cli.h"
#include "commands.h"

int main() {
  using namespace vesh_spool;
  std::vector<std::string> args = vesh::platform::process_arguments();
  if (!args.empty()) args.erase(args.begin());
  Parsed parsed = parse(args);
  if (parsed.error) {
    (void)vesh::platform::write_stderr("vesh-spool: " + parsed.error->message + "\n");
    return kUsage;
  }
  const Invocation& inv = *parsed.invocation;
  if (inv.help) {
    (void)vesh::platform::write_stdout(inv.command ? command_help(*inv.command) : tool_help());
    return kOk;
  }
  Output out(inv.has("--json"));
  try {
    return out.finish(run_command(inv, resolve_root(inv), out));
  } catch (const vesh::common::FatalError& e) {
    // No home directory, a clock before 1970: the library's fatal conditions.
    return out.finish(out.fail(kFailed, std::string(inv.command->name) + ": " + e.what()));
  } catch (const std::exception& e) {
    return out.finish(out.fail(kFailed, std::string(inv.command->name) + ": " + e.what()));
  }
}
