// Any bytes as the cookie jar: what loads is cookie lines only, and saving them and loading
// again gives the same lines.
#include "plugins/http/cookie_file.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static auto const folder = [] {
        auto dir = std::filesystem::temp_directory_path() / ("velmora-fuzz-jar-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return dir;
    }();
    auto const file = folder / ".cookies";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    }
    auto loaded = shell::load_cookie_file(file);
    for (auto const& line : loaded.lines) {
        if (!shell::is_cookie_line(line))
            std::abort();
    }
    if (shell::save_cookie_file(file, loaded.lines).is_error())
        std::abort();
    auto again = shell::load_cookie_file(file);
    if (again.damaged || again.lines != loaded.lines)
        std::abort();
    return 0;
}
