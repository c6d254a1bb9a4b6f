#pragma once

#include <shell/unique_function.hpp>

#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace shell {

// A broken invariant. On the main thread it ends the process with exit code 101; on another
// thread it ends that thread's work, which its owner then reports.
class FatalError : public std::runtime_error {
public:
    FatalError(std::string message, std::source_location where);
    std::source_location const& where() const { return m_where; }

private:
    std::source_location m_where;
};

[[noreturn]] void fatal(std::string message, std::source_location where = std::source_location::current());

// Writes "fatal error on the thread "NAME" at FILE:LINE:COLUMN:" and the message to standard error.
void report_fatal(std::string_view thread_name, std::string_view message, std::source_location const& where);

// Runs the routine of the thread named so; whatever escapes it is reported with that name.
// False when the routine did not return.
bool run_reporting_failure(std::string_view thread_name, UniqueFunction<void()>& routine);

// Reports on standard error, flushes, and ends the process with exit code 101.
[[noreturn]] void exit_fatal(std::string_view message, std::source_location where = std::source_location::current());

}
