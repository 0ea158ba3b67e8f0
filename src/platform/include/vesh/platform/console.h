// The console as the harness uses it: whether the standard output is a
// terminal, and keeping what checks print away from the report. Part of the
// platform layer (see platform.h, which writes to the standard streams).
#pragma once

#include <string_view>
#include <system_error>

namespace vesh::platform {

bool stdout_is_terminal();
// Points the process's standard output (descriptor 1, the C runtime's stdout,
// and write_stdout) at its standard error until restore_stdout(), so that
// nothing written there reaches the original standard output, which only
// write_original_stdout (and stdout_is_terminal) reach meanwhile, through a
// copy. False, with nothing changed, when already diverted or when a
// descriptor cannot be copied.
bool divert_stdout();
void restore_stdout();
// Writes to the standard output the process had before divert_stdout(); the
// same as write_stdout when nothing is diverted.
std::error_code write_original_stdout(std::string_view bytes);

}  // namespace vesh::platform
