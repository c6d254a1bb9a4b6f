#include <shell/fatal.hpp>

#include <cstdio>
#include <cstdlib>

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
    std::fprintf(stderr, "fatal error on the thread \"%.*s\" at %s:%u:%u:\n%.*s\n", static_cast<int>(thread_name.size()), thread_name.data(),
        where.file_name(), where.line(), where.column(), static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
}

void exit_fatal(std::string_view message, std::source_location where)
{
    report_fatal("main", message, where);
    std::fflush(nullptr);
    std::_Exit(101);
}

}
