// Any bytes as the cookie jar: what loads is cookie lines only, and saving them and loading
// again gives the same lines. Read with a smaller limit, the file gives the cookies of its
// first lines. Kept by the ledger, they stay within its bounds.
#include "plugins/http/cookie_file.hpp"

#include <algorithm>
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

    auto cut = shell::load_cookie_file(file, size / 2);
    if (cut.damaged || cut.truncated != (size / 2 < size) || cut.lines.size() > loaded.lines.size()
        || !std::equal(cut.lines.begin(), cut.lines.end(), loaded.lines.begin()))
        std::abort();

    // Limits small enough for short inputs to reach them.
    shell::CookieLimits const limits { .per_site = 4, .total = 6, .settled = 2, .name_and_value_bytes = 64, .line_bytes = 128, .request_bytes = 160 };
    shell::CookieLedger ledger(limits);
    auto kept = ledger.update(loaded.lines, 1'800'000'000);
    auto const& lines = ledger.lines();
    if (lines.size() > limits.total || lines.size() + kept.evicted > loaded.lines.size())
        std::abort();
    for (auto const& line : lines) {
        if (std::find(loaded.lines.begin(), loaded.lines.end(), line) == loaded.lines.end())
            std::abort();
    }
    // Within the bounds already: the same jar again is no change.
    if (ledger.update(lines, 1'800'000'000).changed)
        std::abort();

    if (shell::save_cookie_file(file, loaded.lines).is_error())
        std::abort();
    auto again = shell::load_cookie_file(file);
    if (again.damaged || again.lines != loaded.lines)
        std::abort();
    return 0;
}
