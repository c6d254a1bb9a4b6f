#pragma once

#ifndef _WIN32
#include <cstdio>
#include <filesystem>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Things that can stand at a file's path without being a regular file; false (errno set) when
// they cannot be made here.
inline bool make_fifo(std::filesystem::path const& path)
{
    return ::mkfifo(path.c_str(), 0600) == 0;
}

inline bool make_unix_socket(std::filesystem::path const& path)
{
    int const listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bool const bound = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (listener >= 0)
        ::close(listener);
    return bound;
}
#endif
