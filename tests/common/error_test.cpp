// The refused-identifier error (common::Error::invalid_id) as the spool and
// the home tree give it.
#include <optional>
#include <string>
#include <system_error>

#include "vesh/common/error.h"
#include "vesh/common/quote.h"
#include "vesh/common/spool.h"
#include "vesh/common/veshery.h"
#include "vesh/platform/platform.h"
#include "tally/tally.h"

#define TALLY_PREFIX "common_error_test::"
#define TALLY_SOURCE "tests\\common\\error_test"

namespace {

// A bad identifier is refused with one error wherever it is refused: the
// spool and AgentId::make return it, the path functions of the home tree
// throw it inside their fixed message.
TALLY_CHECK(a_bad_identifier_gives_one_error_everywhere) {
  vesh::platform::TempDir s = SCRATCH_DIR();
  for (const char* id : {"a/b", "", "a\nb", "a\"b"}) {
    const vesh::common::Error expected = vesh::common::Error::invalid_id(id);
    ASSERT_EQ(expected.kind, vesh::common::ErrorKind::kInvalidArgument);
    ASSERT_EQ(expected.cause, std::make_error_code(std::errc::invalid_argument));
    ASSERT_MSG(expected.message.find(vesh::common::quote(id)) != std::string::npos,
               expected.message);

    auto spooled = vesh::common::spool::open_spool(id, s.path());
    ASSERT(!spooled.has_value());
    ASSERT_EQ(debug_repr(spooled.error()), debug_repr(expected));

    auto made = vesh::common::veshery::AgentId::make(id);
    ASSERT_MSG(!made.has_value(), "AgentId::make must refuse it");
    ASSERT_EQ(debug_repr(made.error()), debug_repr(expected));

    std::optional<vesh::common::Error> thrown;
    std::string message;
    try {
      (void)vesh::common::veshery::vesh_dir(id);
    } catch (const vesh::common::FatalError& e) {
      message = e.message();
      thrown = e.error();
    }
    ASSERT_EQ(message, std::string("Invalid agent identifier"));
    ASSERT_MSG(thrown.has_value(), "the path functions must carry the error value");
    ASSERT_EQ(debug_repr(*thrown), debug_repr(expected));
  }
}

constexpr tally::TestEntry kTests[] = {
    TALLY_ENTRY(a_bad_identifier_gives_one_error_everywhere),
};

}  // namespace

int main() { return tally::main_with(kTests); }
