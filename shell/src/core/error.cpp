/*
 * Turns an errno value into an Error whose kind separates missing paths and refused access from
 * other I/O failures.
 */
#include <shell/result.hpp>

#include <cerrno>
#include <system_error>

namespace shell {

Error Error::from_errno(int code)
{
    auto kind = ErrorKind::Io;
    if (code == ENOENT || code == ENOTDIR)
        kind = ErrorKind::NotFound;
    else if (code == EACCES || code == EPERM)
        kind = ErrorKind::Denied;
    return { kind, std::generic_category().message(code) + " (os error " + std::to_string(code) + ")" };
}

}
