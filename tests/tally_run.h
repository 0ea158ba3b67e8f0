// What the harness's end-to-end tests share: running a program on tally as
// a child process with none of the harness's variables but those a test
// sets, and the pieces of its report they look at. Header only.
#pragma once

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "support/lines.h"
#include "tally/tally.h"
#include "vesh/platform/platform.h"

namespace tally_run {

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline Env operator+(Env a, const Env& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every variable the harness, its test programs and a build system's
// sharding set, removed unless a test sets it.
inline constexpr const char* kHarnessVars[] = {
    "TALLY_TEST_THREADS",      "TALLY_NOCAPTURE",          "TALLY_SHUFFLE",
    "TALLY_SHUFFLE_SEED",      "TALLY_BACKTRACE",          "TALLY_MIN_STACK",
    "TALLY_EXPERIMENTAL",      "TALLY_TEST_TIME_UNIT",     "TALLY_TEST_TIME_INTEGRATION",
    "TALLY_TEST_TIME_DOCTEST", "TALLY_DEMO_SLOW_AFTER_MS", "TALLY_DEMO_TABLE",
    "TALLY_DEMO_LOGFILE",      "TALLY_PROGRAM_CRASH",      "TALLY_PROGRAM_FLAKY_AT",
    "TALLY_PROGRAM_TOGETHER",  "TALLY_PROGRAM_DUPLICATE",  "TEST_TOTAL_SHARDS",
    "TEST_SHARD_INDEX",        "TEST_SHARD_STATUS_FILE",
};

// Runs `program` with `args` and the changes of `env`, in a temporary
// directory of its own (TMPDIR, TMP, TEMP): the checks it runs may use fixed
// names under it while other tests run theirs.
inline vesh::platform::ProcessResult run_program(
    const std::string& program, const std::vector<std::string>& args, const Env& env = {},
    vesh::platform::ProcessSpec::Stdout mode = vesh::platform::ProcessSpec::Stdout::kCapture,
    const std::string& stdout_file = {}) {
  vesh::platform::ProcessSpec spec;
  spec.args.push_back(program);
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  for (const char* v : kHarnessVars) spec.env.emplace_back(v, std::nullopt);
  vesh::platform::TempDir tmp = SCRATCH_DIR();
  for (const char* v : {"TMPDIR", "TMP", "TEMP"}) {
    spec.env.emplace_back(v, vesh::platform::path_to_utf8(tmp.path()));
  }
  spec.env.insert(spec.env.end(), env.begin(), env.end());
  spec.stdout_mode = mode;
  spec.stdout_file = stdout_file;
  return REQUIRE_OK_MSG(vesh::platform::run_process(spec),
                        "starting the child process must succeed");
}

inline bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The names of "test NAME ... RESULT" lines, in the order printed.
inline std::vector<std::string> result_names(const std::string& out) {
  std::vector<std::string> names;
  static const std::regex re(R"(^test (\S+) \.\.\. )");
  for (const std::string& l : test_support::lines_of(out)) {
    std::smatch m;
    if (std::regex_search(l, m, re)) names.push_back(m[1]);
  }
  return names;
}

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// The validators (python3, xmllint, jq) are programs of the machine that
// runs the tests. Under Wine (the Wine leg sets VESH_TEST_WINE) they are
// Linux programs, which a Windows program cannot start.
inline bool validators_reachable() {
  return !(kWindows && vesh::platform::env_text("VESH_TEST_WINE"));
}

// Runs `validator` with `args` and then the path of a file holding `data`;
// the check fails with what it printed when it does not end with status 0.
// Gives its standard output.
inline std::string validated(const std::string& data, const std::string& validator,
                             std::vector<std::string> args) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  vesh::platform::fs::path file = dir.path() / "report";
  REQUIRE_OK(vesh::platform::write_file(file, data));
  args.push_back(vesh::platform::path_to_utf8(file));
  vesh::platform::ProcessResult r = run_program(validator, args);
  ASSERT_MSG(r.status == 0, validator, " refused the report (", r.status, "): ", r.err, r.out,
             "\n", data);
  return r.out;
}

}  // namespace tally_run
