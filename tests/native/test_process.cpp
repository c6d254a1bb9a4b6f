/*
 * Tests shell::run_to_completion and shell::print_line by starting a helper executable built
 * beside the test binary. Each test steers that helper through environment variables set in a
 * ScopedEnvironment. run_double starts it and marks the test failed on a start error. It then
 * returns an empty ProcessOutput, so the checks that follow still run. The cases check what
 * reaches the child, what comes back from it, and how start failures and a broken standard output
 * are reported.
 */
#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"

#include <shell/process.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::literals;
namespace fs = std::filesystem;

namespace {

// The Moonlight double, built beside every test binary; it echoes, exits and writes as told.
fs::path double_path()
{
    // /proc/self/exe links to the running executable, so the helper is found beside the test
    // binary whatever the working directory is.
    return fs::read_symlink("/proc/self/exe").parent_path() / "resources/squashfs-win64/moonlight.exe";
}

shell::ProcessOutput run_double(std::vector<std::string> const& arguments)
{
    auto output = shell::run_to_completion(double_path(), arguments);
    EXPECT_FALSE(output.is_error()) << output.error().message;
    // On error the failure is already recorded above, and a default ProcessOutput lets callers
    // keep reading its fields.
    return output.is_error() ? shell::ProcessOutput {} : output.release_value();
}

}

TEST(RunToCompletion, PassesEachElementAsOneArgument)
{
    ScopedEnvironment environment;
    // With MOONLIGHT_DOUBLE_ECHO set, the helper's stdout is expected to be its arguments as a
    // JSON array, which the loop compares with what was passed.
    environment.set("MOONLIGHT_DOUBLE_ECHO", "1");
    // Quotes, shell metacharacters, empty strings and non-ASCII text must each arrive as exactly
    // one argument; any splitting or shell expansion would change the echoed array.
    std::vector<std::vector<std::string>> const cases = {
        {},
        { "stream", "203.0.113.7", "Desktop" },
        { "a b", "", "\"q\"", "$HOME", "; echo x", "%s|", "*", "`id`" },
        { "tab\there", "line\nbreak", "back\\slash\\", "héllo 🚀", " lead", "trail " },
        { "", "", "" },
    };
    for (auto const& arguments : cases) {
        // The case is printed as JSON so tabs, newlines and empty strings stay visible in a
        // failure.
        SCOPED_TRACE(nlohmann::json(arguments).dump());
        auto output = run_double(arguments);
        EXPECT_EQ(output.exit_code, 0);
        // With allow_exceptions false, malformed output parses to a discarded value that compares
        // unequal instead of throwing.
        EXPECT_EQ(nlohmann::json::parse(output.standard_output, nullptr, false), nlohmann::json(arguments));
    }
}

TEST(RunToCompletion, ReportsTheExitCode)
{
    struct Case {
        char const* variable;
        char const* value;
        int exit_code;
    };
    // A child killed by a signal is reported as 128 plus the signal number, so SIGKILL (9) gives
    // 137 and SIGTERM (15) gives 143.
    for (auto const& c : { Case { "MOONLIGHT_DOUBLE_EXIT", "0", 0 }, Case { "MOONLIGHT_DOUBLE_EXIT", "1", 1 },
             Case { "MOONLIGHT_DOUBLE_EXIT", "42", 42 }, Case { "MOONLIGHT_DOUBLE_EXIT", "255", 255 },
             Case { "MOONLIGHT_DOUBLE_SIGNAL", "9", 128 + SIGKILL }, Case { "MOONLIGHT_DOUBLE_SIGNAL", "15", 128 + SIGTERM } }) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        // Constructed inside the loop, so each case's setting belongs to that iteration only.
        ScopedEnvironment environment;
        environment.set(c.variable, c.value);
        EXPECT_EQ(run_double({}).exit_code, c.exit_code);
    }
}

TEST(RunToCompletion, KeepsOutputBytesAsTheyAre)
{
    ScopedEnvironment environment;
    // The expected values hold a NUL and ill-formed UTF-8, so both streams must be kept as raw
    // bytes; the s suffix keeps the embedded NUL in the std::string.
    environment.set("MOONLIGHT_DOUBLE_STDOUT", "ff00fe0a61").set("MOONLIGHT_DOUBLE_STDERR", "c328e282");
    auto output = run_double({});
    EXPECT_EQ(output.standard_output, "\xff\0\xfe\na"s);
    EXPECT_EQ(output.standard_error, "\xc3\x28\xe2\x82"s);
}

// A reader that waits on one pipe while the child fills the other would hang here.
TEST(RunToCompletion, DrainsMegabytesFromBothPipesAtOnce)
{
    // Far larger than a pipe's buffer, and the extra 123 keeps the size off any power-of-two
    // boundary.
    constexpr std::size_t size = 8 * 1024 * 1024 + 123;
    ScopedEnvironment environment;
    environment.set("MOONLIGHT_DOUBLE_BIG", std::to_string(size));
    auto output = run_double({});
    ASSERT_EQ(output.standard_output.size(), size);
    ASSERT_EQ(output.standard_error.size(), size);
    // 16383 and 16384 sit on either side of a 16 KiB boundary; a lost or reordered chunk would
    // shift the pattern, e.g. index 16384 must hold 'a' + 16384 % 26, which is 'e'.
    for (std::size_t index : { std::size_t { 0 }, std::size_t { 16383 }, std::size_t { 16384 }, size / 2, size - 1 }) {
        SCOPED_TRACE(index);
        EXPECT_EQ(output.standard_output[index], static_cast<char>('a' + index % 26));
        EXPECT_EQ(output.standard_error[index], static_cast<char>('A' + index % 26));
    }
}

// The rest of each stream is still read to its end, or the child would block on a full pipe
// and never exit; only its size is kept.
TEST(RunToCompletion, KeepsTheFirstBytesOfEachStreamAndCountsTheRest)
{
    struct Case {
        std::size_t stdout_bytes;
        std::size_t stderr_bytes;
        std::size_t kept;
        char const* exit_code;
    };
    // Example: in the first case stdout keeps 1,000,000 of 40,000,000 and drops 39,000,000, while
    // stderr drops 2,000,001; a limit of 0 keeps nothing and counts everything.
    for (auto const& c : { Case { 40'000'000, 3'000'001, 1'000'000, "0" }, Case { 2'000'000, 9'000'000, 2'000'000, "7" },
             Case { 5'000'000, 0, 0, "0" }, Case { 100, 64 * 1024 + 1, 64 * 1024, "1" } }) {
        SCOPED_TRACE(std::to_string(c.stdout_bytes) + " and " + std::to_string(c.stderr_bytes) + " bytes, " + std::to_string(c.kept) + " kept");
        ScopedEnvironment environment;
        environment.set("MOONLIGHT_DOUBLE_FLOOD_STDOUT", std::to_string(c.stdout_bytes))
            .set("MOONLIGHT_DOUBLE_FLOOD_STDERR", std::to_string(c.stderr_bytes))
            .set("MOONLIGHT_DOUBLE_FLOOD_HEX", "30313233343536")
            .set("MOONLIGHT_DOUBLE_EXIT", c.exit_code);
        // The third argument is the number of bytes kept per stream.
        auto output = shell::run_to_completion(double_path(), {}, c.kept);
        ASSERT_FALSE(output.is_error()) << output.error().message;
        EXPECT_EQ(output.value().exit_code, std::stoi(c.exit_code));
        // Each tuple holds a pointer to the kept text, its dropped count and the bytes written, so
        // both streams go through the same checks.
        for (auto [kept, dropped, written] : { std::tuple { &output.value().standard_output, output.value().standard_output_dropped, c.stdout_bytes },
                 std::tuple { &output.value().standard_error, output.value().standard_error_dropped, c.stderr_bytes } }) {
            std::size_t const expected = std::min(written, c.kept);
            ASSERT_EQ(kept->size(), expected);
            EXPECT_EQ(dropped, written - expected);
            std::size_t mismatched = 0;
            // Mismatches are counted instead of asserted per byte, so a failure yields one line
            // rather than up to two million.
            for (std::size_t index = 0; index < kept->size(); ++index)
                mismatched += (*kept)[index] != static_cast<char>('0' + index % 7);
            EXPECT_EQ(mismatched, 0u);
        }
    }
}

TEST(RunToCompletion, GivesTheChildNullInputAndNoInheritedDescriptors)
{
    // Opened without close-on-exec, as a careless library elsewhere in the program might.
    int stray = ::open("/dev/zero", O_RDONLY);
    // Descriptors 0 to 2 are taken, so a new one is at least 3; this also fails if open returned
    // -1.
    ASSERT_GE(stray, 3);
    ScopedEnvironment environment;
    environment.set("MOONLIGHT_DOUBLE_FDS", "1");
    auto output = run_double({});
    ::close(stray);
    auto report = nlohmann::json::parse(output.standard_output, nullptr, false);
    // Only the three standard descriptors may be open in the child, even though stray was opened
    // without FD_CLOEXEC.
    EXPECT_EQ(report["fds"], nlohmann::json({ 0, 1, 2 })) << output.standard_output;
    EXPECT_EQ(report["stdin"], "/dev/null");
}

TEST(RunToCompletion, ReportsAStartFailureWithTheSystemsText)
{
    TempDir temp;
    auto const& dir = temp.path;
    auto not_executable = dir / "not-executable";
    // A script with a shebang but mode 0644 fails with EACCES; no_format is executable but has
    // neither a shebang nor a binary header, so it fails with ENOEXEC rather than being run by a
    // shell.
    std::ofstream(not_executable) << "#!/bin/sh\necho ran\n";
    ::chmod(not_executable.c_str(), 0644);
    auto no_format = dir / "no-format";
    std::ofstream(no_format) << "plain text, neither a script nor a binary\n";
    ::chmod(no_format.c_str(), 0755);

    struct Case {
        fs::path program;
        std::string text;
    };
    for (auto const& c : { Case { dir / "missing/moonlight.exe", "No such file or directory (os error 2)" },
             Case { not_executable, "Permission denied (os error 13)" },
             Case { no_format, "Exec format error (os error 8)" }, Case { dir, "Permission denied (os error 13)" } }) {
        SCOPED_TRACE(c.program);
        auto output = shell::run_to_completion(c.program, { "stream" });
        // The streamed exit code is evaluated only when the assertion fails, that is, when output
        // holds a value.
        ASSERT_TRUE(output.is_error()) << "exit code " << output.value().exit_code;
        EXPECT_EQ(output.error().message, c.text);
    }
}

// A C argument vector would cut the element at the NUL and start the child with less than asked.
TEST(RunToCompletion, RefusesAnArgumentHoldingANul)
{
    TempDir temp;
    auto const& dir = temp.path;
    ScopedEnvironment environment;
    environment.set("MOONLIGHT_DOUBLE_LOG", (dir / "argv.log").string());
    // The s suffix keeps everything after the NUL inside the argument; a plain literal would end
    // at "host".
    auto output = shell::run_to_completion(double_path(), { "stream", "host\0; rm -rf ~"s });
    EXPECT_TRUE(output.is_error());
    // No log file means the child never ran, so the refusal happens before any launch.
    EXPECT_FALSE(fs::exists(dir / "argv.log"));
}

// The default SIGPIPE disposition would end this test binary if print_line let it through.
TEST(PrintLine, SurvivesAMissingOrClosedStandardOutput)
{
    // Saved so the real stdout can be restored after it is replaced and then closed.
    int const saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    // std::signal returns the previous handler, so this both installs the default disposition and
    // checks that it was already in place.
    ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL);

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    // The pipe's read end is already closed, so this write fails with EPIPE and raises SIGPIPE
    // unless print_line prevents it.
    shell::print_line("🚀 Running Moonlight success");

    ::close(STDOUT_FILENO);
    // Descriptor 1 is now closed, so the write fails with EBADF instead.
    shell::print_line("🚫 Running Moonlight error");

    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);

    sigset_t pending;
    // A SIGPIPE that print_line blocked but did not consume would still be pending here.
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    // Whatever mask print_line used must be undone, leaving SIGPIPE unblocked.
    EXPECT_FALSE(sigismember(&mask, SIGPIPE));
}
