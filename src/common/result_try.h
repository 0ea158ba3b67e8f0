// Internal to the library: the early return of a failed step, for functions
// that give a common::Result.
#pragma once

#include <utility>

#include "vesh/platform/expected.h"

// Evaluates `expr` (a Result, or anything with operator bool and error()) once;
// when it holds an error, returns that error from the enclosing function.
#define VESH_TRY(expr)                                                        \
  do {                                                                        \
    auto&& vesh_try_ = (expr);                                                \
    if (!vesh_try_) return ::vesh::platform::unexpected(std::move(vesh_try_).error()); \
  } while (0)
