// Text quoted for people to read: in debug forms and in error messages that
// show a value. Keeps no state.
#pragma once

#include "vesh/platform/quote.h"

namespace vesh::common {

// `text` between double quotes, with quotes, backslashes and control
// characters escaped ("\n", "\0", "\u{1b}"); every other byte as it stands.
// The harness quotes the same way (tally::quote): both are this one routine.
using platform::quote;

}  // namespace vesh::common
