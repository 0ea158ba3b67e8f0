// Edge cases of the platform layer that the registered checks do not reach:
// text that is not valid in the environment, separators in joined and
// compared paths, the canonical form, creation times that survive a rewrite,
// local-time formatting, child processes (quoted arguments, environment
// overrides, both pipes read at once), the modes of what the library makes.
// Where Windows differs (backslashes,
// either separator, creation times kept by the file system) the expectation
// says so.
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vesh/common/error.h"
#include "vesh/common/handoff.h"
#include "vesh/common/spool.h"
#include "vesh/common/types.h"
#include "vesh/common/veshery.h"
#include "vesh/common/wrapper_state.h"
#include "vesh/hook_idle.h"
#include "vesh/live/start.h"
#include "vesh/platform/platform.h"
#include "vesh/platform/thread.h"
#include "platform/process.h"
#include "tally/tally.h"

#define TALLY_PREFIX "platform_edge::"
#define TALLY_SOURCE "tests\\platform_edge"

namespace {

namespace fs = std::filesystem;
using vesh::platform::EnvValue;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

std::string text(const fs::path& p) { return vesh::platform::path_to_utf8(p); }

// `s` with every '\\' turned into '/'.
std::string forward_slashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// A file mode as "0755".
std::string octal(fs::perms p) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(p));
  return buf;
}

// Waits until the wall clock has moved on by `ms` milliseconds, so that two
// time stamps taken around it must differ.
void let_time_pass(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The civil date and time of `secs` since the epoch, as "%Y-%m-%d %H:%M:%S".
std::string civil(std::int64_t secs) {
  std::int64_t days = secs / 86400, rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Days since 1970-01-01 to year, month, day (proleptic Gregorian).
  std::int64_t z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(rest / 3600), static_cast<long long>(rest % 3600 / 60),
                static_cast<long long>(rest % 60));
  return buf;
}

TALLY_CHECK(canonical_is_the_plain_absolute_form) {
  vesh::platform::TempDir s = SCRATCH_DIR();
  fs::path file = s.path() / "x.exe";
  REQUIRE_OK(vesh::platform::write_file(file, ""));
  fs::path direct = REQUIRE_OK(vesh::platform::canonical(file));
  fs::path dotted = REQUIRE_OK(vesh::platform::canonical(s.path() / "." / "x.exe"));
  ASSERT_EQ(direct, dotted);
  std::string shown = text(direct);
  ASSERT_MSG(direct.is_absolute(), "canonical form must be absolute");
  ASSERT_MSG(shown.rfind("\\\\?\\", 0) != 0, "canonical form must not keep the \\\\?\\ prefix");
  ASSERT_EQ(direct.filename(), fs::path("x.exe"));
  if (kWindows) {
    ASSERT_MSG(shown.size() > 3 && shown[1] == ':' && shown[2] == '\\',
               "canonical form must start with a drive");
    ASSERT_EQ(shown.find('/'), std::string::npos);
  }
  ASSERT_MSG(!vesh::platform::canonical(s.path() / "missing.exe"),
             "a missing file has no canonical form");
}

// This program run as a child by child_gets_its_arguments_and_environment:
// it echoes its arguments and two variables on standard output, one a line,
// after a quarter MiB on standard error (more than any pipe buffers, so a
// parent that read one pipe after the other would never see the end).
constexpr std::string_view kChildFlag = "--platform-edge-child";
constexpr std::size_t kChildErrBytes = 256 * 1024;

int run_as_child(const std::vector<std::string>& args) {
  if (vesh::platform::write_stderr(std::string(kChildErrBytes, 'e'))) return 1;
  std::string out;
  for (std::size_t i = 2; i < args.size(); ++i) out += args[i] + "\n";
  for (const char* name : {"PLATFORM_EDGE_SET", "PLATFORM_EDGE_GONE"}) {
    std::optional<std::string> v = vesh::platform::env_text(name);
    out += std::string(name) + (v ? "=" + *v : std::string(" absent")) + "\n";
  }
  return vesh::platform::write_stdout(out) ? 1 : 7;
}

TALLY_CHECK(child_gets_its_arguments_and_environment) {
  // Each is read back as written: the command line of a Windows child is one
  // string, quoted here and split again by the child.
  const std::vector<std::string> tricky = {
      "", "plain", "two words", "quote\"inside", "\"", "trailing\\", "slashes\\\\\"quote",
      "\ttab", "ünïcødé✓", "\\\\server\\share\\", "a\\b c\\"};
  tally::EnvLock::Held held = tally::shared_env_lock().lock();
  tally::EnvGuard guard_gone{"PLATFORM_EDGE_GONE"}, guard_set{"PLATFORM_EDGE_SET"};
  vesh::platform::env_set("PLATFORM_EDGE_GONE", "inherited unless removed");
  vesh::platform::env_remove("PLATFORM_EDGE_SET");
  vesh::platform::ProcessSpec spec;
  spec.args = {vesh::platform::process_arguments().at(0), std::string(kChildFlag)};
  spec.args.insert(spec.args.end(), tricky.begin(), tricky.end());
  spec.env = {{"PLATFORM_EDGE_SET", "set for the child"}, {"PLATFORM_EDGE_GONE", std::nullopt}};
  vesh::platform::ProcessResult r = REQUIRE_OK(vesh::platform::run_process(spec));
  std::string expected;
  for (const std::string& a : tricky) expected += a + "\n";
  expected += "PLATFORM_EDGE_SET=set for the child\nPLATFORM_EDGE_GONE absent\n";
  ASSERT_EQ(r.status, 7);
  ASSERT_EQ(r.out, expected);
  ASSERT_MSG(r.err == std::string(kChildErrBytes, 'e'), "standard error came back cut: ",
             r.err.size(), " bytes");
  // Our own environment is untouched by the child's.
  ASSERT_EQ(vesh::platform::env_text("PLATFORM_EDGE_GONE"),
            std::optional<std::string>("inherited unless removed"));
  ASSERT_MSG(!vesh::platform::env_get("PLATFORM_EDGE_SET").present(),
             "the override stays the child's");
}

// This program run as a child by made_entries_are_private_whatever_the_umask,
// under the umask its shell set: makes files and directories below `dir`
// through every platform function that creates one and through the
// library's writers (the handoff state, a relocated log, the home tree, an
// agent's record, the idle sentinel, a spool with its log and index and the
// has-messages marker), and writes into what the parent made there. 0 when every step succeeded, else what failed on standard error.
constexpr std::string_view kPrivateFlag = "--platform-edge-private";

int make_entries(const fs::path& dir) {
  namespace vp = vesh::platform;
  namespace veshery = vesh::common::veshery;
  const fs::path made = dir / "made", existing = dir / "existing-dir";
  const std::pair<const char*, std::error_code> steps[] = {
      {"create_directories", vp::create_directories(made / "a" / "b")},
      {"create_directories_durable", vp::create_directories_durable(dir / "durable" / "c").created},
      {"write_file", vp::write_file(made / "plain", "log line\n")},
      {"write_regular_file", vp::write_regular_file(made / "regular", "x")},
      {"write_file_durable", vp::write_file_durable(made / "durable", "x")},
      {"append_file", vp::append_file(made / "appended", "x")},
      {"create_file", vp::create_file(made / "created")},
      {"copy_file_replace", vp::copy_file_replace(made / "plain", made / "copy")},
      {"create_directories in an existing one", vp::create_directories(existing / "new")},
      {"write_file over an existing file", vp::write_file(existing / "existing-file", "rewritten")},
      {"append_file to an existing file", vp::append_file(existing / "existing-log", "more")},
      {"create_file over an existing file", vp::create_file(existing / "existing-log")},
  };
  std::string failed;
  for (const auto& [what, ec] : steps) {
    if (ec) failed += std::string(what) + ": " + ec.message() + "\n";
  }
  if (!vesh::common::wrapper_state::write_atomic(made / "wrapper-state.json", {"s", 1, 1}))
    failed += "write_atomic\n";
  vesh::live::start::relocate_log_file(made / "plain", dir / "logs" / "a", "agent.log");
  vp::env_set("QEL_HOME", vp::path_to_utf8(dir / "home" / "qel"));
  vp::env_remove("VESH_ECHO_COMMUNE");
  try {
    (void)veshery::bin_dir();
    vesh::common::types::InfoJson info = vesh::common::types::InfoJson::create(
        "alpha", "live", 1, "session", vesh::common::types::PerchState::live, std::nullopt);
    if (vp::create_directories(veshery::vesh_dir("alpha")) ||
        vp::write_file(veshery::info_path("alpha"), info.to_json().value()) ||
        vp::create_directories(veshery::vesh_dir("alpha-psyche")) ||
        vp::write_file(veshery::ready_path("alpha-psyche"), ""))
      failed += "the agent's files\n";
    vesh::hook_idle::write_idle_sentinel("alpha");
    if (!vp::exists(veshery::vesh_dir("alpha-psyche") / ".more-done"))
      failed += "the sentinel\n";
    if (!vesh::common::spool::spool_message("alpha", "bob", "hello", dir / "spools"))
      failed += "the enqueue\n";
  } catch (const vesh::common::FatalError& e) {
    failed += std::string(e.what()) + "\n";
  }
  (void)vp::write_stderr(failed);
  return failed.empty() ? 0 : 1;
}

// On POSIX what the library makes is its owner's alone, whatever the umask:
// directories 0700, files 0600 (the mode a umask that takes the owner's own
// bits would spoil is set again). What was there before keeps its mode.
TALLY_CHECK(made_entries_are_private_whatever_the_umask) {
  constexpr auto kDir = fs::perms::owner_all;
  constexpr auto kFile = fs::perms::owner_read | fs::perms::owner_write;
  for (const char* mask : {"022", "000", "077", "277"}) {
    vesh::platform::TempDir s = SCRATCH_DIR();
    const fs::path existing = s.path() / "existing-dir";
    REQUIRE_OK(vesh::platform::create_directories(existing));
    REQUIRE_OK(vesh::platform::write_file(existing / "existing-file", "old"));
    REQUIRE_OK(vesh::platform::write_file(existing / "existing-log", "old"));
    const std::map<fs::path, fs::perms> kept = {
        {existing, fs::perms(0755)},
        {existing / "existing-file", fs::perms(0644)},
        {existing / "existing-log", fs::perms(0640)},
    };
    for (const auto& [path, mode] : kept) fs::permissions(path, mode);
    vesh::platform::ProcessSpec spec;
    spec.args = {"sh", "-c", std::string("umask ") + mask + " && exec \"$0\" \"$@\"",
                 vesh::platform::process_arguments().at(0), std::string(kPrivateFlag),
                 text(s.path())};
    vesh::platform::ProcessResult r = REQUIRE_OK(vesh::platform::run_process(spec));
    ASSERT_EQ_MSG(r.status, 0, "umask ", mask, ": ", r.err);
    std::size_t made = 0;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(s.path())) {
      auto it = kept.find(e.path());
      fs::perms want = it != kept.end() ? it->second : e.is_directory() ? kDir : kFile;
      fs::perms got = e.symlink_status().permissions() & fs::perms::mask;
      ASSERT_EQ_MSG(octal(got), octal(want), "umask ", mask, ": ", text(e.path()));
      made += it == kept.end() ? 1 : 0;
    }
    // made and its nine, durable and durable/c, existing-dir/new, logs,
    // logs/a and the log, the home tree's six directories and three files,
    // the spool root, the spool directory, spool.db, its log and index, and
    // the has-messages marker.
    ASSERT_EQ_MSG(made, std::size_t{31}, "umask ", mask, ": the entries made");
    ASSERT_EQ(REQUIRE_OK(vesh::platform::read_file(existing / "existing-file")), "rewritten");
    ASSERT_EQ(REQUIRE_OK(vesh::platform::read_file(existing / "existing-log")), "oldmore");
  }
}

// A copy over a longer file leaves no tail of it and keeps its mode; a copy
// onto the source itself (by its name or a hard link) is refused and leaves
// it whole; anything but a regular file on either side is refused.
TALLY_CHECK(copy_file_replace_copies_exactly_and_refuses_the_source_itself) {
  vesh::platform::TempDir s = SCRATCH_DIR();
  const fs::path from = s.path() / "from", longer = s.path() / "longer";
  const std::string content(100'000, 'c');  // more than one read's buffer
  REQUIRE_OK(vesh::platform::write_file(from, content));
  REQUIRE_OK(vesh::platform::write_file(longer, std::string(200'000, 'x')));
  fs::permissions(longer, fs::perms(0640));
  REQUIRE_OK(vesh::platform::copy_file_replace(from, longer));
  ASSERT_MSG(REQUIRE_OK(vesh::platform::read_file(longer)) == content, "the copy is exact");
  if (!kWindows) ASSERT_EQ(octal(fs::status(longer).permissions()), octal(fs::perms(0640)));
  std::error_code ec;
  fs::create_hard_link(from, s.path() / "hard", ec);
  ASSERT_MSG(!ec, "making the hard link: ", ec.message());
  REQUIRE_OK(vesh::platform::create_directories(s.path() / "dir"));
  const std::pair<fs::path, fs::path> refused[] = {
      {from, from}, {from, s.path() / "." / "from"}, {from, s.path() / "hard"},
      {s.path() / "dir", s.path() / "to"}, {from, s.path() / "dir"},
      {s.path() / "missing", s.path() / "to"},
  };
  for (const auto& [a, b] : refused) {
    ASSERT_MSG(static_cast<bool>(vesh::platform::copy_file_replace(a, b)), "must be refused: ",
               text(a), " to ", text(b));
    ASSERT_MSG(REQUIRE_OK(vesh::platform::read_file(from)) == content, "the source stays whole");
  }
  ASSERT_MSG(!vesh::platform::exists(s.path() / "to"), "a refused copy makes nothing");
}

// create_file makes an empty file where nothing is, and leaves whatever is
// there as it is, unopened (a FIFO without a reader would otherwise hold it).
TALLY_CHECK(create_file_makes_only_what_is_missing) {
  vesh::platform::TempDir s = SCRATCH_DIR();
  const fs::path file = s.path() / "file", dir = s.path() / "dir", fifo = s.path() / "fifo";
  REQUIRE_OK(vesh::platform::write_file(file, "kept"));
  REQUIRE_OK(vesh::platform::create_directories(dir));
  std::error_code ec;
  fs::create_symlink("nowhere", s.path() / "dangling", ec);
  if (!kWindows) {
    ASSERT_MSG(!ec, "making the link: ", ec.message());
    vesh::platform::ProcessSpec spec;
    spec.args = {"mkfifo", text(fifo)};
    ASSERT_EQ(REQUIRE_OK(vesh::platform::run_process(spec)).status, 0);
  }
  std::vector<fs::path> present = {file, dir};
  if (!kWindows) present.insert(present.end(), {fifo, s.path() / "dangling"});
  for (const fs::path& p : present) {
    const fs::file_type before = fs::symlink_status(p, ec).type();
    REQUIRE_OK_MSG(vesh::platform::create_file(p), text(p).c_str());
    ASSERT_MSG(fs::symlink_status(p, ec).type() == before, "left as it is: ", text(p));
  }
  ASSERT_EQ(REQUIRE_OK(vesh::platform::read_file(file)), "kept");
  ASSERT_MSG(!vesh::platform::exists(s.path() / "nowhere"), "a link to nothing is not followed");
  REQUIRE_OK(vesh::platform::create_file(s.path() / "new"));
  ASSERT_EQ(REQUIRE_OK(vesh::platform::read_file(s.path() / "new")), "");
  ASSERT_MSG(static_cast<bool>(vesh::platform::create_file(s.path() / "missing" / "new")),
             "a missing directory is an error");
}

// This program run as a child by unique_name_parts_carry_64_random_bits:
// prints one unique_name_part().
constexpr std::string_view kNameFlag = "--platform-edge-name";

// The 16 hex digits that end a unique_name_part() ("4711-4712-0123456789abcdef").
std::string random_part(const std::string& part) {
  std::size_t dash = part.rfind('-');
  ASSERT_MSG(dash != std::string::npos && part.size() - dash - 1 == 16 &&
                 part.find_first_not_of("0123456789abcdef", dash + 1) == std::string::npos,
             "not pid-tid-16 hex digits: ", part);
  return part.substr(dash + 1);
}

// The random bits are all that keeps apart two callers whose process and
// thread ids are equal: on machines that share a directory, in other pid
// namespaces. 64 of them: 4096 names of one thread are distinct (8 bits give
// at most 256), each digit takes 12 or more of its 16 values (a failure by
// chance is below 1e-600), and two processes started alike draw different
// ones (not a fixed seed).
TALLY_CHECK(unique_name_parts_carry_64_random_bits) {
  const std::string prefix = std::to_string(vesh::platform::process_id()) + "-" +
                             std::to_string(vesh::platform::current_thread_id()) + "-";
  std::set<std::string> seen;
  std::vector<std::set<char>> digits(16);
  for (int i = 0; i < 4096; ++i) {
    std::string part = vesh::platform::unique_name_part();
    ASSERT_MSG(part.starts_with(prefix), "the process and thread ids first: ", part);
    std::string bits = random_part(part);
    ASSERT_MSG(seen.insert(bits).second, "drawn twice: ", bits, " after ", i, " names");
    for (std::size_t d = 0; d < 16; ++d) digits[d].insert(bits[d]);
  }
  for (std::size_t d = 0; d < 16; ++d)
    ASSERT_GE_MSG(digits[d].size(), std::size_t{12}, "values of digit ", d);
  std::set<std::string> children;
  for (int i = 0; i < 2; ++i) {
    vesh::platform::ProcessSpec spec;
    spec.args = {vesh::platform::process_arguments().at(0), std::string(kNameFlag)};
    vesh::platform::ProcessResult r = REQUIRE_OK(vesh::platform::run_process(spec));
    ASSERT_EQ(r.status, 0);
    children.insert(random_part(r.out));
  }
  ASSERT_EQ_MSG(children.size(), std::size_t{2}, "two processes drew the same bits");
}

// A file that grows between the size check and the read is read up to one
// byte past the bound and refused, never cut at the bound and handed out as
// if whole. A file of the process file system stands for one: its size reads
// 0 and its reads give more. Under Wine the Linux file shows through drive Z:
// (the Wine process's own); Windows itself has no such file.
TALLY_CHECK(read_regular_file_refuses_a_file_grown_past_its_bound) {
  if (kWindows && !vesh::platform::env_text("VESH_TEST_WINE")) return;
  const fs::path grown = kWindows ? fs::path("Z:\\proc\\self\\cmdline") : fs::path("/proc/self/cmdline");
  ASSERT_EQ_MSG(REQUIRE_OK(vesh::platform::regular_file_size(grown)), std::uint64_t{0},
                "its size must read short");
  const std::string whole = REQUIRE_OK(vesh::platform::read_regular_file(grown, 1 << 20));
  ASSERT_MSG(whole.size() > 8, "the command line: ", tally::quote(whole));
  for (std::uint64_t bound : {std::uint64_t{0}, std::uint64_t{1}, whole.size() / 2, whole.size() - 1}) {
    vesh::platform::IoResult<std::string> r = vesh::platform::read_regular_file(grown, bound);
    ASSERT_MSG(!r.has_value(), "bound ", bound, ": read ", r ? tally::quote(*r) : std::string());
    ASSERT_EQ_MSG(r.error(), std::make_error_code(std::errc::file_too_large), "bound ", bound);
  }
  ASSERT_EQ(REQUIRE_OK(vesh::platform::read_regular_file(grown, whole.size())), whole);
}

TALLY_CHECK(environment_tells_text_from_not_text) {
  auto held = tally::shared_env_lock().lock();
  const char* name = "VESH_PLATFORM_EDGE_VALUE";
  tally::EnvGuard guard{name};
  struct Case {
    const char* value;
    EnvValue::State state;
  };
  // "\xED\xA0\x80" encodes a lone high surrogate: not UTF-8 here, and an
  // unpaired UTF-16 unit in a Windows environment block; neither is text.
  const Case cases[] = {
      {"plain", EnvValue::State::kText},
      {"h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9D\x84\x9E", EnvValue::State::kText},
      {"\xED\xA0\x80", EnvValue::State::kNotText},
      {"a\xED\xB0\x80z", EnvValue::State::kNotText},
      {"\xF0\x9D\x84\x9E\xED\xA0\x80", EnvValue::State::kNotText},
  };
  for (const Case& c : cases) {
    vesh::platform::env_set(name, c.value);
    EnvValue got = vesh::platform::env_get(name);
    ASSERT_EQ_MSG(static_cast<int>(got.state), static_cast<int>(c.state), tally::quote(c.value));
    if (c.state == EnvValue::State::kText) ASSERT_EQ(got.text, std::string(c.value));
    ASSERT_EQ(vesh::platform::env_text(name).has_value(), c.state == EnvValue::State::kText);
  }
  vesh::platform::env_remove(name);
  ASSERT_MSG(!vesh::platform::env_get(name).present(), "a removed variable must be absent");
}

TALLY_CHECK(file_created_keeps_the_first_creation) {
  vesh::platform::TempDir s = SCRATCH_DIR();
  fs::path file = s.path() / ".more-done";
  REQUIRE_OK(vesh::platform::write_file(file, ""));
  vesh::platform::WallTime first =
      REQUIRE_SOME(vesh::platform::file_created(file), "file_created gave nothing for a new file");
  vesh::platform::WallTime now = vesh::platform::wall_now();
  ASSERT_MSG(now.secs - first.secs < 5 && first.secs - now.secs < 5,
             "creation time of a new file must be about now");
  let_time_pass(50);
  // NTFS keeps the creation time apart from the modification. Wine on Linux
  // reports the inode's change time as the creation time instead, which every
  // write moves; the Wine leg of the tests says so through VESH_TEST_WINE.
  if (kWindows && !vesh::platform::env_text("VESH_TEST_WINE")) {
    REQUIRE_OK(vesh::platform::write_file(file, "rewritten"));
    vesh::platform::WallTime after_rewrite = REQUIRE_SOME(
        vesh::platform::file_created(file), "file_created gave nothing after a rewrite");
    ASSERT_EQ_MSG(after_rewrite.secs, first.secs, "a rewrite must not move the creation time");
    ASSERT_EQ_MSG(after_rewrite.nanos, first.nanos, "a rewrite must not move the creation time");
  }
  REQUIRE_OK(vesh::platform::remove_file(file));
  ASSERT_MSG(!vesh::platform::file_created(file), "a removed file has no creation time");
  REQUIRE_OK(vesh::platform::write_file(file, ""));
  vesh::platform::WallTime again = REQUIRE_SOME(vesh::platform::file_created(file),
                                                "file_created gave nothing for a recreated file");
  ASSERT_MSG(again > first, "a file created anew must be younger than the one it replaces");
}

TALLY_CHECK(is_same_file_with_either_separator) {
  vesh::platform::TempDir s = SCRATCH_DIR();
  fs::path file = s.path() / "x.exe";
  REQUIRE_OK(vesh::platform::write_file(file, ""));
  std::string native = text(file);
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      // An existing file spelt with the other separator (on Windows; elsewhere
      // the spellings are the same).
      {native, forward_slashes(native), true},
      {native, forward_slashes(native) + "/", true},
      {forward_slashes(text(s.path())) + "/./x.exe", native, true},
      // Paths that exist nowhere compare by their components alone.
      {"C:/qel/bin\\tessel.exe", "C:\\qel/bin/tessel.exe", kWindows},
      {"C:\\qel\\\\bin\\.\\tessel.exe", "C:/qel/bin/tessel.exe", kWindows},
      {"/qel/bin/tessel.exe", "//qel//bin/./tessel.exe/", true},
      {"C:\\qel\\bin\\tessel.exe", "C:\\qel\\bin\\other.exe", false},
  };
  for (const Case& c : cases) {
    bool got = vesh::common::handoff::is_same_file(vesh::platform::path_from_utf8(c.a),
                                                   vesh::platform::path_from_utf8(c.b));
    ASSERT_EQ_MSG(got, c.same, tally::quote(c.a) + " vs " + tally::quote(c.b));
  }
  if (kWindows) {
    // One file under another case of its name: the file system folds case.
    std::string upper = native;
    upper.replace(upper.size() - 5, 5, "X.EXE");
    ASSERT_MSG(vesh::common::handoff::is_same_file(file, vesh::platform::path_from_utf8(upper)),
               "the name in another case must be the same file");
  }
}

TALLY_CHECK(local_time_is_utc_moved_by_the_offset) {
  for (std::int64_t at : {std::int64_t{0}, std::int64_t{951782400}, std::int64_t{1700000000},
                          std::int64_t{1719835200}}) {
    std::int64_t offset = vesh::platform::local_utc_offset(at);
    ASSERT_MSG(offset > -86400 && offset < 86400, "offset must be under a day");
    std::string expected = civil(at + offset);
    ASSERT_EQ(vesh::platform::format_local_time(at, "%Y-%m-%d %H:%M:%S"), expected);
    ASSERT_EQ(vesh::platform::format_local_time(at, "%F %T"), expected);
    ASSERT_EQ(vesh::platform::format_local_time(at, "[%%]"), std::string("[%]"));
  }
  ASSERT_EQ(vesh::platform::format_local_time(
                951782400 - vesh::platform::local_utc_offset(951782400), "%a %b %d %j %y"),
            std::string("Tue Feb 29 060 00"));
}

TALLY_CHECK(paths_join_with_the_platform_separator) {
  auto held = tally::shared_env_lock().lock();
  tally::EnvGuard guard{"QEL_HOME", "LOCALAPPDATA", "HOME", "USERPROFILE", "XDG_DATA_HOME"};
  const char sep = kWindows ? '\\' : '/';
  ASSERT_EQ(vesh::platform::preferred_separator(), sep);
  ASSERT_EQ(text(vesh::platform::path_from_utf8("base") / "qel"),
            std::string("base") + sep + "qel");

  vesh::platform::env_set("LOCALAPPDATA", "");
  vesh::platform::env_set("USERPROFILE", "U-profile");
  ASSERT_EQ(text(vesh::common::veshery::platform_default()),
            std::string("U-profile") + sep + "AppData" + sep + "Local" + sep + "qel");
  vesh::platform::env_set("USERPROFILE", "");
  ASSERT_EQ(text(vesh::common::veshery::platform_default()),
            std::string("AppData") + sep + "Local" + sep + "qel");
  vesh::platform::env_set("LOCALAPPDATA", "L-data");
  ASSERT_EQ(text(vesh::common::veshery::platform_default()), std::string("L-data") + sep + "qel");

  if (kWindows) {
    vesh::platform::env_remove("LOCALAPPDATA");
    vesh::platform::env_set("USERPROFILE", "\xED\xA0\x80");  // not valid text: counts as absent
    try {
      (void)vesh::common::veshery::platform_default();
      FAIL("platform_default must stop without LOCALAPPDATA or USERPROFILE");
    } catch (const vesh::common::FatalError& e) {
      ASSERT_EQ(e.message(), std::string("LOCALAPPDATA or USERPROFILE must be set on Windows"));
    }
  }
}

TALLY_CHECK(process_and_threads_identify_themselves) {
  ASSERT_NE(vesh::platform::process_id(), 0u);
  ASSERT_EQ(vesh::platform::process_id(), vesh::platform::process_id());
  ASSERT_MSG(vesh::platform::processor_count() >= 1, "at least one processor");

  fs::path tmp = vesh::platform::temp_dir();
  ASSERT_MSG(tmp.is_absolute(), "temporary directory must be absolute");
  ASSERT_MSG(vesh::platform::is_directory(tmp), "temporary directory must exist");
  ASSERT_MSG(tmp == tmp.root_path() || tmp.has_filename(),
             "temporary directory must not end in a separator");

  std::vector<std::string> args = vesh::platform::process_arguments();
  ASSERT_MSG(!args.empty(), "the program path comes first");
  ASSERT_EQ(vesh::platform::path_from_utf8(args[0]).stem(), fs::path("platform_edge"));

  std::uint64_t main_id = vesh::platform::current_thread_id(), other_id = 0;
  int depth_reached = 0;
  {
    // A deep recursion that needs more than the smallest default stacks.
    vesh::platform::Thread t(
        [&] {
          vesh::platform::set_thread_name("platform_edge::a-rather-long-worker-thread-name");
          other_id = vesh::platform::current_thread_id();
          auto dive = [](auto& self, int n, volatile char* prev) -> int {
            volatile char frame[1024];
            frame[0] = prev ? prev[0] : 1;
            return n == 0 ? frame[0] : self(self, n - 1, frame) + 1;
          };
          depth_reached = dive(dive, 4000, nullptr);
        },
        16u << 20);
  }
  ASSERT_NE(other_id, std::uint64_t{0});
  ASSERT_NE(other_id, main_id);
  ASSERT_EQ(depth_reached, 4001);

  ASSERT_MSG(!vesh::platform::capture_backtrace().empty(), "a backtrace of this thread");
}

TALLY_CHECK(rename_replace_moves_over_an_existing_target) {
  vesh::platform::TempDir s = SCRATCH_DIR();
  fs::path from = s.path() / "wrapper-state.json.tmp", to = s.path() / "wrapper-state.json";
  REQUIRE_OK(vesh::platform::write_file(to, "old"));
  REQUIRE_OK(vesh::platform::write_file_durable(from, "new"));
  REQUIRE_OK(vesh::platform::rename_replace(from, to));
  ASSERT_MSG(!vesh::platform::exists(from), "the source must be gone");
  ASSERT_EQ(REQUIRE_OK(vesh::platform::read_file(to)), std::string("new"));
  REQUIRE_OK(vesh::platform::sync_directory(s.path()));
  ASSERT_MSG(static_cast<bool>(vesh::platform::rename_replace(from, to)),
             "moving a missing file must fail");
}

}  // namespace

int main() {
  std::vector<std::string> args = vesh::platform::process_arguments();
  if (args.size() >= 2 && args[1] == kChildFlag) return run_as_child(args);
  if (args.size() == 2 && args[1] == kNameFlag)
    return vesh::platform::write_stdout(vesh::platform::unique_name_part()) ? 1 : 0;
  if (args.size() == 3 && args[1] == kPrivateFlag) return make_entries(vesh::platform::path_from_utf8(args[2]));
  static constexpr tally::TestEntry kEntries[] = {
      TALLY_ENTRY(canonical_is_the_plain_absolute_form),
      TALLY_ENTRY(child_gets_its_arguments_and_environment),
      TALLY_ENTRY(copy_file_replace_copies_exactly_and_refuses_the_source_itself),
      TALLY_ENTRY(create_file_makes_only_what_is_missing),
      TALLY_ENTRY(environment_tells_text_from_not_text),
      TALLY_ENTRY(file_created_keeps_the_first_creation),
      TALLY_ENTRY(is_same_file_with_either_separator),
      TALLY_ENTRY(local_time_is_utc_moved_by_the_offset),
#ifdef _WIN32
      TALLY_ENTRY_IGNORED(made_entries_are_private_whatever_the_umask,
                          "no file modes: the per-user profile's folders keep them private"),
#else
      TALLY_ENTRY(made_entries_are_private_whatever_the_umask),
#endif
      TALLY_ENTRY(paths_join_with_the_platform_separator),
      TALLY_ENTRY(process_and_threads_identify_themselves),
      TALLY_ENTRY(read_regular_file_refuses_a_file_grown_past_its_bound),
      TALLY_ENTRY(rename_replace_moves_over_an_existing_target),
      TALLY_ENTRY(unique_name_parts_carry_64_random_bits),
  };
  return tally::main_with(kEntries);
}
