// The platform operations, one table each. The same file is built for Linux and, cross-built,
// for Windows; the few lines that differ say so.
#include "../doubles/hex.hpp"

#include <shell/fatal.hpp>
#include <shell/platform.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "support/registry_value.hpp"

#include <windows.h>
#else
#include "support/special_files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace std::literals;
namespace fs = std::filesystem;

namespace {

// The build supplies ARGV_DOUBLE as UTF-8 text, and u8path converts it the same way on both
// platforms, so a non-ASCII build folder still yields the right path.
fs::path double_path()
{
    return fs::u8path(ARGV_DOUBLE);
}

// Returns `bytes` random bytes as hex text. A failed fill throws instead of returning text from
// unfilled bytes, so a Folder or a test fails visibly rather than quietly reusing predictable
// names or values.
std::string random_hex(std::size_t bytes)
{
    std::vector<std::uint8_t> random(bytes);
    auto filled = shell::fill_with_system_random(random);
    if (filled.is_error())
        throw std::runtime_error(filled.error().message);
    // The bytes are viewed as chars in place, because to_hex takes a string_view.
    return to_hex(std::string_view(reinterpret_cast<char const*>(random.data()), random.size()));
}

// A temporary folder with a random name, made when constructed and removed with everything in it
// when destroyed, so each test works in a folder of its own.
struct Folder {
    Folder()
        : path(fs::temp_directory_path() / ("velmora-platform-" + random_hex(6)))
    {
        fs::create_directories(path);
    }
    ~Folder()
    {
        // The error_code overload keeps a failed removal from throwing out of a destructor, which
        // would end the test run.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// A null value removes the variable. On Windows, _putenv_s with an empty value removes it too, so
// both branches treat null as unset.
[[maybe_unused]] void set_variable(char const* name, char const* value)
{
#ifdef _WIN32
    _putenv_s(name, value ? value : "");
#else
    // The overwrite flag 1 replaces any existing value; setenv copies both strings, so the
    // caller's buffers may die afterwards.
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
#endif
}

// Runs the double with `arguments`. A failed start is recorded as a non-fatal failure, and an
// empty ProcessOutput comes back, so callers can compare fields without touching an error result.
shell::ProcessOutput run_double(std::vector<std::string> arguments)
{
    auto output = shell::run_to_completion(double_path(), arguments);
    EXPECT_FALSE(output.is_error()) << output.error().message;
    return output.is_error() ? shell::ProcessOutput {} : output.release_value();
}

// True only for text shaped like "x (os error 2)". Here the mark is found at 1, and the first
// digit lies 11 characters later at 12. The first non-digit is then the ')' at 13, which is the
// last character, and the size 14 exceeds 13.
bool ends_with_os_error(std::string const& text)
{
    // rfind checks the last such suffix, so earlier text may contain the same words.
    auto const mark = text.rfind(" (os error ");
    // Requiring mark > 0 demands some message before the suffix. The size test demands at least
    // one digit: with none, the size is exactly mark + 12.
    return mark != std::string::npos && mark > 0 && text.back() == ')'
        && text.find_first_not_of("0123456789", mark + 11) == text.size() - 1 && text.size() > mark + 12;
}

}

// The test expects the double's echo mode to print each argument it got as hex on a line of its
// own. An embedded newline, tab, quote or backslash run therefore cannot blur where one argument
// ends, and any splitting or merging shows as a different line count.
TEST(Process, EachElementReachesTheChildAsOneArgument)
{
    // The cases run from no arguments, through empty strings, to quotes and backslash runs before
    // quotes, UTF-8 text and shell metacharacters.
    std::vector<std::vector<std::string>> const cases = {
        {},
        { "" },
        { "", "", "" },
        { "plain", "two words", "\ttab", "line\nbreak" },
        { "\"", "say \"hi\"", "\"\"", "a\"b\"c" },
        { "back\\slash", "trailing\\", "trailing\\\\", "\\\"", "\\\\\"", "dir\\ with space\\" },
        { "C:\\Program Files\\x\\", "--flag=\"quoted value\"" },
        { "é", "€ sign", "😀", "日本語" },
        { "-%1-", "^&|<>()", "*?", "$HOME", "'single'" },
    };
    for (auto const& arguments : cases) {
        // "echo" selects the double's mode; only the arguments after it are compared.
        std::vector<std::string> call { "echo" };
        call.insert(call.end(), arguments.begin(), arguments.end());
        auto output = run_double(call);
        std::string expected;
        for (auto const& argument : arguments)
            expected += to_hex(argument) + "\n";
        // The message names the count rather than the arguments, which may be unprintable.
        EXPECT_EQ(output.standard_output, expected) << "arguments: " << arguments.size();
        EXPECT_EQ(output.exit_code, 0);
    }
}

// Exit codes and both streams must come back byte for byte, including non-UTF-8 bytes, carriage
// returns and NUL.
TEST(Process, ExitCodeAndBothStreamsComeBackAsTheyWere)
{
    struct Case {
        int exit_code;
        std::string out;
        std::string err;
    };
    // The s suffix keeps the embedded NUL in "\x80\x00 nul"s; a plain literal would stop at it and
    // leave one byte.
    std::vector<Case> const cases = {
        { 0, "", "" },
        { 1, "", "" },
        { 0, "ok\n", "" },
        { 7, "", "failed\r\n" },
        { 255, "\xff\xfe not utf-8 \xc3", "\x80\x00 nul"s },
        { 42, "both\n", "sides\n" },
    };
    for (auto const& c : cases) {
        // The contents go to the double as hex, so binary bytes pass through the command line
        // intact; the exit code goes as decimal text.
        auto output = run_double({ "answer", std::to_string(c.exit_code), to_hex(c.out), to_hex(c.err) });
        EXPECT_EQ(output.exit_code, c.exit_code);
        EXPECT_EQ(output.standard_output, c.out);
        EXPECT_EQ(output.standard_error, c.err);
    }
}

TEST(Process, StandardInputIsTheNullDevice)
{
    // The test expects the double's stdin mode to report 0, meaning the child read nothing from an
    // inherited input.
    auto output = run_double({ "stdin" });
    EXPECT_EQ(output.standard_output, "0\n");
}

// 100,000,000 bytes on each stream is far more than a pipe buffer holds. If one pipe were read to
// its end before the other, the child would block on the full one, and the run would never finish.
TEST(Process, HundredMegabytesOnBothPipesAreDrainedTogether)
{
    std::size_t const size = 100 * 1000 * 1000;
    auto output = run_double({ "big", std::to_string(size) });
    EXPECT_EQ(output.exit_code, 0);
    // The sizes are asserted first, so a short read ends the test before the counts run over
    // mismatched data.
    ASSERT_EQ(output.standard_output.size(), size);
    ASSERT_EQ(output.standard_error.size(), size);
    // A count equal to the size means every byte is the expected letter, with nothing lost or
    // reordered into the other stream.
    EXPECT_EQ(std::count(output.standard_output.begin(), output.standard_output.end(), 'a'), static_cast<std::ptrdiff_t>(size));
    EXPECT_EQ(std::count(output.standard_error.begin(), output.standard_error.end(), 'A'), static_cast<std::ptrdiff_t>(size));
}

// Each bad call must fail with a non-empty message. The message ends with an OS error only when
// the system refused the call, not when the input was rejected before any system call.
TEST(Process, BadInputIsAnsweredWithAClearText)
{
    Folder folder;
    struct Case {
        char const* name;
        fs::path program;
        std::vector<std::string> arguments;
        shell::ErrorKind kind;
        bool os_error;
    };
    // A NUL cannot travel in an argument or program name, so those cases must fail without an OS
    // error. The Windows-only cases cover text that cannot convert: the byte 0xFF is not UTF-8,
    // and a lone 0xD800 unit is not UTF-16.
    std::vector<Case> const cases = {
        { "NUL in an argument", double_path(), { "echo", "a\0b"s }, shell::ErrorKind::InvalidArgs, false },
        { "NUL in the program", fs::path("prog\0ram"s), {}, shell::ErrorKind::InvalidArgs, false },
        { "missing program", folder.path / "missing.exe", {}, shell::ErrorKind::NotFound, true },
        { "missing folder", folder.path / "nowhere" / "missing.exe", {}, shell::ErrorKind::NotFound, true },
        { "a folder", folder.path, {}, shell::ErrorKind::Generic, true },
#ifdef _WIN32
        { "invalid UTF-8 argument", double_path(), { "echo", "\xff" }, shell::ErrorKind::InvalidArgs, false },
        { "program not valid UTF-16", fs::path(std::wstring(L"\xD800.exe")), {}, shell::ErrorKind::InvalidArgs, false },
#endif
    };
    for (auto const& c : cases) {
        auto output = shell::run_to_completion(c.program, c.arguments);
        ASSERT_TRUE(output.is_error()) << c.name;
        EXPECT_FALSE(output.error().message.empty()) << c.name;
        EXPECT_EQ(ends_with_os_error(output.error().message), c.os_error) << c.name << ": " << output.error().message;
        // Generic in the table means the kind is left unchecked for that case; only the text and
        // the OS error suffix are tested.
        if (c.kind != shell::ErrorKind::Generic) {
            EXPECT_EQ(output.error().kind, c.kind) << c.name << ": " << output.error().message;
        }
    }
}

TEST(Folders, ProgramFolderHoldsTheRunningExecutable)
{
    auto folder = shell::program_folder();
    ASSERT_FALSE(folder.is_error()) << folder.error().message;
    EXPECT_TRUE(folder.value().is_absolute());
    // equivalent compares the file system's identity of both folders, so links or other spellings
    // of the same folder still match.
    EXPECT_TRUE(fs::equivalent(folder.value(), fs::u8path(VELMORA_TEST_BINARY_DIR))) << folder.value().string();
}

TEST(Folders, LogFolderIsLogsInTheLocalDataFolder)
{
    // The identifier must come back byte for byte as the last component, non-ASCII included, and
    // the log folder is "logs" beneath it.
    for (auto identifier : { "com.velmora.client", "ünï-çødé" }) {
        auto data = shell::local_data_folder(identifier);
        EXPECT_TRUE(data.is_absolute());
        // u8string returns std::string in C++17 and std::u8string in C++20; building a std::string
        // from its iterators compiles under either.
        auto const name = data.filename().u8string();
        EXPECT_EQ(std::string(name.begin(), name.end()), identifier);
        EXPECT_EQ(shell::log_folder(identifier), data / "logs");
    }
}

TEST(Folders, PathTextIsUtf8WithReplacementsForWhatIsNotText)
{
    struct Case {
        fs::path path;
        std::string text;
    };
    // Splitting the literal after "\xbd" and "\xff" stops the hex escape from absorbing the
    // following 'b', which is itself a hex digit.
    std::vector<Case> const cases = {
        { fs::u8path("resources/squashfs-win64/moonlight.exe"), "resources/squashfs-win64/moonlight.exe" },
        { fs::u8path("Zoë/日本/😀"), "Zoë/日本/😀" },
#ifdef _WIN32
        { fs::path(std::wstring { L'a', wchar_t(0xD800), L'b' }), "a\xef\xbf\xbd" "b" },
#else
        { fs::path("a\xff" "b"), "a\xef\xbf\xbd" "b" },
#endif
    };
    // Well-formed names pass unchanged. The ill-formed unit, a lone surrogate on Windows or a
    // stray byte on Linux, becomes the replacement character's three UTF-8 bytes.
    for (auto const& c : cases)
        EXPECT_EQ(shell::path_to_text_lossy(c.path), c.text);
    // Well-formed text survives the round trip through a path unchanged.
    for (auto text : { "C:/Users/Zoë/moonlight.exe", "日本/😀 x", "" })
        EXPECT_EQ(shell::path_to_text_lossy(shell::path_from_text(text)), text);
#ifdef _WIN32
    // In the other direction, invalid UTF-8 becomes the replacement character in the wide path
    // rather than failing.
    EXPECT_EQ(shell::path_from_text("a\xff" "b").native(), std::wstring(L"a\uFFFD" L"b"));
#endif
}

namespace {

// Makes the argument double this user's handler for https, http and mailto, recording each
// address it is handed. Windows: HKCU\Software\Classes; Wine reads the machine's classes
// instead, where the test script puts the same command, so the record lies beside the double.
// Linux: a desktop entry and the default-applications list in XDG folders of the test's own.
class RecordingHandler {
public:
    // The stale record is removed first, so next_line cannot return a line from an earlier run.
    // The Windows branch writes three values per scheme under the user's classes: the URL:
    // description, an empty "URL Protocol" marker and the open command. The Linux branch writes a
    // desktop entry and a defaults list, then points the XDG variables at them.
    explicit RecordingHandler(fs::path const& home)
#ifdef _WIN32
        : m_record(double_path().parent_path() / L"handler-record.txt")
#else
        : m_record(home / "record.txt")
#endif
    {
        std::error_code ignored;
        fs::remove(m_record, ignored);
#ifdef _WIN32
        (void)home;
        // %1 is wrapped in quotes in the command, so the shell passes the address as one argument
        // even when it holds spaces or &.
        std::wstring const command = L"\"" + double_path().native() + L"\" record \"" + m_record.native() + L"\" \"%1\"";
        for (auto scheme : { L"https", L"http", L"mailto" }) {
            std::wstring const key = std::wstring(L"Software\\Classes\\") + scheme;
            m_values.push_back(std::make_unique<RegistryValue>(key, L"", std::wstring(L"URL:") + scheme));
            m_values.push_back(std::make_unique<RegistryValue>(key, L"URL Protocol", L""));
            m_values.push_back(std::make_unique<RegistryValue>(key + L"\\shell\\open\\command", L"", command));
        }
#else
        fs::create_directories(home / "data" / "applications");
        fs::create_directories(home / "config");
        // The desktop entry's %u field code stands for a single URL, matching the one-argument
        // check in the test.
        std::ofstream(home / "data" / "applications" / "velmora-recorder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << double_path().string() << " record "
            << m_record.string() << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;\n";
        std::ofstream(home / "config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=velmora-recorder.desktop\n"
               "x-scheme-handler/http=velmora-recorder.desktop\nx-scheme-handler/mailto=velmora-recorder.desktop\n";
        // Each variable's previous value is saved before it is overwritten, with nullopt for
        // unset, so the destructor can restore exactly what was there.
        for (auto [name, folder] : { std::pair { "XDG_DATA_HOME", "data" }, std::pair { "XDG_CONFIG_HOME", "config" } }) {
            char const* old = std::getenv(name);
            m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            // The temporary path lives until the end of the full expression, which outlasts the
            // setenv copy.
            set_variable(name, (home / folder).c_str());
        }
#endif
    }
    ~RecordingHandler()
    {
        // This restores the saved variables. On Windows nothing is saved here, so the loop does
        // nothing.
        for (auto const& [name, value] : m_saved)
            set_variable(name.c_str(), value ? value->c_str() : nullptr);
    }

    // The addresses the handler got, one argument each, waiting a bounded time for the line.
    std::string next_line()
    {
        std::string line;
        // A fresh stream rereads the file on each round, up to 600 rounds of 50 ms, which is 30
        // seconds. If the handler never writes, the result is empty.
        for (int round = 0; round < 600 && line.empty(); ++round) {
            // >> reads only up to the first whitespace, so a record holding more than one word
            // would compare as its first word.
            std::ifstream(m_record, std::ios::binary) >> line;
            if (line.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::error_code ignored;
        // The record is removed after each read, so the next address starts from an absent file.
        fs::remove(m_record, ignored);
        return line;
    }

private:
    fs::path m_record;
    // Variable names with their values before the override, restored in the destructor.
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
#ifdef _WIN32
    // The registry entries, held for the handler's lifetime so the open command stays in place
    // while the test runs.
    std::vector<std::unique_ptr<RegistryValue>> m_values;
#endif
};

}

// Each address is compared with its hex form, so ?, &, #, percent escapes and raw UTF-8 must all
// reach the handler unchanged and as one argument.
TEST(Shell, TheDefaultHandlerGetsTheAddressAsOneArgument)
{
    Folder folder;
    RecordingHandler handler(folder.path);
    std::vector<std::string> const addresses = {
        "https://velmora.example/",
        "http://127.0.0.1:8804/a?b=c&d=e#f",
        "https://velmora.example/%C3%BC?name=%22quoted%22",
        "https://velmora.example/ünï/日本",
        "mailto:someone@velmora.example?subject=Hi%20there",
    };
    for (auto const& address : addresses) {
        auto opened = shell::open_address_with_default_handler(address);
        ASSERT_FALSE(opened.is_error()) << address << ": " << opened.error().message;
        EXPECT_EQ(handler.next_line(), to_hex(address)) << address;
    }
}

// A relative path must be refused before any system call, so its message has no OS error. Missing
// items must carry the system's error.
TEST(Shell, ShowingAnItemRefusesWhatIsNotThere)
{
    Folder folder;
    struct Case {
        char const* name;
        fs::path item;
        bool os_error;
    };
    std::vector<Case> const cases = {
        { "relative", fs::path("relative") / "file", false },
        { "missing", folder.path / "missing.txt", true },
        { "missing folder", folder.path / "none" / "missing.txt", true },
    };
    for (auto const& c : cases) {
        auto shown = shell::show_in_file_manager(c.item);
        ASSERT_TRUE(shown.is_error()) << c.name;
        EXPECT_EQ(ends_with_os_error(shown.error().message), c.os_error) << c.name << ": " << shown.error().message;
    }
}

#ifndef _WIN32
// An absolute XDG_DATA_HOME is used as it is. Unset, empty or relative falls back to
// HOME/.local/share, as the XDG base directory rule requires.
TEST(Folders, LocalDataFollowsXdg)
{
    struct Case {
        char const* xdg;
        char const* home;
        char const* expected;
    };
    std::vector<Case> const cases = {
        { "/data/xdg", "/home/u", "/data/xdg/id" },
        { nullptr, "/home/u", "/home/u/.local/share/id" },
        { "", "/home/u", "/home/u/.local/share/id" },
        { "relative/xdg", "/home/u", "/home/u/.local/share/id" },
    };
    // The values are copied into strings because setenv may invalidate the pointer getenv
    // returned.
    std::string const saved_xdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    std::string const saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    for (auto const& c : cases) {
        set_variable("XDG_DATA_HOME", c.xdg);
        set_variable("HOME", c.home);
        EXPECT_EQ(shell::local_data_folder("id"), fs::path(c.expected)) << (c.xdg ? c.xdg : "(unset)");
    }
    set_variable("XDG_DATA_HOME", saved_xdg.empty() ? nullptr : saved_xdg.c_str());
    set_variable("HOME", saved_home.c_str());
}
#endif

// For each case, the whole new content must replace the old, including a longer file and an empty
// write. On POSIX the file must be readable and writable by its owner only.
TEST(Files, ReplaceWritesWholeContentForTheOwnerOnly)
{
    Folder folder;
    struct Case {
        char const* name;
        std::string before; // empty: no file yet
        std::string bytes;
    };
    std::vector<Case> const cases = {
        { "new file", "", "first\n" },
        { "replaces longer", "a much longer old content\n", "short" },
        { "empty", "old", "" },
        { "binary", "x", "\0\xff\r\n\x1a"s },
    };
    for (auto const& c : cases) {
        // Each case writes its own file, so the final directory count equals the number of cases
        // only if no temporary file is left behind.
        auto const file = folder.path / (std::string("jar-") + c.name);
        // An empty `before` means no file is made, so the "new file" case tests creation.
        if (!c.before.empty())
            std::ofstream(file, std::ios::binary) << c.before;
        auto written = shell::replace_file_owner_only(file, c.bytes);
        ASSERT_FALSE(written.is_error()) << c.name << ": " << written.error().message;
        auto read = shell::read_file_no_follow(file);
        ASSERT_FALSE(read.is_error()) << c.name << ": " << read.error().message;
        EXPECT_EQ(read.value(), c.bytes) << c.name;
#ifndef _WIN32
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        // The mask 0777 drops the file-type bits; 0600 is read and write for the owner alone.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << c.name;
#endif
    }
    // No temporary is left beside the files.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), static_cast<std::ptrdiff_t>(cases.size()));

    // A missing parent folder must fail with the system's error, not be created.
    auto missing = shell::replace_file_owner_only(folder.path / "no-such-folder" / "file", "x");
    ASSERT_TRUE(missing.is_error());
    EXPECT_TRUE(ends_with_os_error(missing.error().message)) << missing.error().message;
}

// The limit is inclusive: ten bytes read with a limit of 10 but fail at 9, and an empty file reads
// with a limit of 0. Folders and missing names fail at any limit.
TEST(Files, ReadRefusesWhatIsNotAPlainFileWithinTheLimit)
{
    Folder folder;
    std::ofstream(folder.path / "ten", std::ios::binary) << "0123456789";
    std::ofstream(folder.path / "empty", std::ios::binary);
    fs::create_directory(folder.path / "dir");
    struct Case {
        char const* name;
        std::size_t limit;
        bool ok;
        std::string content;
    };
    std::vector<Case> const cases = {
        { "ten", 10, true, "0123456789" },
        { "ten", 9, false, "" },
        { "empty", 0, true, "" },
        { "dir", 100, false, "" },
        { "missing", 100, false, "" },
    };
    for (auto const& c : cases) {
        auto read = shell::read_file_no_follow(folder.path / c.name, c.limit);
        EXPECT_EQ(!read.is_error(), c.ok) << c.name << " limit " << c.limit;
        if (!read.is_error()) {
            EXPECT_EQ(read.value(), c.content);
        } else {
            EXPECT_FALSE(read.error().message.empty());
        }
    }
    // Without a limit argument the default applies; a missing file must still be NotFound.
    auto missing = shell::read_file_no_follow(folder.path / "missing");
    EXPECT_EQ(missing.error().kind, shell::ErrorKind::NotFound);
#ifndef _WIN32
    // A link in the last place is refused even when it points at a readable file.
    fs::create_symlink(folder.path / "ten", folder.path / "link");
    // A link as the last component is refused even though its target is a readable file.
    EXPECT_TRUE(shell::read_file_no_follow(folder.path / "link").is_error());
    fs::create_directory_symlink(folder.path, folder.path / "dir-link");
    // A link in an earlier folder component is followed, so only the final name is held to
    // no-follow.
    auto through = shell::read_file_no_follow(folder.path / "dir-link" / "ten");
    ASSERT_FALSE(through.is_error()) << through.error().message;
    EXPECT_EQ(through.value(), "0123456789");
#endif
}

// Opening a stream must succeed or fail exactly where the whole-file read does, with the same
// message, and must yield the same bytes.
TEST(Files, StreamsReadWhatTheWholeReadReadsAndAppendStaysPrivate)
{
    Folder folder;
    std::ofstream(folder.path / "ten", std::ios::binary) << "0123456789";
    fs::create_directory(folder.path / "dir");
    struct Case {
        char const* name;
        bool ok;
    };
    for (auto const& c : std::vector<Case> { { "ten", true }, { "dir", false }, { "missing", false } }) {
        auto stream = shell::open_for_reading_no_follow(folder.path / c.name);
        auto whole = shell::read_file_no_follow(folder.path / c.name);
        ASSERT_EQ(!stream.is_error(), c.ok) << c.name;
        ASSERT_EQ(!whole.is_error(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(stream.error().message, whole.error().message) << c.name;
            continue;
        }
        // The 32-byte buffer is larger than the 10-byte file, so one fread gets all of it.
        char buffer[32] = {};
        auto const got = std::fread(buffer, 1, sizeof buffer, stream.value().get());
        EXPECT_EQ(std::string(buffer, got), whole.value());
    }

    auto const log = folder.path / "app.log";
    // Each line is written through a new open. The final content proves that a second open appends
    // after the first line instead of truncating.
    for (auto line : { "first\n", "second\n" }) {
        auto stream = shell::open_for_append_owner_only(log);
        ASSERT_FALSE(stream.is_error()) << stream.error().message;
        std::fputs(line, stream.value().get());
    }
    EXPECT_EQ(shell::read_file_no_follow(log).value(), "first\nsecond\n");
#ifndef _WIN32
    // A log left readable by others is made private when it is opened again.
    fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // Opening an existing log again must remove the others' read bit and keep the owner's bits.
    ASSERT_FALSE(shell::open_for_append_owner_only(log).is_error());
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(log, folder.path / "link.log");
    // A link to the log is refused both for appending and for reading, even though its target is
    // an ordinary file.
    EXPECT_TRUE(shell::open_for_append_owner_only(folder.path / "link.log").is_error());
    EXPECT_TRUE(shell::open_for_reading_no_follow(folder.path / "link.log").is_error());
#endif
}

// The log's path is the user's to fill: whatever is there but a regular file is refused, at
// once, and the one file that is accepted is written with blocking writes.
TEST(Files, AppendRefusesWhatIsNoRegularFileWithoutWaiting)
{
    Folder folder;
    struct Case {
        char const* name;
        // Makes the thing at the path; false when this system cannot make it here.
        bool (*make)(fs::path const&);
    };
    // On Windows, NUL has no make function because the device name needs no file. On Linux each
    // make may fail; a character device, for instance, needs the right to call mknod.
    std::vector<Case> const cases = {
        { "folder", [](fs::path const& path) { return fs::create_directory(path); } },
#ifdef _WIN32
        // A device name opens the device in any folder.
        { "NUL", nullptr },
#else
        { "fifo", make_fifo },
        { "socket", make_unix_socket },
        { "device", [](fs::path const& path) {
            struct stat null_device {};
            return ::stat("/dev/null", &null_device) == 0 && ::mknod(path.c_str(), S_IFCHR | 0600, null_device.st_rdev) == 0;
        } },
#endif
    };
    for (auto const& c : cases) {
        auto const path = folder.path / c.name;
        // A kind that cannot be made here is reported and skipped, not counted as a failure.
        if (c.make && !c.make(path)) {
            std::printf("cannot make a %s here: %s\n", c.name, std::strerror(errno));
            continue;
        }
        // The open runs on another thread so a blocking open shows up as a timeout instead of
        // hanging the suite. Opening a FIFO for writing without a reader waits until one appears.
        auto opening = std::async(std::launch::async, [path] { return shell::open_for_append_owner_only(path); });
        bool const waited = opening.wait_for(60s) == std::future_status::timeout;
#ifndef _WIN32
        // A reader lets a stuck open of a FIFO go on, so the suite ends and says why.
        if (waited)
            ::close(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
#endif
        // get() waits for the thread. Without the reader opened above, a stuck FIFO open would
        // block here for good.
        auto opened = opening.get();
        EXPECT_FALSE(waited) << c.name << ": the open waited";
        EXPECT_TRUE(opened.is_error()) << c.name;
    }

    auto stream = shell::open_for_append_owner_only(folder.path / "app.log");
    ASSERT_FALSE(stream.is_error()) << stream.error().message;
#ifndef _WIN32
    // The one accepted file must be in blocking mode, so log writes wait instead of failing with
    // EAGAIN.
    EXPECT_EQ(::fcntl(::fileno(stream.value().get()), F_GETFL) & O_NONBLOCK, 0);
#endif
}

// The log's file: every append lands whole and in order, pieces far larger than what one
// system call takes among them, after what the file held; refusals are those of a plain append.
TEST(Files, AnAppendingFileWritesEachAppendWholeAndInOrder)
{
    Folder folder;
    auto const log = folder.path / "app.log";
    std::ofstream(log, std::ios::binary) << "kept\n";
    // 300 KiB plus 7 is well past what one write call may move. A partial write would show as a
    // shorter file.
    std::string const large(300 * 1024 + 7, 'x');
    // The empty append must succeed and add nothing.
    std::vector<std::string> const appends { "first\n", large + "\n", "", "last\n" };
    {
        auto file = shell::open_appending_file_owner_only(log);
        ASSERT_FALSE(file.is_error()) << file.error().message;
        for (auto const& bytes : appends) {
            auto appended = file.value()->append(bytes);
            EXPECT_FALSE(appended.is_error()) << appended.error().message;
        }
        // Written when the append returns, not when the file closes.
        EXPECT_EQ(shell::read_file_no_follow(log).value(), "kept\nfirst\n" + large + "\nlast\n");
    }
#ifndef _WIN32
    // The file was first made by ofstream with default permissions, so owner-only bits here mean
    // the open itself narrowed them.
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif

    fs::create_directory(folder.path / "dir");
    // A folder and a missing parent must be refused by the appending file just as by the plain
    // append stream, with identical messages.
    for (auto const& refused : { folder.path / "dir", folder.path / "missing" / "app.log" }) {
        auto file = shell::open_appending_file_owner_only(refused);
        auto stream = shell::open_for_append_owner_only(refused);
        ASSERT_TRUE(file.is_error()) << refused;
        ASSERT_TRUE(stream.is_error()) << refused;
        EXPECT_EQ(file.error().message, stream.error().message);
    }
}

#ifndef _WIN32
namespace {

// Waits for the read end to report the end of the stream; false if it did not within a
// generous bound, that is, some process still holds the write end.
bool reaches_end_of_stream(int read_end)
{
    // The bound is 30 seconds. When every write end is closed, poll reports the descriptor ready
    // and read returns 0. A read of one byte means data arrived instead, which also counts as no
    // end.
    pollfd watched { read_end, POLLIN, 0 };
    if (::poll(&watched, 1, 30'000) != 1)
        return false;
    char byte;
    return ::read(read_end, &byte, 1) == 0;
}

// The state letter of a process or thread, '?' when it is gone.
char process_state(pid_t process)
{
    // The command name in /proc/<pid>/stat is in parentheses and may itself hold ')' or spaces.
    // The state letter is therefore taken two characters after the last ')'. For "12 (a) b) S 1",
    // that is 'S'. A missing file gives empty text and '?'.
    std::ifstream in("/proc/" + std::to_string(process) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto const name_end = text.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

// Polls until `done` holds, for a generous while; false if it never did.
template<typename Condition>
bool eventually(Condition done)
{
    // 3000 tries 10 ms apart give about 30 seconds.
    for (int i = 0; i < 3000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}

// The helper that writes the log holds nothing of the program's: a pipe (or the window's
// connection) the program had open closes when the program lets go of it, and the program's
// process group ends with the program. An abandoned helper writes nothing more.
TEST(Files, TheAppendingHelperHoldsNothingOfTheProgramsAndAbandonedWritesNoMore)
{
    Folder folder;
    auto const log = folder.path / "app.log";
    int ends[2];
    // Inheritable on purpose: the helper is forked, and a fork takes every descriptor.
    ASSERT_EQ(::pipe(ends), 0);
    auto file = shell::open_appending_file_owner_only(log);
    ASSERT_FALSE(file.is_error()) << file.error().message;
    ::close(ends[1]);
    // The test's own write end is closed just above, so the end of the stream can only be seen if
    // the helper has no copy.
    EXPECT_TRUE(reaches_end_of_stream(ends[0]));
    ::close(ends[0]);
    // A thread's children file lists the processes that thread forked. The first entry is taken as
    // the helper started by the open above.
    std::ifstream children("/proc/self/task/" + std::to_string(::gettid()) + "/children");
    pid_t helper = 0;
    ASSERT_TRUE(children >> helper);
    // The helper must move into a process group other than the test's, so ending the program's
    // group does not reach it. It is polled because the move may happen after the open returns.
    EXPECT_TRUE(eventually([&] { return ::getpgid(helper) != ::getpgrp(); }));

    ASSERT_FALSE(file.value()->append("before\n").is_error());
    file.value()->abandon();
    // After abandon, appends fail. Resetting destroys the object, and the file must hold only what
    // was written before.
    EXPECT_TRUE(file.value()->append("after\n").is_error());
    file.value().reset();
    EXPECT_EQ(shell::read_file_no_follow(log).value(), "before\n");
}

namespace {

// A small ext4 file system on a loop device that the test can freeze as a disk that stops
// answering. Needs the administrator's rights and the file system tools; `why` says what was
// missing. Undone in reverse, the thaw first.
struct FreezableDisk {
    FreezableDisk()
    {
        // The image is made before the privilege check, so every early return still leaves a
        // folder for the destructor to clean up.
        auto const image = folder.path / "disk.img";
        std::ofstream(image).close();
        fs::resize_file(image, 64 * 1024 * 1024);
        if (::geteuid() != 0) {
            why = "not the administrator";
            return;
        }
        auto made = shell::run_to_completion("/usr/sbin/mkfs.ext4", { "-q", "-F", image.string() });
        if (made.is_error() || made.value().exit_code != 0) {
            why = "mkfs.ext4 failed: " + (made.is_error() ? made.error().message : made.value().standard_error);
            return;
        }
        // --show prints the chosen loop device followed by a newline; only the first line is kept
        // as the device name.
        auto attached = shell::run_to_completion("/usr/sbin/losetup", { "--find", "--show", image.string() });
        if (attached.is_error() || attached.value().exit_code != 0) {
            why = "no loop device: " + (attached.is_error() ? attached.error().message : attached.value().standard_error);
            return;
        }
        device = attached.value().standard_output.substr(0, attached.value().standard_output.find('\n'));
        fs::create_directory(mounted);
        if (::mount(device.c_str(), mounted.c_str(), "ext4", 0, nullptr) != 0) {
            why = std::string("cannot mount: ") + std::strerror(errno);
            return;
        }
        // is_mounted is set only after every step succeeded, and callers test it to decide whether
        // to skip.
        is_mounted = true;
    }
    ~FreezableDisk()
    {
        // The thaw comes first because unmounting or detaching a frozen file system would wait on
        // it. MNT_DETACH lets the unmount finish even while something still uses the mount.
        thaw();
        if (is_mounted)
            ::umount2(mounted.c_str(), MNT_DETACH);
        if (!device.empty())
            (void)shell::run_to_completion("/usr/sbin/losetup", { "--detach", device });
    }
    bool freeze()
    {
        // FIFREEZE is issued on a descriptor of the mount's root. O_CLOEXEC keeps it out of
        // processes started meanwhile.
        int folder_fd = ::open(mounted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // `frozen` records only a freeze that succeeded, so thaw does nothing otherwise.
        frozen = folder_fd >= 0 && ::ioctl(folder_fd, FIFREEZE, 0) == 0;
        if (folder_fd >= 0)
            ::close(folder_fd);
        return frozen;
    }
    void thaw()
    {
        if (!frozen)
            return;
        int folder_fd = ::open(mounted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // `frozen` is cleared only when FITHAW succeeds, so a failed thaw can be retried by a
        // later call.
        if (folder_fd >= 0 && ::ioctl(folder_fd, FITHAW, 0) == 0)
            frozen = false;
        if (folder_fd >= 0)
            ::close(folder_fd);
    }

    // Members are built in declaration order and destroyed in reverse after the destructor's body.
    // The folder therefore exists before `mounted` is computed from it, and it is removed only
    // after the unmount.
    Folder folder;
    fs::path mounted { folder.path / "mnt" };
    std::string device;
    std::string why;
    bool is_mounted { false };
    bool frozen { false };
};


}

// The fault this file's helper exists for: a write to a frozen file system waits
// uninterruptibly, and a process with a thread caught in one cannot end until the disk answers.
// With the helper caught instead, the program still ends.
TEST(Files, AProgramWhoseLogWriteHangsOnAFrozenDiskStillEnds)
{
    // The test is skipped, not failed, where the disk cannot be made.
    FreezableDisk disk;
    if (!disk.is_mounted)
        GTEST_SKIP() << "no file system to freeze: " << disk.why;
    auto const log = disk.mounted / "app.log";
    // `ready` carries the child's first-append outcome to the parent, and `go` carries the
    // parent's two go-ahead bytes to the child.
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t const program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        auto file = shell::open_appending_file_owner_only(log);
        // 'e' reports a failed open or first append. The parent accepts only 'r', so the freeze
        // never starts without "before" on disk.
        char byte = file.is_error() || file.value()->append("before\n").is_error() ? 'e' : 'r';
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(go[0], &byte, 1);
        // The write is on a detached thread so the child's main thread can still reach _exit while
        // this write waits on the frozen disk.
        std::thread([&file] { (void)file.value()->append("while frozen\n"); }).detach();
        (void)!::read(go[0], &byte, 1);
        ::_exit(0);
    }
    // Whatever fails, the disk thaws before the program is waited for.
    struct Reap {
        // The destructor thaws before killing and waiting, because a process stuck in an
        // uninterruptible write cannot be reaped until the disk answers. Any failed assertion
        // would otherwise hang in waitpid.
        FreezableDisk& disk;
        pid_t program;
        bool reaped { false };
        ~Reap()
        {
            disk.thaw();
            if (!reaped) {
                ::kill(program, SIGKILL);
                ::waitpid(program, nullptr, 0);
            }
        }
    } reap { disk, program };
    ::close(ready[1]);
    ::close(go[0]);
    char byte = 0;
    // The parent closes its own write end first, so if the child dies without writing, read
    // returns 0 and the assertion fails instead of blocking.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'r');
    ASSERT_TRUE(disk.freeze()) << std::strerror(errno);
    ASSERT_EQ(::write(go[1], "g", 1), 1);

    // Something of the program's, a thread of its own or a child, waits on the frozen disk.
    pid_t helper = 0;
    // This searches every thread of the program for the uninterruptible state 'D', and every child
    // of each thread. `helper` keeps the last child listed, for the check after the thaw.
    ASSERT_TRUE(eventually([&] {
        std::error_code error;
        // The task folder names are thread ids, hence stoi on each file name.
        for (auto const& task : fs::directory_iterator("/proc/" + std::to_string(program) + "/task", error)) {
            if (process_state(std::stoi(task.path().filename().string())) == 'D')
                return true;
            std::ifstream children(task.path() / "children");
            for (pid_t child = 0; children >> child;) {
                helper = child;
                if (process_state(child) == 'D')
                    return true;
            }
        }
        return false;
    })) << "nothing waited on the disk";

    // The second byte lets the child call _exit while its write may still be stuck.
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = -1;
    // The program is polled with WNOHANG rather than waited for, so a program that cannot end
    // fails the check after about 30 seconds instead of hanging.
    EXPECT_TRUE(eventually([&] { return ::waitpid(program, &status, WNOHANG) == program; })) << "the program did not end";
    // Only a normal exit counts as reaped; otherwise the Reap destructor kills and waits.
    reap.reaped = WIFEXITED(status);
    EXPECT_TRUE(reap.reaped);
    ::close(ready[0]);
    ::close(go[1]);

    // Once the disk answers, the write it held lands, and the helper ends too.
    disk.thaw();
    // After the thaw, the helper finishes its write and goes away, either fully gone ('?') or a
    // zombie ('Z') awaiting its reaper.
    EXPECT_TRUE(eventually([&] { auto state = process_state(helper); return state == '?' || state == 'Z'; }));
    EXPECT_EQ(shell::read_file_no_follow(log).value(), "before\nwhile frozen\n");
}
#endif

// create_folder makes only the last level. An existing folder and a missing parent both fail with
// the system's error, and the missing parent must be NotFound.
TEST(Files, CreateFolderMakesOneLevel)
{
    Folder folder;
    struct Case {
        char const* name;
        fs::path path;
        bool ok;
        shell::ErrorKind kind;
    };
    std::vector<Case> const cases = {
        { "new", folder.path / "logs", true, shell::ErrorKind::Generic },
        { "again", folder.path / "logs", false, shell::ErrorKind::Generic },
        { "missing parent", folder.path / "a" / "b", false, shell::ErrorKind::NotFound },
    };
    for (auto const& c : cases) {
        auto made = shell::create_folder(c.path, 0700);
        EXPECT_EQ(!made.is_error(), c.ok) << c.name;
        if (made.is_error()) {
            EXPECT_TRUE(ends_with_os_error(made.error().message)) << c.name << ": " << made.error().message;
            if (c.kind != shell::ErrorKind::Generic) {
                EXPECT_EQ(made.error().kind, c.kind) << c.name;
            }
        }
    }
    EXPECT_TRUE(fs::is_directory(folder.path / "logs"));
#ifndef _WIN32
    // owner_all is 0700, the mode passed in; no group or other bits may be added.
    EXPECT_EQ(fs::status(folder.path / "logs").permissions() & fs::perms::all, fs::perms::owner_all);
#endif
}

// Missing levels are made owner-only, an existing folder succeeds and keeps its mode, and a file
// in the path fails.
TEST(Files, PrivateFoldersAreMadeWithTheirMissingParents)
{
    Folder folder;
    fs::create_directories(folder.path / "kept");
#ifndef _WIN32
    fs::permissions(folder.path / "kept", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
#endif
    auto const target = folder.path / "kept" / "data" / "logs";
    ASSERT_FALSE(shell::create_private_folders(target).is_error());
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_FALSE(shell::create_private_folders(target).is_error()) << "an existing folder is no failure";
#ifndef _WIN32
    for (auto const& made : { folder.path / "kept" / "data", target })
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
    // A folder that was there keeps its own mode.
    EXPECT_NE(fs::status(folder.path / "kept").permissions() & fs::perms::others_read, fs::perms::none);
#endif
    std::ofstream(folder.path / "file") << "x";
    EXPECT_TRUE(shell::create_private_folders(folder.path / "file" / "logs").is_error());
}

namespace {

// Each frame keeps 1 KiB live, so the stack really grows by `depth` KiB.
int recurse(int depth)
{
    // volatile keeps the compiler from dropping the array or shrinking the frame. Adding frame[0]
    // after the call rules out a tail call, so every level's frame stays on the stack.
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth == 0)
        return frame[0];
    return recurse(depth - 1) + frame[0];
}

std::string current_thread_name()
{
#ifdef _WIN32
    PWSTR wide = nullptr;
    std::string name;
    using Describe = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // GetThreadDescription is looked up at run time, so a system without it yields an empty name
    // instead of failing to load.
    auto describe = reinterpret_cast<Describe>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (describe && SUCCEEDED(describe(GetCurrentThread(), &wide)) && wide) {
        // Each UTF-16 unit is narrowed to one char, which is enough for the ASCII name compared
        // here.
        for (PWSTR c = wide; *c; ++c)
            name.push_back(static_cast<char>(*c));
        LocalFree(wide);
    }
    return name;
#else
    char name[64] = {};
    // Linux thread names hold at most 15 characters before the terminator; "context-builder" is
    // exactly 15.
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
#endif
}

}

TEST(Threads, RoutineRunsNamedOnItsReservedStack)
{
    std::string seen;
    int sum = -1;
    // 6 MiB of frames: more than a default thread's stack, well within 8 MiB.
    auto end = shell::run_on_thread_and_join("context-builder", 8 * 1024 * 1024, [&] {
        seen = current_thread_name();
        sum = recurse(6 * 1024);
    });
    ASSERT_FALSE(end.is_error()) << end.error().message;
    EXPECT_EQ(end.value(), shell::ThreadEnd::Returned);
    int expected = 0;
    // The same char cast as in recurse is applied here, so the sum matches whether char is signed
    // or not.
    for (int depth = 0; depth <= 6 * 1024; ++depth)
        expected += static_cast<char>(depth);
    EXPECT_EQ(sum, expected);
    EXPECT_EQ(seen, "context-builder");
}

// A fatal call and thrown exceptions of any type must be reported as Failed rather than ending the
// process. An error result would mean the thread itself could not run.
TEST(Threads, AFatalEndIsReportedAsFailed)
{
    struct Case {
        char const* name;
        void (*routine)();
        shell::ThreadEnd end;
    };
    // The lambdas capture nothing, so they convert to the plain function pointers the Case table
    // holds.
    std::vector<Case> const cases = {
        { "returns", [] {}, shell::ThreadEnd::Returned },
        { "fatal", [] { shell::fatal("broken"); }, shell::ThreadEnd::Failed },
        { "exception", [] { throw std::runtime_error("thrown"); }, shell::ThreadEnd::Failed },
        { "anything", [] { throw 5; }, shell::ThreadEnd::Failed },
    };
    for (auto const& c : cases) {
        auto end = shell::run_on_thread_and_join(c.name, 1024 * 1024, c.routine);
        ASSERT_FALSE(end.is_error()) << c.name;
        EXPECT_EQ(end.value(), c.end) << c.name;
    }
}

TEST(Random, FillsEveryByteAndNeverRepeats)
{
    std::set<std::string> seen;
    for (int round = 0; round < 16; ++round)
        seen.insert(random_hex(32));
    // Sixteen fills of 32 bytes must all differ.
    EXPECT_EQ(seen.size(), 16u);
    // With 16 fills of 32 bytes, every byte position has been non-zero at least once.
    std::vector<bool> nonzero(64, false);
    // The stride of two walks one byte's two hex digits at a time. The chance that a position is
    // zero in all 16 fills is 256 to the power of -16.
    for (auto const& hex : seen)
        for (std::size_t index = 0; index < 64; index += 2)
            nonzero[index] = nonzero[index] || hex.substr(index, 2) != "00";
    for (std::size_t index = 0; index < 64; index += 2)
        EXPECT_TRUE(nonzero[index]) << "byte " << index / 2;
    std::vector<std::uint8_t> none;
    // An empty buffer is no error.
    EXPECT_FALSE(shell::fill_with_system_random(none).is_error());
}

TEST(StandardStreams, AClosedStreamIsNotUsableAndPrintingToItIsHarmless)
{
    ASSERT_TRUE(shell::standard_stream_usable(shell::StandardStream::Error));
#ifdef _WIN32
    // Setting the handle to null makes standard output unusable for this process until the saved
    // handle is restored.
    HANDLE const saved = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
    bool const usable = shell::standard_stream_usable(shell::StandardStream::Output);
    shell::print_line("into nothing");
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
#else
    // Buffered output is flushed first, so it is not lost or written later to whatever reuses
    // descriptor 1.
    std::fflush(stdout);
    int const saved = ::dup(STDOUT_FILENO);
    ::close(STDOUT_FILENO);
    // With descriptor 1 closed, output must report unusable, and printing must still return
    // normally.
    bool const usable = shell::standard_stream_usable(shell::StandardStream::Output);
    shell::print_line("into nothing");
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
#endif
    EXPECT_FALSE(usable);
    // After restoring, output must be usable again, which shows the check looks at the current
    // descriptor or handle each time.
    EXPECT_TRUE(shell::standard_stream_usable(shell::StandardStream::Output));
}

#ifndef _WIN32
TEST(StandardStreams, AWriteToAPipeWithoutReaderFailsInsteadOfEndingTheProcess)
{
    // The test runs in a child so changing its SIGPIPE handling cannot affect the test process.
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Resetting to the default, whose action ends the process, makes the outcome depend only
        // on ignore_broken_pipe_signal and not on an inherited setting.
        std::signal(SIGPIPE, SIG_DFL);
        shell::ignore_broken_pipe_signal();
        int ends[2];
        if (::pipe(ends) != 0)
            ::_exit(2);
        ::close(ends[0]);
        // With the read end closed and the signal ignored, write must fail with EPIPE.
        bool const refused = ::write(ends[1], "x", 1) < 0 && errno == EPIPE;
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal fails here with its number; 2 means no pipe could be made, and 1
    // means the write was not refused.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif
