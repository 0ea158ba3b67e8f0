// Edge cases of the home tree, identifiers, the handoff contract, the poll
// argument list and the worker-perch test, beyond the registered checks.
#include <string>
#include <utility>
#include <vector>

#include "vesh/common/error.h"
#include "vesh/common/handoff.h"
#include "vesh/common/id_validate.h"
#include "vesh/common/quote.h"
#include "vesh/common/spool.h"
#include "vesh/common/veshery.h"
#include "vesh/platform/platform.h"
#include "tally/tally.h"
#include "vesh/vesh/poll.h"
#include "vesh/vesh/resume.h"

// Runs small tables of inputs through the path, identifier, quoting, handoff, poll and worker
// functions and compares each result with a value written out by hand or made by a second route.
// The checks that change environment variables first build an EnvFixture, because those variables
// are shared by the whole process; the others work on plain values or on files in a scratch
// directory. The same bad identifier is followed through both ways of failing, an error returned
// by the spool and a FatalError thrown by the path functions. The table at the end gathers the
// checks for main.
#define TALLY_PREFIX "foundation_edge::"
#define TALLY_SOURCE "tests\\foundation_edge"

namespace {

namespace fs = std::filesystem;
using common::handoff::is_same_file;

// Lock and saved variables for a check that changes the environment.
struct EnvFixture {
  // The lock has to be declared first: destruction runs in reverse order, so the saved variables
  // are dealt with while the lock is still held.
  tally::EnvLock::Held held = tally::shared_env_lock().lock();
  tally::EnvGuard guard{"QEL_HOME", "LOCALAPPDATA", "HOME", "USERPROFILE", "XDG_DATA_HOME",
                        "VESH_HANDOFF_CHILD"};
};

std::string text(const fs::path& p) { return platform::path_to_utf8(p); }

TALLY_CHECK(agent_paths_create_home_and_veshery_but_not_the_agent_dir) {
  EnvFixture env;
  platform::TempDir s = SCRATCH_DIR();
  fs::path home = s.path() / "home";
  platform::env_set("QEL_HOME", text(home));
  // Home does not exist before this call, so the directory found below was made by composing a
  // path. The agent's own directory must stay absent, which lets callers ask for a path without
  // creating an agent.
  ASSERT_EQ(common::veshery::vesh_dir("alpha"), home / "veshery" / "alpha");
  ASSERT(platform::is_directory(home / "veshery"));
  ASSERT(!platform::exists(home / "veshery" / "alpha"));
  ASSERT_EQ(common::veshery::info_path("alpha"), home / "veshery" / "alpha" / "info.json");
  ASSERT_EQ(common::veshery::ready_path("alpha-psyche"),
            home / "veshery" / "alpha-psyche" / "ready");
}

TALLY_CHECK(agent_paths_refuse_identifiers_that_leave_the_veshery) {
  EnvFixture env;
  platform::TempDir s = SCRATCH_DIR();
  platform::env_set("QEL_HOME", text(s.path()));
  for (const char* id : {"..", "../escape", "a/b", "", "a.b"}) {
    bool refused = false;
    try {
      (void)common::veshery::info_path(id);
    } catch (const common::FatalError& e) {
      // Finding an empty string succeeds at position 0, so for the empty identifier this shows
      // only that the error was thrown.
      refused = e.cause().find(id) != std::string::npos;
    }
    ASSERT_MSG(refused, "info_path must refuse ", tally::quote(id), " naming it");
  }
}

// The psyche identifier of every agent, up to 71 bytes, is a path the home
// tree composes; nothing longer, and no other text past 64 bytes.
TALLY_CHECK(agent_paths_take_the_psyche_identifier_of_every_agent) {
  EnvFixture env;
  platform::TempDir s = SCRATCH_DIR();
  platform::env_set("QEL_HOME", text(s.path()));
  const fs::path veshery = s.path() / "veshery";
  // With the 7-byte suffix these give totals of 8, 64, 65 and 71 bytes, which puts one case on
  // each side of the 64-byte limit and one on the upper bound.
  for (std::size_t length : {1u, 57u, 58u, 64u}) {
    std::string psyche = std::string(length, 'a') + "-psyche";
    ASSERT_EQ_MSG(common::veshery::vesh_dir(psyche), veshery / psyche, length, "-byte agent");
    ASSERT_EQ_MSG(common::veshery::ready_path(psyche), veshery / psyche / "ready", length,
                  "-byte agent");
    ASSERT_EQ_MSG(common::veshery::info_path(psyche), veshery / psyche / "info.json", length,
                  "-byte agent");
  }
  // A suffix is taken off once at most: 64 letters with two suffixes leave 71 bytes after the
  // first is removed, still over 64. The entries with a dot or a slash are short, so they fail on
  // their characters and not on their length.
  const std::string refused[] = {
      std::string(65, 'a') + "-psyche",         // the agent's own identifier is too long
      std::string(64, 'a') + "-psyche-psyche",  // a psyche of a psyche of 64 bytes
      std::string(65, 'a'),
      std::string(64, 'a') + "-psychf",
      "a.b-psyche",
      "../x-psyche",
      "-psyche-psyche/x",
  };
  for (const std::string& id : refused) {
    // Declared inside the loop, so a cause from an earlier identifier cannot satisfy the test for
    // a later one.
    std::string cause;
    try {
      (void)common::veshery::vesh_dir(id);
    } catch (const common::FatalError& e) {
      cause = e.cause();
    }
    ASSERT_MSG(cause.find(id) != std::string::npos, "vesh_dir must refuse ", tally::quote(id));
  }
}

TALLY_CHECK(empty_localappdata_falls_back_to_userprofile) {
  EnvFixture env;
  platform::TempDir s = SCRATCH_DIR();
  platform::env_remove("QEL_HOME");
  // Set but empty must behave like not set, and the lookup moves on to USERPROFILE, to which it
  // adds AppData and Local.
  platform::env_set("LOCALAPPDATA", "");
  platform::env_set("USERPROFILE", text(s.path()));
  ASSERT_EQ(common::veshery::platform_default(), s.path() / "AppData" / "Local" / "qel");
}

TALLY_CHECK(file_at_home_path_is_returned_unchanged) {
  EnvFixture env;
  platform::TempDir s = SCRATCH_DIR();
  fs::path file = s.path() / "home-is-a-file";
  REQUIRE_OK(platform::write_file(file, "x"));
  // A home that is a file is neither an error nor something to replace at this point; the two
  // comparisons below check the path and then the content.
  platform::env_set("QEL_HOME", text(file));
  ASSERT_EQ(common::veshery::qel_home(), file);
  ASSERT_EQ(REQUIRE_OK(platform::read_file(file)), std::string("x"));
}

#ifndef _WIN32
TALLY_CHECK(posix_default_uses_xdg_data_home_then_home) {
  EnvFixture env;
  platform::TempDir s = SCRATCH_DIR();
  for (const char* name : {"QEL_HOME", "LOCALAPPDATA", "USERPROFILE"}) platform::env_remove(name);
  platform::env_set("XDG_DATA_HOME", text(s.path() / "data"));
  platform::env_set("HOME", text(s.path() / "h"));
  ASSERT_EQ(common::veshery::platform_default(), s.path() / "data" / "qel");
  // The same rule holds here as for the Windows variables: an empty value is passed over and HOME
  // is used.
  platform::env_set("XDG_DATA_HOME", "");
  ASSERT_EQ(common::veshery::platform_default(), s.path() / "h" / ".local" / "share" / "qel");
  // Both POSIX sources are now unusable, one empty and one removed, so the function must throw
  // instead of returning a relative path.
  platform::env_remove("HOME");
  bool stopped = false;
  try {
    (void)common::veshery::platform_default();
  } catch (const common::FatalError& e) {
    stopped = e.message() == "LOCALAPPDATA or USERPROFILE must be set on Windows";
  }
  ASSERT_MSG(stopped, "no usable variable must stop with the fixed message");
}
#endif

TALLY_CHECK(identifier_rule_edges) {
  // The limit is 64 bytes inclusive. Hyphens and underscores are allowed anywhere, even alone, and
  // a leading digit is fine; dots, control characters and bytes outside ASCII are refused.
  const std::pair<std::string, bool> cases[] = {
      {std::string(64, 'x'), true}, {std::string(65, 'x'), false}, {"-", true},
      {"_", true}, {"--x", true}, {"9lives", true}, {"caf\xc3\xa9", false},
      {"a..b", false}, {"..", false}, {"a\tb", false}, {"a\x7f", false},
  };
  for (const auto& [id, ok] : cases) {
    ASSERT_EQ_MSG(common::id_validate::validate_id(id).has_value(), ok, tally::quote(id));
  }
  auto rejected = common::id_validate::validate_id("a/b");
  ASSERT(!rejected.has_value());
  // The error holds the text exactly as it was given, so a caller can name it in a message.
  ASSERT_EQ(rejected.error().id, std::string("a/b"));
}

// The library's quoting is the harness's, byte for byte, so that the debug
// forms read the same whichever of the two made them.
TALLY_CHECK(library_quoting_matches_the_harness) {
  // The counter is an int because a one-byte counter could never reach 256 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) {
    std::string one(1, static_cast<char>(b));
    ASSERT_EQ_MSG(common::quote(one), tally::quote(one), "byte ", b);
  }
  // The literal is exactly 15 bytes, and the NUL is appended separately. It mixes a valid two-byte
  // character with a lone 0xff, so the two quoting functions must also agree on sequences, which
  // the single-byte loop cannot show.
  const std::string mixed = std::string("a\"b\\c\n\x1b caf\xc3\xa9 \xff", 15) + '\0';
  ASSERT_EQ(common::quote(mixed), tally::quote(mixed));
  // Comparing with a fixed result guards against both functions changing in the same way.
  ASSERT_EQ(common::quote("a\nb"), std::string("\"a\\nb\""));
}

// A bad identifier is refused with one error wherever it is refused: the
// spool returns it, the path functions throw it inside their fixed message.
TALLY_CHECK(a_bad_identifier_gives_one_error_everywhere) {
  platform::TempDir s = SCRATCH_DIR();
  for (const char* id : {"a/b", "", "a\nb", "a\"b"}) {
    // Both routes below are measured against this one value, so its kind, cause and message are
    // checked first.
    const common::Error expected = common::Error::invalid_id(id);
    ASSERT_EQ(expected.kind, common::ErrorKind::kIo);
    ASSERT_EQ(expected.cause, std::make_error_code(std::errc::invalid_argument));
    ASSERT_MSG(expected.message.find(common::quote(id)) != std::string::npos, expected.message);

    auto spooled = common::spool::open_spool(id, s.path());
    ASSERT(!spooled.has_value());
    // The debug form is compared so that a difference in any field it prints fails the check, not
    // just one in the kind.
    ASSERT_EQ(debug_repr(spooled.error()), debug_repr(expected));

    // An optional separates the case where nothing was thrown from an error that happens to be
    // wrong.
    std::optional<common::Error> thrown;
    std::string message;
    try {
      (void)common::veshery::vesh_dir(id);
    } catch (const common::FatalError& e) {
      message = e.message();
      thrown = e.error();
    }
    // The outer message is fixed and does not contain the identifier; the details travel in the
    // error value inside.
    ASSERT_EQ(message, std::string("Invalid agent identifier"));
    ASSERT_MSG(thrown.has_value(), "the path functions must carry the error value");
    ASSERT_EQ(debug_repr(*thrown), debug_repr(expected));
  }
}

TALLY_CHECK(install_path_shapes) {
  // The first entry of the list alone decides: when it has no installPath the result is empty,
  // even though the second entry has one. A value of the wrong type at any level also gives an
  // empty result and not a failure. An empty string is still a string and is returned as it is.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"plugins": {"qel@plovet": [{"installPath": "C:\\q"}, {"installPath": "/b"}]}})",
       "C:\\q"},
      {R"({"plugins": {"qel@plovet": [{"version": "1"}, {"installPath": "/b"}]}})", std::nullopt},
      {R"({"plugins": {"qel@plovet": [{"installPath": 7}]}})", std::nullopt},
      {R"({"plugins": {"qel@plovet": {"installPath": "/x"}}})", std::nullopt},
      {R"({"plugins": {"qel@plovet": ["/x"]}})", std::nullopt},
      {R"({"plugins": null})", std::nullopt},
      {R"([{"plugins": {}}])", std::nullopt},
      {R"({"plugins": {"qel@plovet": [{"installPath": ""}]}})", ""},
  };
  for (const auto& [text, expected] : cases) {
    // Each text is valid JSON, including the one whose root is an array, so a parse failure here
    // would be a mistake in the table and not a result.
    common::Json m = REQUIRE_OK(common::parse_json(text));
    ASSERT_EQ_MSG(common::handoff::extract_install_path(m), expected, text);
  }
}

TALLY_CHECK(same_file_by_components_without_touching_the_disk) {
  // These paths do not exist, so the answer has to come from comparing components. Doubled
  // separators, inner dots and a trailing slash make no difference.
  const std::pair<const char*, const char*> same[] = {
      {"/nonexistent/a", "/nonexistent//a"}, {"/nonexistent/a/", "/nonexistent/a"},
      {"/nonexistent/./a", "/nonexistent/a"}, {"./x/y", "./x/./y"}, {"rel/a", "rel//a/"},
  };
  for (const auto& [a, b] : same) ASSERT_MSG(is_same_file(a, b), a, " ~ ", b);
  // A leading dot does count, as does letter case, and a parent step is not folded away: without
  // the disk there is no telling where a/.. leads if a is a link.
  const std::pair<const char*, const char*> different[] = {
      {"/nonexistent/a", "nonexistent/a"}, {"./nonexistent-x", "nonexistent-x"},
      {"/nonexistent/A", "/nonexistent/a"}, {"/nonexistent/a/..", "/nonexistent"},
  };
  for (const auto& [a, b] : different) ASSERT_MSG(!is_same_file(a, b), a, " !~ ", b);
}

TALLY_CHECK(same_file_through_dotdot_and_a_link) {
  platform::TempDir dir = SCRATCH_DIR();
  fs::path f = dir.path() / "x.exe";
  REQUIRE_OK(platform::write_file(f, ""));
  // The directory must exist so that the path through sub and back can be resolved on disk.
  REQUIRE_OK(platform::create_directories(dir.path() / "sub"));
  ASSERT(is_same_file(f, dir.path() / "sub" / ".." / "x.exe"));
  // An equal file name is not enough; nothing exists at this path.
  ASSERT(!is_same_file(f, dir.path() / "sub" / "x.exe"));
#ifndef _WIN32
  std::error_code ec;
  fs::create_symlink(f, dir.path() / "link.exe", ec);
  REQUIRE_OK_MSG(ec, "creating a link must succeed");
  // The names differ, so this holds only if the link is followed to its target.
  ASSERT(is_same_file(dir.path() / "link.exe", f));
#endif
}

TALLY_CHECK(poll_argv_copies_the_identifier_verbatim) {
  using Argv = std::vector<std::string>;
  // The empty identifier keeps its place in the list. Dropping it would move listen into the
  // identifier's position.
  ASSERT_EQ(vesh::poll::rewrite_poll_argv("", false, false), (Argv{"poll", "", "listen"}));
  ASSERT_EQ(vesh::poll::rewrite_poll_argv("x-psyche", false, true),
            (Argv{"poll", "x-psyche", "listen", "--psyche"}));
}

TALLY_CHECK(handoff_child_counts_the_empty_value) {
  EnvFixture env;
  // Presence is what counts, not content, so a variable set to nothing still marks a handoff child
  // until it is removed.
  platform::env_set("VESH_HANDOFF_CHILD", "");
  ASSERT(vesh::poll::is_handoff_child());
  platform::env_remove("VESH_HANDOFF_CHILD");
  ASSERT(!vesh::poll::is_handoff_child());
}

TALLY_CHECK(worker_perch_edges) {
  // The last segment decides: a-wx-w9 is a worker and a-w1-wx is not. There must be something
  // before the marker, so -w1 fails, and nothing after the digits, not even a space. The digits
  // must be ASCII but are not limited in number: the 20-digit case is too large for a signed
  // 64-bit integer, so parsing it as one would break the rule.
  const std::pair<const char*, bool> cases[] = {
      {"a-w1-w2", true}, {"a-w1-wx", false}, {"-w1", false}, {"x-w007", true},
      {"foo-w1 ", false}, {"foo-w\xd9\xa3", false}, {"a-wx-w9", true}, {"", false},
      {"x-w12345678901234567890", true},
  };
  for (const auto& [id, worker] : cases) {
    ASSERT_EQ_MSG(vesh::resume::is_worker_perch(id), worker, tally::quote(id));
  }
}

// The POSIX check is listed under the same condition that guards its definition; the two must
// change together.
constexpr tally::TestEntry kTests[] = {
    TALLY_ENTRY(agent_paths_create_home_and_veshery_but_not_the_agent_dir),
    TALLY_ENTRY(agent_paths_refuse_identifiers_that_leave_the_veshery),
    TALLY_ENTRY(agent_paths_take_the_psyche_identifier_of_every_agent),
    TALLY_ENTRY(empty_localappdata_falls_back_to_userprofile),
    TALLY_ENTRY(file_at_home_path_is_returned_unchanged),
#ifndef _WIN32
    TALLY_ENTRY(posix_default_uses_xdg_data_home_then_home),
#endif
    TALLY_ENTRY(identifier_rule_edges),
    TALLY_ENTRY(install_path_shapes),
    TALLY_ENTRY(library_quoting_matches_the_harness),
    TALLY_ENTRY(a_bad_identifier_gives_one_error_everywhere),
    TALLY_ENTRY(same_file_by_components_without_touching_the_disk),
    TALLY_ENTRY(same_file_through_dotdot_and_a_link),
    TALLY_ENTRY(poll_argv_copies_the_identifier_verbatim),
    TALLY_ENTRY(handoff_child_counts_the_empty_value),
    TALLY_ENTRY(worker_perch_edges),
};

}  // namespace

int main() { return tally::main_with(kTests); }
