// The multiplexer client (common::tessel) at its edges: a missing program,
// an empty file or a directory in its place, and byte-exact frames.
#include <string>

#include "vesh/common/tessel.h"
#include "vesh/common/veshery.h"
#include "vesh/platform/platform.h"
#include "tally/tally.h"
#include "test_support/home_fixture.h"

// Checks how TesselClient::create looks for its program under the home directory, and what
// frame_message builds from a sender and a body. The create checks each work in a HomeFixture,
// which supplies the home that the client searches. The framing check is a plain table and needs
// no home.
#define TALLY_PREFIX "common_tessel_test::"
#define TALLY_SOURCE "tests\\common\\tessel_test"

namespace {

namespace fs = std::filesystem;
using test_support::HomeFixture;

TALLY_CHECK(tessel_missing_creates_home_and_names_the_path) {
  HomeFixture f;
  vesh::common::Result<vesh::common::tessel::TesselClient> r =
      vesh::common::tessel::TesselClient::create();
  ASSERT_MSG(!r.has_value(), "no tessel.exe in a fresh home");
  ASSERT_EQ(r.error().kind, vesh::common::ErrorKind::kNotFound);
  fs::path expected = f.home / "bin" / "tessel.exe";
  ASSERT_EQ(r.error().message, "tessel.exe not found at " + vesh::platform::path_to_utf8(expected));
  ASSERT_MSG(vesh::platform::is_directory(f.home / "bin"), "the bin directory is created first");
}

TALLY_CHECK(tessel_empty_file_or_directory_counts_as_present) {
  for (bool as_directory : {false, true}) {
    HomeFixture f;
    fs::path exe = vesh::common::veshery::bin_dir() / "tessel.exe";
    if (as_directory) {
      REQUIRE_OK(vesh::platform::create_directories(exe));
    } else {
      REQUIRE_OK(vesh::platform::write_file(exe, ""));
    }
    vesh::common::tessel::TesselClient client =
        REQUIRE_OK(vesh::common::tessel::TesselClient::create());
    ASSERT_EQ(client.executable(), exe);
  }
}

TALLY_CHECK(tessel_frames_are_byte_exact) {
  const std::pair<std::pair<std::string_view, std::string_view>, std::string_view> cases[] = {
      {{"alice", "hello world"}, "--- [INCOMING] message from alice ---\nhello world"},
      {{"alice", ""}, "--- [INCOMING] message from alice ---\n"},
      {{"", ""}, "--- [INCOMING] message from  ---\n"},
      {{"a\nb", "one\ntwo\n\n"}, "--- [INCOMING] message from a\nb ---\none\ntwo\n\n"},
      {{" bob ", " x "}, "--- [INCOMING] message from  bob  ---\n x "},
  };
  for (const auto& [input, frame] : cases) {
    ASSERT_EQ(vesh::common::tessel::frame_message(input.first, input.second), frame);
  }
  ASSERT_EQ(vesh::common::tessel::frame_message("alice", "hello world").size(), std::size_t{49});
}

constexpr tally::TestEntry kTests[] = {
    TALLY_ENTRY(tessel_empty_file_or_directory_counts_as_present),
    TALLY_ENTRY(tessel_frames_are_byte_exact),
    TALLY_ENTRY(tessel_missing_creates_home_and_names_the_path),
};

}  // namespace

int main() { return tally::main_with(kTests); }
