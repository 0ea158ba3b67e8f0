// The agent record, info.json: build one, write it, read it back. The
// library has no writer for the file: to_json gives the text and the caller
// writes it, here whole to a temporary file that a rename moves over the
// target, so that no reader ever sees half a record.
#include "example.h"
#include "vesh/common/json.h"
#include "vesh/common/types.h"
#include "vesh/common/veshery.h"
#include "vesh/platform/platform.h"

namespace fs = std::filesystem;
using example::expect;
using vesh::common::types::InfoJson;
using vesh::common::types::PerchState;

// Writes `text` to `target` so that readers see the old file or the new one.
std::error_code write_whole(const fs::path& target, std::string_view text) {
  fs::path staged = target;
  staged += ".tmp." + vesh::platform::unique_name_part();
  std::error_code ec = vesh::platform::write_file_durable(staged, text);
  if (!ec) ec = vesh::platform::rename_replace(staged, target);
  if (ec) (void)vesh::platform::remove_file(staged);
  return ec;
}

int main() {
  example::Scratch scratch;
  vesh::platform::env_set("QEL_HOME", vesh::platform::path_to_utf8(scratch.path()));

  // A record for this process, started now ("2026-12-20 17:31:37 PT").
  InfoJson info = InfoJson::create("alpha", "live", 4242, "session-1", PerchState::live,
                                   /*parent_pid=*/std::nullopt);
  info.agent_id = "alpha@host";
  vesh::common::Result<std::string> text = info.to_json();
  expect(text.has_value(), "to_json fails only on text that is not UTF-8");
  expect(text->starts_with(R"({"vesh_id":"alpha","started":")"), "compact, in member order");
  expect(text->ends_with(R"("pid":4242,"session_id":"session-1","state":"live","agent_id":"alpha@host"})"),
         "absent optional members are left out");

  // The agent directory is the caller's to create.
  fs::create_directories(vesh::common::veshery::vesh_dir("alpha"));
  const fs::path path = vesh::common::veshery::info_path("alpha");
  expect(!write_whole(path, *text), "writing info.json");

  // Reading: read_record_file refuses what is not a regular file of at most
  // 1 MiB of UTF-8, and never blocks on a FIFO or a device.
  std::optional<std::string> on_disk = vesh::common::read_record_file(path);
  expect(on_disk.has_value(), "the record file reads");
  vesh::common::Result<InfoJson> back = InfoJson::from_json(*on_disk);
  expect(back.has_value() && *back == info, "the record reads back equal");

  // Lenient in order and unknown members, strict in content.
  auto read = [](std::string_view json) { return InfoJson::from_json(json); };
  vesh::common::Result<InfoJson> other =
      read(R"({"state":"touch","extra":[1,2],"session_id":"","pid":"1234","mode":"m",)"
           R"("started":"any text","vesh_id":"beta","parent_pid":null})");
  expect(other.has_value() && other->state == PerchState::touch, "any order, unknown skipped");
  expect(!other->pid.is_number() && std::get<std::string>(other->pid.value) == "1234",
         "a pid may be a text");
  expect(!other->parent_pid.has_value(), "null reads as absent");

  vesh::common::Result<InfoJson> capital =
      read(R"({"vesh_id":"a","started":"","mode":"","pid":1,"session_id":"","state":"Live"})");
  expect(!capital && capital.error().kind == vesh::common::ErrorKind::kInvalidData,
         "perch names are lowercase");
  vesh::common::Result<InfoJson> twice = read(
      R"({"vesh_id":"a","vesh_id":"b","started":"","mode":"","pid":1,"session_id":"","state":"live"})");
  expect(!twice, "a member given twice is an error");
  vesh::common::Result<InfoJson> missing =
      read(R"({"vesh_id":"a","started":"","mode":"","pid":1,"state":"live"})");
  expect(!missing && missing.error().message == "missing member \"session_id\"",
         "a missing member is named");
  std::cout << *text << "\n";
  return 0;
}
