#include "vesh/common/wrapper_state.h"

#include <limits>
#include <mutex>
#include <string>
#include <unordered_set>

#include "vesh/common/json.h"
#include "vesh/common/quote.h"
#include "vesh/platform/platform.h"

namespace vesh::common::wrapper_state {
namespace {

std::optional<std::int64_t> as_i64(const Json& v) {
  if (v.type() == Json::value_t::number_integer) return v.get<std::int64_t>();
  if (v.type() == Json::value_t::number_unsigned) {
    std::uint64_t n = v.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(n);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string debug_repr(const WrapperHandoffState& state) {
  return "WrapperHandoffState { session_uuid: " + json_quoted(state.session_uuid) +
         ", gen: " + std::to_string(state.gen) +
         ", last_fresh_launch_epoch: " + std::to_string(state.last_fresh_launch_epoch) + " }";
}

Result<std::string> to_json(const WrapperHandoffState& state) {
  Json j = Json::object();
  j["session_uuid"] = state.session_uuid;
  j["gen"] = state.gen;
  j["last_fresh_launch_epoch"] = state.last_fresh_launch_epoch;
  try {
    return j.dump(2);
  } catch (const Json::exception& e) {
    return platform::unexpected(Error::invalid_data(e.what()));
  }
}

std::optional<WrapperHandoffState> parse(std::string_view text) {
  Result<Json> parsed = parse_json_unique_members(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& root = *parsed;
  auto uuid = root.find("session_uuid");
  auto gen = root.find("gen");
  auto epoch = root.find("last_fresh_launch_epoch");
  if (uuid == root.end() || gen == root.end() || epoch == root.end()) return std::nullopt;
  if (!uuid->is_string()) return std::nullopt;
  std::optional<std::uint32_t> g = as_u32(*gen);
  std::optional<std::int64_t> e = as_i64(*epoch);
  if (!g || !e) return std::nullopt;
  return WrapperHandoffState{uuid->get<std::string>(), *g, *e};
}

namespace {

// The name part that precedes unique_name_part() in a claimed file's name.
std::string claim_prefix(const fs::path& path) {
  return platform::path_to_utf8(path.filename()) + ".claim.";
}

// Removes the temporaries and claims of `target` in `dir` that no running
// call can still be using (see platform::remove_leftovers): those of writers
// and readers that died midway, and this thread's own. A claimed state left
// so was never handed out twice and stays lost. The listing this takes
// would cost a write a measurable part of its time (bench/state_bench), so
// it runs once per process and directory, at the first write there (a
// leftover of a process that has died is there by then, and a process that
// dies later leaves its leftovers to the next one), and after a write or a
// deletion of this thread's own has failed.
void remove_leftovers(const fs::path& dir, const fs::path& target, bool always) {
  if (!always) {
    struct Seen {
      std::mutex mu;
      std::unordered_set<std::string> dirs;
    };
    static Seen* seen = new Seen;  // never destroyed: writes may run during exit
    std::lock_guard<std::mutex> lock(seen->mu);
    if (!seen->dirs.insert(platform::path_to_utf8(dir)).second) return;
  }
  (void)platform::remove_leftovers(
      dir, {platform::path_to_utf8(temp_path(target).filename()) + ".", claim_prefix(target)});
}

}  // namespace

fs::path temp_path(const fs::path& target) {
  std::string name = platform::path_to_utf8(target.filename());
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.erase(dot);
  name += ".json.tmp";
  return target.parent_path() / platform::path_from_utf8(name);
}

Result<void> write_atomic(const fs::path& target, const WrapperHandoffState& state) {
  Result<std::string> text = to_json(state);
  if (!text) {
    return platform::unexpected(Error::invalid_data(
        "Failed to write the handoff state " + quote(platform::path_to_utf8(target)) +
        ": writing it as JSON failed: " + text.error().message));
  }
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  auto failed = [&target](const char* step, const fs::path& file, std::error_code ec) {
    return platform::unexpected(Error::io("Failed to write the handoff state " +
                                              quote(platform::path_to_utf8(target)) + ": " + step +
                                              quote(platform::path_to_utf8(file)) +
                                              " failed: " + ec.message(),
                                          ec));
  };
  remove_leftovers(dir, target, false);
  // A temporary file of this call's own: under one shared name a second
  // writer would truncate the first one's file before or while it is renamed.
  fs::path tmp = temp_path(target);
  tmp += platform::path_from_utf8(std::string(".") += platform::unique_name_part());
  // The data must be on disk before the rename makes it the target: otherwise
  // a crash could leave an empty or partial target, which the next load would
  // find malformed and delete, losing the handoff.
  if (std::error_code ec = platform::write_file_durable(tmp, *text)) {
    if (platform::remove_file(tmp)) remove_leftovers(dir, target, true);
    return failed("writing and syncing the temporary file ", tmp, ec);
  }
  if (std::error_code ec = platform::rename_replace(tmp, target)) {
    if (platform::remove_file(tmp)) remove_leftovers(dir, target, true);
    return failed("renaming the temporary file ", tmp, ec);
  }
  // The rename is on disk only once the directory is: a success whose sync
  // failed could be undone by a power loss. The sync once more (renaming
  // again instead could bring back a state that a reader took meanwhile);
  // when it fails too, the error stands, with the new document in place but
  // not known to be on disk.
  if (platform::sync_directory(dir)) {
    if (std::error_code ec = platform::sync_directory(dir))
      return failed("syncing the directory ", dir, ec);
  }
  return {};
}

std::optional<WrapperHandoffState> load_and_delete(const fs::path& path) {
  // A look at the metadata first: what cannot be a record stays where it is,
  // not even renamed. Nothing is opened under the shared name, which on
  // Windows would make a writer's rename over it fail meanwhile.
  platform::IoResult<std::uint64_t> size = platform::regular_file_size(path);
  if (!size || *size > MAX_RECORD_BYTES) return std::nullopt;
  // Deleting by path after reading would delete a state that a writer renamed
  // in between, unread. Once claimed, the file is this call's alone; a later
  // write makes a new pending state, and a second reader finds nothing.
  fs::path claimed = path;
  claimed.replace_filename(platform::path_from_utf8(claim_prefix(path) + platform::unique_name_part()));
  if (platform::rename_replace(path, claimed)) return std::nullopt;  // taken meanwhile
  // The claim must reach the disk before the state is handed out: after a
  // power loss the state would be back under its name, for the next load to
  // take again. The deletion below need not: what a power loss brings back
  // of it stays under the claimed name, where no load looks.
  fs::path dir = path.parent_path();
  bool durable = !platform::sync_directory(dir.empty() ? fs::path(".") : dir);
  std::optional<std::string> text;
  if (durable) text = read_record_file(claimed);
  if (!text) {
    // Not durably claimed, not UTF-8, or swapped for something else since
    // the look: it goes back unread, unless a newer state has taken its place
    // meanwhile; then it stays under the claimed name.
    // Put back durably: the claim's rename is on disk, and a power loss would
    // otherwise leave the state under the claimed name, where no load looks.
    if (!platform::rename_no_replace(claimed, path))
      (void)platform::sync_directory(dir.empty() ? fs::path(".") : dir);
    return std::nullopt;
  }
  std::optional<WrapperHandoffState> state = parse(*text);
  // Once more when it fails (the claim is this call's alone), then with the
  // listing; what is still left goes at the first write of a later process.
  if (platform::remove_file(claimed) && platform::remove_file(claimed))
    remove_leftovers(dir.empty() ? fs::path(".") : dir, path, true);
  return state;
}

}  // namespace vesh::common::wrapper_state

// ---- Checks ----------------------------------------------------------------
#ifdef VESH_WITH_CHECKS

#include "tally/tally.h"

#define TALLY_PREFIX "common::wrapper_state::tests::"
#define TALLY_SOURCE "src\\common\\wrapper_state"

namespace vesh::common::wrapper_state::tests {

TALLY_CHECK(load_malformed_deletes_file_and_returns_none) {
  platform::TempDir dir = SCRATCH_DIR();
  fs::path path = dir.path() / "bad.json";
  REQUIRE_OK_MSG(platform::write_file(path, "not json"), "writing bad.json must succeed");
  ASSERT_MSG(!load_and_delete(path).has_value(),
             "assertion failed: load_and_delete(&path).is_none()");
  ASSERT_MSG(!platform::exists(path), "malformed state file should be removed on load failure");
}

TALLY_CHECK(load_missing_returns_none) {
  platform::TempDir dir = SCRATCH_DIR();
  fs::path path = dir.path() / "missing.json";
  ASSERT_MSG(!load_and_delete(path).has_value(),
             "assertion failed: load_and_delete(&path).is_none()");
}

TALLY_CHECK(roundtrip) {
  platform::TempDir dir = SCRATCH_DIR();
  fs::path path = dir.path() / "wrapper-state.json";
  WrapperHandoffState state{"abc-123", 42, 1714000000};
  REQUIRE_OK_MSG(write_atomic(path, state), "write_atomic must succeed");
  ASSERT_MSG(platform::exists(path), "assertion failed: path.exists()");
  WrapperHandoffState loaded =
      REQUIRE_SOME(load_and_delete(path), "load_and_delete must give the written state");
  ASSERT_EQ(loaded, state);
  ASSERT_MSG(!platform::exists(path), "assertion failed: !path.exists()");
}

TALLY_CHECK(write_atomic_no_stray_tmp) {
  platform::TempDir dir = SCRATCH_DIR();
  fs::path path = dir.path() / "wrapper-state.json";
  REQUIRE_OK_MSG(write_atomic(path, WrapperHandoffState{"x", 0, 0}), "write_atomic must succeed");
  ASSERT_MSG(!platform::exists(dir.path() / "wrapper-state.json.tmp"),
             "tmp file should be gone after atomic rename");
  ASSERT_MSG(platform::exists(path), "final file must exist");
}

std::span<const tally::TestEntry> checks() {
  static constexpr tally::TestEntry kChecks[] = {
      TALLY_ENTRY(load_malformed_deletes_file_and_returns_none),
      TALLY_ENTRY(load_missing_returns_none),
      TALLY_ENTRY(roundtrip),
      TALLY_ENTRY(write_atomic_no_stray_tmp),
  };
  return kChecks;
}

}  // namespace vesh::common::wrapper_state::tests
#endif  // VESH_WITH_CHECKS
