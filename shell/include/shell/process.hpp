#pragma once

#include <shell/result.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct ProcessOutput {
    // The child's exit status; a child killed by signal N reports 128 + N, as POSIX shells do.
    int exit_code { 0 };
    std::string standard_output; // raw bytes
    std::string standard_error;  // raw bytes
};

// Runs `program` with `arguments` as its argument vector, never through a shell, with this
// process's environment and current directory, standard input from the null device and both
// output streams collected in full. Blocks until the child ends, with no time limit, so call
// it from the blocking pool only. A child that cannot be started is an error whose text is
// the system's message and " (os error N)".
Result<ProcessOutput> run_to_completion(std::filesystem::path const& program, std::vector<std::string> const& arguments);

// Writes `line` and a line break to this process's standard output in one write. A windowed
// program often has no standard output, so a missing or closed one is no failure, and a
// closed pipe never raises SIGPIPE.
void print_line(std::string_view line);

}
