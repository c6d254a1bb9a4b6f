// A child for the platform suite, built for Linux and Windows alike. The first argument picks
// what it does; everything is written raw, so the suite sees the bytes as they crossed.
//   echo ARG...            each ARG as it reached main (on Windows: as the C runtime split the
//                          wide command line), in hex of its UTF-8, one per line
//   answer CODE OUT ERR    OUT and ERR (hex) to standard output and standard error, then exit CODE
//   big N                  N bytes to each of standard output and standard error, in alternating
//                          16 KiB pieces, so a parent that drains one pipe only stalls us
//   stdin                  the number of bytes standard input held
//   handles H...           (Windows) for each handle value: "open" or "closed"
//   record FILE ARG...     append ARG... (hex, one line, blank-separated) to FILE; a handler
//                          registered for a scheme

#include "hex.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace {

void put(std::FILE* stream, std::string_view bytes)
{
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size())
        std::exit(4);
}

int run(std::vector<std::string> const& argv)
{
    if (argv.size() < 2)
        return 2;
    std::string_view const mode = argv[1];
    if (mode == "echo") {
        for (std::size_t index = 2; index < argv.size(); ++index)
            put(stdout, to_hex(argv[index]) + "\n");
        return 0;
    }
    if (mode == "answer" && argv.size() == 5) {
        put(stdout, from_hex(argv[3]));
        put(stderr, from_hex(argv[4]));
        return std::atoi(argv[2].c_str());
    }
    if (mode == "big" && argv.size() == 3) {
        std::size_t const total = std::strtoull(argv[2].c_str(), nullptr, 10);
        constexpr std::size_t piece = 16 * 1024;
        std::string lower(piece, 'a');
        std::string upper(piece, 'A');
        for (std::size_t offset = 0; offset < total; offset += piece) {
            std::size_t const size = std::min(piece, total - offset);
            put(stdout, std::string_view(lower).substr(0, size));
            std::fflush(stdout);
            put(stderr, std::string_view(upper).substr(0, size));
            std::fflush(stderr);
        }
        return 0;
    }
    if (mode == "stdin") {
        std::size_t count = 0;
        char buffer[4096];
        while (std::size_t got = std::fread(buffer, 1, sizeof buffer, stdin))
            count += got;
        put(stdout, std::to_string(count) + "\n");
        return 0;
    }
#ifdef _WIN32
    if (mode == "handles") {
        for (std::size_t index = 2; index < argv.size(); ++index) {
            auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(argv[index].c_str(), nullptr, 10)));
            DWORD flags = 0;
            put(stdout, GetHandleInformation(handle, &flags) ? "open\n" : "closed\n");
        }
        return 0;
    }
#endif
    if (mode == "record" && argv.size() >= 3) {
        std::string line;
        for (std::size_t index = 3; index < argv.size(); ++index)
            line += (index > 3 ? " " : "") + to_hex(argv[index]);
        std::ofstream(argv[2], std::ios::app | std::ios::binary) << line << '\n';
        return 0;
    }
    return 2;
}

}

#ifdef _WIN32
std::string narrow(wchar_t const* wide)
{
    int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string text(size > 0 ? size - 1 : 0, '\0');
    if (size > 1)
        WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
    return text;
}

int wmain(int argc, wchar_t** argv)
{
    // Text mode would turn "\n" into "\r\n" and change the bytes the suite compares.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
    std::vector<std::string> arguments;
    for (int index = 0; index < argc; ++index)
        arguments.push_back(narrow(argv[index]));
    return run(arguments);
}
#else
int main(int argc, char** argv)
{
    return run(std::vector<std::string>(argv, argv + argc));
}
#endif
