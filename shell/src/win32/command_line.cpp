#include "win32/command_line.hpp"

namespace shell {

namespace {

bool needs_quotes(std::string_view argument)
{
    return argument.empty() || argument.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

// Backslashes are literal except in a run that ends at a quotation mark, where each pair
// stands for one backslash; so a run is doubled before a quote (escaped or closing) only.
void append_quoted(std::string& line, std::string_view argument)
{
    line.push_back('"');
    std::size_t backslashes = 0;
    for (char const character : argument) {
        if (character == '\\') {
            ++backslashes;
            continue;
        }
        if (character == '"') {
            line.append(backslashes * 2 + 1, '\\');
            line.push_back('"');
        } else {
            line.append(backslashes, '\\');
            line.push_back(character);
        }
        backslashes = 0;
    }
    line.append(backslashes * 2, '\\');
    line.push_back('"');
}

}

std::string build_windows_command_line(std::string_view program, std::vector<std::string> const& arguments)
{
    std::string line;
    line.push_back('"');
    line.append(program);
    line.push_back('"');
    for (auto const& argument : arguments) {
        line.push_back(' ');
        if (needs_quotes(argument))
            append_quoted(line, argument);
        else
            line.append(argument);
    }
    return line;
}

}
