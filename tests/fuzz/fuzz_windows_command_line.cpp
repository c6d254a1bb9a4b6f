// Arguments (separated by NUL, which no Windows argument can hold) joined into a command line
// and split again by the C runtime's rules must come back unchanged.
#include "win32/command_line.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The Microsoft C runtime's splitting (2008 and later), written from its documented rules.
std::vector<std::string> split_like_the_runtime(std::string_view line)
{
    // The result always holds the program first, even when the line is empty.
    std::vector<std::string> argv;
    std::size_t i = 0;
    // The program: up to white space, quotes toggling, no backslash escapes.
    std::string program;
    bool quoted = false;
    for (; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && (c == ' ' || c == '\t'))
            break;
        program.push_back(c);
    }
    argv.push_back(program);
    // Each argument begins after a run of spaces and tabs. Blanks at the end add no empty
    // argument.
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size())
            break;
        std::string argument;
        bool in_quotes = false;
        while (i < line.size()) {
            char c = line[i];
            if (!in_quotes && (c == ' ' || c == '\t'))
                break;
            // Before a quote, each pair of backslashes gives one backslash, and an odd one left
            // over makes the quote literal. For example, three backslashes and a quote give a
            // backslash and a quote, while four give two backslashes and the quote toggles
            // quoting. Elsewhere every backslash stays as it is.
            if (c == '\\') {
                std::size_t run = 0;
                while (i < line.size() && line[i] == '\\') {
                    ++run;
                    ++i;
                }
                if (i < line.size() && line[i] == '"') {
                    argument.append(run / 2, '\\');
                    if (run % 2 == 1) {
                        argument.push_back('"');
                        ++i;
                    }
                } else {
                    argument.append(run, '\\');
                }
                continue;
            }
            if (c == '"') {
                // Inside quotes, a doubled quote gives one literal quote and quoting goes on.
                if (in_quotes && i + 1 < line.size() && line[i + 1] == '"') {
                    argument.push_back('"');
                    i += 2;
                    continue;
                }
                in_quotes = !in_quotes;
                ++i;
                continue;
            }
            argument.push_back(c);
            ++i;
        }
        argv.push_back(argument);
    }
    return argv;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    std::vector<std::string> arguments;
    // Empty input means no arguments. Otherwise n NULs give n + 1 arguments, and some may be
    // empty: "a\0\0" gives "a", "", "".
    if (!input.empty()) {
        std::size_t start = 0;
        for (;;) {
            auto end = input.find('\0', start);
            // On the last piece end is npos, so end - start is a huge count that substr cuts down
            // to the rest.
            arguments.emplace_back(input.substr(start, end - start));
            if (end == std::string_view::npos)
                break;
            start = end + 1;
        }
    }
    // The path holds a space, so the builder has to quote it for the program to come back whole.
    std::string const program = "C:\\Program Files\\Velmora\\squashfs-win64\\moonlight.exe";
    auto line = shell::build_windows_command_line(program, arguments);
    auto argv = split_like_the_runtime(line);
    if (argv.empty() || argv.front() != program)
        std::abort();
    // Every argument, empty ones included, must return in order.
    if (std::vector<std::string>(argv.begin() + 1, argv.end()) != arguments)
        std::abort();
    return 0;
}
