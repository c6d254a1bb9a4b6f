/*
 * Carries fatal failures to one report on stderr. fatal throws a FatalError holding the caller's
 * source location; run_reporting_failure runs a routine, catches that or any other exception,
 * writes the report and returns false. exit_fatal writes the same report for the main thread and
 * ends the process at once with status 101.
 */
#include <shell/fatal.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace shell {

FatalError::FatalError(std::string message, std::source_location where)
    : std::runtime_error(std::move(message))
    , m_where(where)
{
}

void fatal(std::string message, std::source_location where)
{
    throw FatalError(std::move(message), where);
}

void report_fatal(std::string_view thread_name, std::string_view message, std::source_location const& where)
{
    std::string report = "fatal error on the thread \"";
    report.append(thread_name).append("\" at ").append(where.file_name());
    // The header reads: fatal error on the thread "main" at src/app.cpp:12:5: followed by the
    // message on the next line.
    report.append(":").append(std::to_string(where.line())).append(":").append(std::to_string(where.column())).append(":\n");
    report.append(message);
    // What stdio still holds goes first, so the report is the last thing written.
    std::fflush(nullptr);
    report.push_back('\n');
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
}

bool run_reporting_failure(std::string_view thread_name, UniqueFunction<void()>& routine)
{
    try {
        routine();
        return true;
    } catch (FatalError const& error) {
        report_fatal(thread_name, error.what(), error.where());
    } catch (std::exception const& error) {
        // Other exceptions carry no location, so the location reported is this catch site.
        report_fatal(thread_name, error.what(), std::source_location::current());
    } catch (...) {
        report_fatal(thread_name, "unknown error", std::source_location::current());
    }
    return false;
}

void exit_fatal(std::string_view message, std::source_location where)
{
    report_fatal("main", message, where);
    std::fflush(nullptr);
    // _Exit runs no exit handlers or static destructors, so buffered output survives only because
    // of the flush above.
    std::_Exit(101);
}

}
