#pragma once

#include <shell/result.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The cookie jar on disk: the Netscape cookie-file lines libcurl reads and writes, under a
// comment header.
struct LoadedCookies {
    std::vector<std::string> lines;
    // The file exists but could not be read at all: the caller starts with an empty jar and
    // writes a fresh file over it.
    bool damaged { false };
    std::string problem;
    // Lines that are neither cookies nor comments; they are left out and the rest kept, so one
    // bad line does not cost the whole session.
    std::size_t dropped { 0 };
};

// One cookie in the Netscape form: seven tab-separated fields, the first optionally marked
// "#HttpOnly_", with no control characters.
bool is_cookie_line(std::string_view line);

LoadedCookies load_cookie_file(std::filesystem::path const& file);

// Removes temporaries an interrupted save left beside `file` (older than a minute, so a save
// running right now keeps its own). Returns how many were removed.
std::size_t remove_stale_cookie_temporaries(std::filesystem::path const& file);

// Writes a temporary file beside `file` with mode 0600 and renames it into place, so an
// interrupted save leaves the old jar or the new one, never a mix.
Result<void> save_cookie_file(std::filesystem::path const& file, std::vector<std::string> const& lines);

}
