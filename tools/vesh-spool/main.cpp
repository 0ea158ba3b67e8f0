// vesh-spool: a console tool to look into and act on the agents' message
// spools and records. See docs/vesh-spool.md, or run `vesh-spool --help`.
#include <exception>
#include <string>
#include <vector>

#include "vesh/common/error.h"
#include "vesh/platform/platform.h"
#include "vesh/version.h"
#include "cli.h"
#include "commands.h"

int main() {
  using namespace vesh_spool;
  std::vector<std::string> args = vesh::platform::process_arguments();
  if (!args.empty()) args.erase(args.begin());
  const Parsed parsed = parse(args);
  const Invocation& inv = parsed.invocation;
  Output out(format_of(inv));
  if (parsed.error) return out.finish(out.fail(kUsage, parsed.error->message));
  if (inv.help) {
    (void)vesh::platform::write_stdout(inv.command ? command_help(*inv.command) : tool_help());
    return kOk;
  }
  if (inv.has("--version")) {
    const std::string version(vesh::version());
    if (out.json()) {
      out.members({{"version", version}});
    } else {
      out.text({"vesh-spool " + version});
    }
    return out.finish(kOk);
  }
  try {
    return out.finish(run_command(inv, resolve_root(inv), out));
  } catch (const vesh::common::FatalError& e) {
    // No home directory, a clock before 1970: the library's fatal conditions.
    return out.finish(out.fail(kFailed, std::string(inv.command->name) + ": " + e.what()));
  } catch (const std::exception& e) {
    return out.finish(out.fail(kFailed, std::string(inv.command->name) + ": " + e.what()));
  }
}
