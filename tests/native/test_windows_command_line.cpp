/*
 * Checks build_windows_command_line against a reference parser that splits a command line the way
 * the C runtime does. The parser is first held to the documented examples. Then every awkward
 * argument must come back unchanged and as exactly one element, and the exact text must add quotes
 * only where they are needed.
 */
#include "win32/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using shell::build_windows_command_line;

namespace {

// How the Microsoft C runtime (2008 and later) splits a command line into argv. The program
// name follows its own rule: quotes group, backslashes are plain. After it, 2n backslashes
// before a quote give n and the quote toggles quoting, 2n+1 give n and a literal quote, and
// inside quotes "" gives a literal quote with quoting still on.
std::vector<std::string> parse_like_the_crt(std::string_view line)
{
    std::vector<std::string> argv;
    std::size_t index = 0;
    auto const is_blank = [](char c) { return c == ' ' || c == '\t'; };

    // For "C:\Program Files\x.exe" the quotes are dropped and the backslashes are kept, giving
    // C:\Program Files\x.exe.
    std::string program;
    bool quoted = false;
    for (; index < line.size(); ++index) {
        char const c = line[index];
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && is_blank(c))
            break;
        program.push_back(c);
    }
    argv.push_back(program);

    // Each pass skips blanks before reading one argument, so trailing blanks never yield an empty
    // argument; only quotes such as "" can.
    while (true) {
        while (index < line.size() && is_blank(line[index]))
            ++index;
        if (index >= line.size())
            break;
        std::string argument;
        quoted = false;
        while (index < line.size()) {
            // The whole run of backslashes is counted first, because what it means depends on
            // whether a quote follows it.
            std::size_t backslashes = 0;
            while (index < line.size() && line[index] == '\\') {
                ++backslashes;
                ++index;
            }
            if (index < line.size() && line[index] == '"') {
                // For a\\\"b, three backslashes give one backslash, and the odd count makes the
                // quote literal, so the result is a\"b.
                argument.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    argument.push_back('"');
                    ++index;
                    continue;
                }
                // In p a"b"" c d, the "" arrives while quoting is on, so it adds one quote and
                // quoting stays on, leaving the single argument ab" c d.
                if (quoted && index + 1 < line.size() && line[index + 1] == '"') {
                    argument.push_back('"');
                    index += 2;
                    continue;
                }
                quoted = !quoted;
                ++index;
                continue;
            }
            // Backslashes that no quote follows are literal, and that includes a run at the very
            // end of the line.
            argument.append(backslashes, '\\');
            if (index >= line.size())
                break;
            if (!quoted && is_blank(line[index]))
                break;
            argument.push_back(line[index]);
            ++index;
        }
        argv.push_back(argument);
    }
    return argv;
}

// Each element targets one rule: blanks, empty text, quotes, backslash runs before a quote or at
// the end, shell metacharacters, control characters and UTF-8 bytes.
std::vector<std::string> const nasty_arguments = {
    "",
    " ",
    "\t",
    "a b",
    "\"",
    "\"\"",
    "\\",
    "\\\\",
    "a\\",
    "a\\\\",
    "a\\\"b",
    "\\\"",
    "\\\\\"",
    "end with space\\ ",
    "C:\\Program Files\\Moonlight\\",
    "\\\\server\\share\\dir name\\",
    "say \"hi\"",
    "a\"b\"c",
    "\"quoted all\"",
    "\\\"\\\\\"\\",
    "%PATH% ^& | < > !x!",
    "line\nbreak\vtab\t",
    "héllo 🚀",
    "--pin",
    "1234",
};

}

// The parser must agree with the documented examples, or a round trip through it proves nothing.
TEST(WindowsCommandLine, ParserFollowsTheDocumentedRuntimeRules)
{
    struct Case {
        std::string_view line;
        std::vector<std::string> arguments;
    };
    std::vector<Case> const cases = {
        { R"(p "a b c" d e)", { "a b c", "d", "e" } },
        { R"(p "ab\"c" "\\" d)", { "ab\"c", "\\", "d" } },
        { R"(p a\\\b d"e f"g h)", { "a\\\\\\b", "de fg", "h" } },
        { R"(p a\\\"b c d)", { "a\\\"b", "c", "d" } },
        { R"(p a\\\\"b c" d e)", { "a\\\\b c", "d", "e" } },
        { R"(p a"b"" c d)", { "ab\" c d" } },
        { R"("C:\Program Files\x.exe" "")", { "" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        auto argv = parse_like_the_crt(c.line);
        ASSERT_FALSE(argv.empty());
        // argv[0] is skipped because the program name follows a different rule; the last case
        // shows that "" produces one empty argument.
        EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), c.arguments);
    }
}

TEST(WindowsCommandLine, EveryElementComesBackAsExactlyOneArgument)
{
    // The space in the path and its mixed slashes test how the program name is quoted as well.
    std::string const program = "C:\\Program Files\\Velmora\\resources\\squashfs-win64/moonlight.exe";
    for (auto const& argument : nasty_arguments) {
        SCOPED_TRACE(argument);
        // Neighbours on both sides would reveal an argument that merges with, or splits into, the
        // ones beside it.
        std::vector<std::string> const arguments = { "stream", argument, "Desktop" };
        auto const line = build_windows_command_line(program, arguments);
        SCOPED_TRACE(line);
        EXPECT_EQ(parse_like_the_crt(line), (std::vector<std::string> { program, "stream", argument, "Desktop" }));
    }
    auto all = nasty_arguments;
    all.insert(all.begin(), program);
    EXPECT_EQ(parse_like_the_crt(build_windows_command_line(program, nasty_arguments)), all);
    // With no arguments, the line must read back as the program name alone.
    EXPECT_EQ(parse_like_the_crt(build_windows_command_line(program, {})), std::vector<std::string> { program });
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string_view line;
    };
    // A trailing backslash stays single when the argument is left bare, but is doubled inside
    // quotes so that it cannot escape the closing quote. An argument that contains a quote is
    // quoted, with its backslash doubled and the quote escaped.
    std::vector<Case> const cases = {
        { { "stream", "203.0.113.7", "Desktop" }, R"("m.exe" stream 203.0.113.7 Desktop)" },
        { { "" }, R"("m.exe" "")" },
        { { "a b" }, R"("m.exe" "a b")" },
        { { "C:\\dir\\" }, R"("m.exe" C:\dir\)" },
        { { "C:\\my dir\\" }, R"("m.exe" "C:\my dir\\")" },
        { { "a\\\"b" }, R"("m.exe" "a\\\"b")" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(build_windows_command_line("m.exe", c.arguments), c.line);
    }
}
