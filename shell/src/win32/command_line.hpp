#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Builds the command line CreateProcessW takes, so that the child's CRT (or
// CommandLineToArgvW) splits it back into `program` followed by exactly `arguments`.
// Works on UTF-8 text; the caller widens the result. The program is always quoted, as the
// first element is split by its own rule (quotes only, no backslash escapes); a program path
// cannot hold a quotation mark on Windows.
std::string build_windows_command_line(std::string_view program, std::vector<std::string> const& arguments);

}
