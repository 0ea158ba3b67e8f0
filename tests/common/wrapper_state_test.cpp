// The handoff state file (common::wrapper_state) at its edges: the exact
// layout, the reading rules, the staging name, loads that consume the file and
// files that are not what they should be.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesh/common/quote.h"
#include "vesh/common/wrapper_state.h"
#include "vesh/live/start.h"
#include "vesh/platform/platform.h"
#include "vesh/platform/thread.h"
#include "tally/tally.h"

#define TALLY_PREFIX "common_wrapper_state_test::"
#define TALLY_SOURCE "tests\\common\\wrapper_state_test"

namespace {

namespace fs = std::filesystem;
using vesh::common::wrapper_state::WrapperHandoffState;

// The names in `dir`, sorted.
std::vector<std::string> entries(const fs::path& dir) {
  // An error while opening or advancing the iterator ends the loop instead of throwing, so the
  // result then holds just the names read so far; a directory that cannot be opened gives an empty
  // list.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    out.push_back(vesh::platform::path_to_utf8(it->path().filename()));
  }
  // A directory iterator gives its entries in no fixed order, so without the sort a comparison
  // with a literal list could fail by chance.
  std::sort(out.begin(), out.end());
  return out;
}

// Compares the whole text, so member order, the two-space indent and the missing final newline are
// all fixed. The quote, the backslash and the newline of the session id come out escaped, while
// the two bytes c3 a9 stay as raw UTF-8.
TALLY_CHECK(state_layout_is_exact) {
  std::string text = REQUIRE_OK(
      vesh::common::wrapper_state::to_json(WrapperHandoffState{"a\"b\\c\n\xc3\xa9", 7, -5}));
  ASSERT_EQ(text, std::string("{\n  \"session_uuid\": \"a\\\"b\\\\c\\n\xc3\xa9\",\n"
                              "  \"gen\": 7,\n  \"last_fresh_launch_epoch\": -5\n}"));
}

// Runs parse over a table of texts without touching a file; an expected nullopt means that the
// text is refused as a whole, never loaded in part.
TALLY_CHECK(state_reading_rules) {
  struct Case {
    // A view made from a plain literal ends at the first NUL, so a row here cannot carry one;
    // state_files_with_a_nul_or_an_unknown_infinity covers that through a file.
    std::string_view text;
    std::optional<WrapperHandoffState> expected;
  };
  // gen must fit 32 unsigned bits: 4294967295 loads, 4294967296 and -1 do not. The epoch takes the
  // full signed 64-bit range and nothing past either end. The spelling counts as well as the
  // value: -0 reads as 0, but 1.0, -0.0 and -0e0 are refused because they are not written as
  // integers. Unknown members are ignored, yet a repeated name is refused even among them. Blanks
  // around the document are fine; a byte order mark or an enclosing array is not.
  const Case cases[] = {
      {R"({"session_uuid":"x","gen":1,"last_fresh_launch_epoch":2})", WrapperHandoffState{"x", 1, 2}},
      {"\n\t{ \"last_fresh_launch_epoch\" : -9223372036854775808 ,\"gen\":4294967295,"
       "\"session_uuid\":\"\"}\r\n",
       WrapperHandoffState{"", 4294967295u, INT64_MIN}},
      {R"({"session_uuid":"x","gen":0,"last_fresh_launch_epoch":9223372036854775807,"extra":[1,{}]})",
       WrapperHandoffState{"x", 0, INT64_MAX}},
      {R"({"session_uuid":"x","gen":-1,"last_fresh_launch_epoch":0})", std::nullopt},
      {R"({"session_uuid":"x","gen":4294967296,"last_fresh_launch_epoch":0})", std::nullopt},
      {R"({"session_uuid":"x","gen":1.5,"last_fresh_launch_epoch":0})", std::nullopt},
      {R"({"session_uuid":"x","gen":1.0,"last_fresh_launch_epoch":0})", std::nullopt},
      {R"({"session_uuid":"x","gen":-0,"last_fresh_launch_epoch":-0})", WrapperHandoffState{"x", 0, 0}},
      {R"({"session_uuid":"x","gen":0.0,"last_fresh_launch_epoch":0})", std::nullopt},
      {R"({"session_uuid":"x","gen":-0.0,"last_fresh_launch_epoch":0})", std::nullopt},
      {R"({"session_uuid":"x","gen":-0e0,"last_fresh_launch_epoch":0})", std::nullopt},
      {R"({"session_uuid":"x","gen":0,"last_fresh_launch_epoch":0.0})", std::nullopt},
      {R"({"session_uuid":"x","gen":0,"last_fresh_launch_epoch":-0.0})", std::nullopt},
      {R"({"session_uuid":"x","gen":0,"last_fresh_launch_epoch":-0e0})", std::nullopt},
      {R"({"session_uuid":"x","gen":"1","last_fresh_launch_epoch":0})", std::nullopt},
      {R"({"session_uuid":"x","gen":1,"last_fresh_launch_epoch":9223372036854775808})", std::nullopt},
      {R"({"session_uuid":"x","gen":1,"last_fresh_launch_epoch":-9223372036854775809})", std::nullopt},
      {R"({"session_uuid":"x","gen":1,"last_fresh_launch_epoch":0.5})", std::nullopt},
      {R"({"session_uuid":1,"gen":1,"last_fresh_launch_epoch":0})", std::nullopt},
      {R"({"session_uuid":null,"gen":1,"last_fresh_launch_epoch":0})", std::nullopt},
      {R"({"gen":1,"last_fresh_launch_epoch":0})", std::nullopt},
      {R"({"session_uuid":"x","last_fresh_launch_epoch":0})", std::nullopt},
      {R"({"session_uuid":"x","gen":1})", std::nullopt},
      {R"({"session_uuid":"x","gen":1,"gen":1,"last_fresh_launch_epoch":0})", std::nullopt},
      {R"({"session_uuid":"x","gen":1,"last_fresh_launch_epoch":0,"extra":1,"extra":2})", std::nullopt},
      {R"([{"session_uuid":"x","gen":1,"last_fresh_launch_epoch":0}])", std::nullopt},
      {"", std::nullopt},
      {"\xEF\xBB\xBF{\"session_uuid\":\"x\",\"gen\":1,\"last_fresh_launch_epoch\":0}", std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_EQ_MSG(vesh::common::wrapper_state::parse(c.text), c.expected, c.text);
  }
}

// The last extension gives way to ".json.tmp": "a.b.c" loses ".c" and becomes "a.b.json.tmp". A
// leading dot starts no extension, so ".state" keeps its whole name, and a bare trailing dot is
// dropped. Names that differ only in the last extension therefore share one temporary name:
// "x.tmp" and "x.json" both give "x.json.tmp".
TALLY_CHECK(state_temp_path_extension_rule) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"wrapper-state.json", "wrapper-state.json.tmp"},
      {"state", "state.json.tmp"},
      {".state", ".state.json.tmp"},
      {"a.b.c", "a.b.json.tmp"},
      {"state.", "state.json.tmp"},
      {"x.tmp", "x.json.tmp"},
  };
  // This directory is not created here: only the composed path is compared, and the parent must
  // come through unchanged.
  fs::path dir = fs::path("some") / "dir";
  for (const auto& [name, tmp] : cases) {
    ASSERT_EQ(vesh::common::wrapper_state::temp_path(dir / name), dir / tmp);
  }
}

// A load consumes the file both when it yields a state and when the JSON breaks the reading rules,
// so a malformed file is not met again by the next load. Contrast
// state_file_that_is_not_utf8_is_left_alone.
TALLY_CHECK(state_extra_member_loads_and_negative_gen_is_deleted) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  fs::path extra = dir.path() / "extra.json";
  // The unknown member stands first, which also shows that the members may come in another order
  // than to_json writes them.
  REQUIRE_OK(vesh::platform::write_file(
      extra, R"({"note":"x","session_uuid":"s","gen":3,"last_fresh_launch_epoch":-1})"));
  ASSERT_EQ(vesh::common::wrapper_state::load_and_delete(extra),
            std::optional<WrapperHandoffState>(WrapperHandoffState{"s", 3, -1}));
  ASSERT_MSG(!vesh::platform::exists(extra), "a loaded file is consumed");
  // A second name keeps the two cases apart, so the deletion checked below cannot be the one done
  // by the first load.
  fs::path negative = dir.path() / "negative.json";
  REQUIRE_OK(vesh::platform::write_file(
      negative, R"({"session_uuid":"s","gen":-3,"last_fresh_launch_epoch":0})"));
  ASSERT_EQ(vesh::common::wrapper_state::load_and_delete(negative), std::nullopt);
  ASSERT_MSG(!vesh::platform::exists(negative), "a malformed file is consumed");
}

TALLY_CHECK(state_second_load_is_absent_and_rewrite_replaces) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  fs::path path = dir.path() / "wrapper-state.json";
  REQUIRE_OK(vesh::common::wrapper_state::write_atomic(path, WrapperHandoffState{"first", 1, 1}));
  // The target exists by now, so this write has to replace it rather than fail or add to it.
  REQUIRE_OK(vesh::common::wrapper_state::write_atomic(path, WrapperHandoffState{"second", 2, 2}));
  // The exact list also proves that neither of the two successful writes left its staging file
  // behind.
  ASSERT_EQ(entries(dir.path()), (std::vector<std::string>{"wrapper-state.json"}));
  ASSERT_EQ(vesh::common::wrapper_state::load_and_delete(path),
            std::optional<WrapperHandoffState>(WrapperHandoffState{"second", 2, 2}));
  // An absent file gives the same nullopt as a malformed one; the caller cannot tell the two apart
  // from the result.
  ASSERT_EQ(vesh::common::wrapper_state::load_and_delete(path), std::nullopt);
  ASSERT_MSG(entries(dir.path()).empty(), "the reader leaves no claimed file behind");
}

// Each write stages its file under a name of its own, which begins with the
// shared temporary name; a failed write leaves none of them behind.
TALLY_CHECK(state_write_stages_under_a_name_of_its_own_and_cleans_up) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  fs::path path = dir.path() / "wrapper-state.json";
  // A directory at the target makes the rename fail after the temporary file
  // was written.
  REQUIRE_OK(vesh::platform::create_directories(path / "inner"));
  // The state itself can be written as JSON, so the failure comes from the file steps and not from
  // to_json.
  vesh::common::Result<void> r =
      vesh::common::wrapper_state::write_atomic(path, WrapperHandoffState{"x", 1, 1});
  ASSERT_MSG(!r.has_value(), "a rename over a directory must fail");
  ASSERT_EQ(r.error().kind, vesh::common::ErrorKind::kIo);
  // entries does not descend, so "inner" is not listed; a staging file left beside the target
  // would show up as a second name.
  ASSERT_EQ_MSG(entries(dir.path()), (std::vector<std::string>{"wrapper-state.json"}),
                "the failed write's temporary file is removed");
  // The surviving subdirectory shows that the write did not clear the target away to make room for
  // its file.
  ASSERT_MSG(vesh::platform::is_directory(path / "inner"), "the directory stays as it was");
}

// A failed write says which target and which step: here the rename, over a
// directory; the cause is the system's error unchanged.
TALLY_CHECK(state_write_error_names_the_target_and_the_step) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  fs::path path = dir.path() / "wrapper-state.json";
  REQUIRE_OK(vesh::platform::create_directories(path / "inner"));
  vesh::common::Result<void> r =
      vesh::common::wrapper_state::write_atomic(path, WrapperHandoffState{"x", 1, 1});
  ASSERT_MSG(!r.has_value(), "a rename over a directory must fail");
  // This refers into r, so r has to outlive the checks below.
  const std::string& m = r.error().message;
  // The expected text goes through the same quote function, so the check holds whatever characters
  // the scratch path contains.
  ASSERT_MSG(m.find(vesh::common::quote(vesh::platform::path_to_utf8(path))) != std::string::npos,
             "the message names the target: ", m);
  ASSERT_MSG(m.find("renaming the temporary file") != std::string::npos,
             "the message names the step: ", m);
  ASSERT_MSG(m.find(r.error().cause.message()) != std::string::npos,
             "the message ends in the system's error: ", m);
  // An error code of zero has a message too, so finding the text alone would not prove that a real
  // error is carried.
  ASSERT_MSG(static_cast<bool>(r.error().cause), "the cause is kept");
}

// Leftovers of writers, readers and relocations: the names hold the process
// and thread ids of their maker. A write or a relocation removes those of a
// process that is gone and of the calling thread; those of another thread of
// a process that is running, other targets' and names of another form stay.
TALLY_CHECK(leftovers_of_callers_that_are_gone_are_removed) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  fs::path path = dir.path() / "wrapper-state.json";
  // Above every pid_max of Linux and odd, which no Windows process id is.
  const std::string dead = "4194305-7-0123456789abcdef";
  // The test's own process is certainly running, so names with this id are judged by their thread
  // id.
  const std::string me = std::to_string(vesh::platform::process_id());
  const std::string mine =
      me + "-" + std::to_string(vesh::platform::current_thread_id()) + "-0123456789abcdef";
  // No thread needs to hold this id: the name must stay because its process is running and the
  // thread is not the caller.
  const std::string other_thread =
      me + "-" + std::to_string(vesh::platform::current_thread_id() + 1) + "-0123456789abcdef";
  struct Case {
    std::string name;
    bool removed;
  };
  // A name counts as a leftover only as target, ".tmp." or ".claim.", then process id, thread id
  // and 16 hex digits joined by dashes. The rows that stay for their form each break one part: a
  // short last field, no thread id, an "x" before the process id, or no dot before it.
  const Case cases[] = {
      {"wrapper-state.json.tmp." + dead, true},
      {"wrapper-state.json.claim." + dead, true},
      {"wrapper-state.json.claim." + mine, true},
      {"wrapper-state.json.tmp." + mine, true},
      {"wrapper-state.json.tmp." + other_thread, false},
      {"wrapper-state.json.claim." + other_thread, false},
      {"wrapper-state.json.tmp.4194305-7-0123", false},
      {"wrapper-state.json.tmp.4194305-0123456789abcdef", false},
      {"wrapper-state.json.tmp.x4194305-7-0123456789abcdef", false},
      {"other.json.tmp." + dead, false},
      {"wrapper-state.json.claim" + dead, false},
      {"agent.log.tmp." + dead, true},
      {"agent.log.tmp." + other_thread, false},
      {"agent.log.tmpx" + dead, false},
  };
  // Every leftover is in place before either call, because each call sweeps only the names of its
  // own target: write_atomic those of wrapper-state.json, relocate_log_file those of agent.log.
  for (const Case& c : cases) REQUIRE_OK(vesh::platform::write_file(dir.path() / c.name, "left"));
  REQUIRE_OK(vesh::common::wrapper_state::write_atomic(path, WrapperHandoffState{"x", 1, 1}));
  fs::path source = dir.path() / "run.log";
  REQUIRE_OK(vesh::platform::write_file(source, "log\n"));
  vesh::live::start::relocate_log_file(source, dir.path(), "agent.log");
  ASSERT_EQ(REQUIRE_OK(vesh::platform::read_file(dir.path() / "agent.log")), "log\n");
  for (const Case& c : cases) {
    ASSERT_EQ_MSG(vesh::platform::exists(dir.path() / c.name), !c.removed, c.name);
  }
  // The state written above survived the sweep of this thread's own names. Loading last keeps the
  // checks before it about the write and the relocation alone.
  ASSERT_EQ(vesh::common::wrapper_state::load_and_delete(path),
            std::optional<WrapperHandoffState>(WrapperHandoffState{"x", 1, 1}));
}

TALLY_CHECK(state_files_with_a_nul_or_an_unknown_infinity) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  fs::path path = dir.path() / "wrapper-state.json";
  // The closing brace is left off so that each write below can add its own ending.
  const std::string good = R"({"session_uuid":"s","gen":3,"last_fresh_launch_epoch":-1)";
  // -1e400 is beyond the range of a double, about 1.8e308 in size, but it belongs to an unknown
  // member and so does not spoil the load.
  REQUIRE_OK(vesh::platform::write_file(path, good + R"(,"later":-1e400})"));
  ASSERT_EQ(vesh::common::wrapper_state::load_and_delete(path),
            std::optional<WrapperHandoffState>(WrapperHandoffState{"s", 3, -1}));
  // The explicit length 4 keeps the NUL and the two bytes after it; without it the string would
  // end at the brace and the file would be valid. The part before the NUL is a complete document,
  // so a reader that stopped there would wrongly load it.
  REQUIRE_OK(vesh::platform::write_file(path, good + std::string("}\0{}", 4)));
  ASSERT_EQ(vesh::common::wrapper_state::load_and_delete(path), std::nullopt);
  ASSERT_MSG(!vesh::platform::exists(path),
             "a document with bytes after a NUL is malformed, and consumed");
}

TALLY_CHECK(state_file_that_is_not_utf8_is_left_alone) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  fs::path path = dir.path() / "wrapper-state.json";
  // The document also lacks two members, which alone would get it consumed as malformed; that it
  // stays shows that the encoding decides first.
  REQUIRE_OK(vesh::platform::write_file(path, "{\"session_uuid\":\"\xff\"}"));
  ASSERT_EQ(vesh::common::wrapper_state::load_and_delete(path), std::nullopt);
  ASSERT_MSG(vesh::platform::exists(path), "an unreadable file is left untouched");
}

// write_atomic does not create the parent directory; the caller has to make sure that it exists.
TALLY_CHECK(state_write_into_missing_directory_is_an_io_error) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  fs::path path = dir.path() / "no-such-dir" / "wrapper-state.json";
  vesh::common::Result<void> r =
      vesh::common::wrapper_state::write_atomic(path, WrapperHandoffState{});
  ASSERT_MSG(!r.has_value(), "writing into a missing directory must fail");
  ASSERT_EQ(r.error().kind, vesh::common::ErrorKind::kIo);
  ASSERT_MSG(static_cast<bool>(r.error().cause), "the I/O error is carried");
}

// A session id that is not UTF-8 cannot be written as JSON: the error is of
// the data, not of a file (no file is touched), and says what the JSON
// library found.
TALLY_CHECK(state_write_of_text_that_is_not_utf8_is_invalid_data) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  fs::path path = dir.path() / "wrapper-state.json";
  // The byte ff occurs nowhere in valid UTF-8, so the text is bad wherever it stands.
  const WrapperHandoffState state{"abc\xff", 1, 1};
  vesh::common::Result<std::string> text = vesh::common::wrapper_state::to_json(state);
  ASSERT_MSG(!text.has_value(), "to_json must refuse it");
  // Kept to compare with the end of write_atomic's message, which must pass on the same finding.
  const std::string json_message = text.error().message;
  ASSERT_MSG(json_message.find("UTF-8") != std::string::npos, "the JSON library's message: ",
             json_message);
  vesh::common::Result<void> r = vesh::common::wrapper_state::write_atomic(path, state);
  ASSERT_MSG(!r.has_value(), "a session id that is not UTF-8 cannot be written");
  ASSERT_EQ(r.error().kind, vesh::common::ErrorKind::kInvalidData);
  const std::string& m = r.error().message;
  ASSERT_MSG(m.find(vesh::common::quote(vesh::platform::path_to_utf8(path))) != std::string::npos,
             "the message names the target: ", m);
  ASSERT_MSG(m.ends_with(": " + json_message), "the message ends in the JSON library's: ", m);
  // An empty cause sets this error apart from the kIo errors of the other checks, which carry the
  // system's code.
  ASSERT_MSG(!r.error().cause, "no I/O error lies under it");
  ASSERT_MSG(entries(dir.path()).empty(), "nothing is written");
}

// main hands this table to tally, so a new check needs an entry here besides its body.
constexpr tally::TestEntry kTests[] = {
    TALLY_ENTRY(state_extra_member_loads_and_negative_gen_is_deleted),
    TALLY_ENTRY(state_file_that_is_not_utf8_is_left_alone),
    TALLY_ENTRY(state_files_with_a_nul_or_an_unknown_infinity),
    TALLY_ENTRY(state_layout_is_exact),
    TALLY_ENTRY(state_reading_rules),
    TALLY_ENTRY(state_second_load_is_absent_and_rewrite_replaces),
    TALLY_ENTRY(state_write_error_names_the_target_and_the_step),
    TALLY_ENTRY(leftovers_of_callers_that_are_gone_are_removed),
    TALLY_ENTRY(state_temp_path_extension_rule),
    TALLY_ENTRY(state_write_into_missing_directory_is_an_io_error),
    TALLY_ENTRY(state_write_of_text_that_is_not_utf8_is_invalid_data),
    TALLY_ENTRY(state_write_stages_under_a_name_of_its_own_and_cleans_up),
};

}  // namespace

int main() { return tally::main_with(kTests); }
