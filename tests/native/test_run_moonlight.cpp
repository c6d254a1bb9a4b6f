/*
 * Tests velmora::run_moonlight_at, shell::bytes_to_text_lossy and the build's fallback path.
 * run_moonlight_at takes a JSON "args" list, starts the program and answers with its output. Each
 * call goes through start_command and wait_for_reply, with a MoonlightLocation giving a resource
 * folder and a fallback path. The RunMoonlight fixture points MOONLIGHT_DOUBLE_LOG at a file in
 * its temporary folder, where each launch of the helper adds a JSON line holding its argv.
 * recorded_launches reads these lines back to show what was started and how often. Progress lines
 * are captured from stdout and compared as exact text.
 */
#include "../doubles/hex.hpp"
#include "support/command_reply.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"
#include "commands/run_moonlight.hpp"
#include "build_settings.hpp"

#include <shell/platform.hpp>
#include <shell/text.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#include "win32/text.hpp"

#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

using namespace std::literals;
namespace fs = std::filesystem;
using shell::Json;

namespace {

fs::path test_binary_dir()
{
    // The folder holding the running test binary, where the helper's resources folder is built.
    return shell::program_folder().value();
}

// What the system says when the program to start is not there, nor its folder.
std::string missing_program_text()
{
#ifdef _WIN32
    return shell::win32::error_from_system(ERROR_PATH_NOT_FOUND).message;
#else
    // The same text that run_to_completion reports for ENOEXEC-free missing programs in the
    // process tests.
    return "No such file or directory (os error 2)";
#endif
}

fs::path double_path()
{
    return test_binary_dir() / "resources/squashfs-win64/moonlight.exe";
}

// The most memory this process has held at once so far.
std::uint64_t peak_resident_bytes()
{
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters {};
    K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters.PeakWorkingSetSize;
#else
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in kilobytes, hence the factor of 1024.
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
#endif
}

std::string shown(std::string const& bytes)
{
    // With ensure_ascii off and the replace handler, ill-formed UTF-8 in a failure message is
    // shown as U+FFFD instead of making dump throw.
    return Json(bytes).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Where two long texts part, without printing them whole.
std::string first_difference(std::string const& got, std::string const& expected)
{
    // at stops at the first differing byte or at the shorter length; substr from the end yields an
    // empty string rather than throwing.
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at])
        ++at;
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(expected.size()) + ", first difference at " + std::to_string(at)
        + ": " + shown(got.substr(at, 40)) + " against " + shown(expected.substr(at, 40));
}

std::future<Reply> start(Json args, velmora::MoonlightLocation const& location)
{
    // Wraps run_moonlight_at as the handler for a run_moonlight call with the given arguments.
    return start_command("run_moonlight", std::move(args), [&](shell::CommandCall call) { velmora::run_moonlight_at(std::move(call), location); });
}

Reply run(Json args, velmora::MoonlightLocation const& location)
{
    return wait_for_reply(start(std::move(args), location));
}

class RunMoonlight : public testing::Test {
protected:
    // Every fixture test logs launches into its own temporary folder, so counts start from zero.
    void SetUp() override { m_environment.set("MOONLIGHT_DOUBLE_LOG", shell::path_to_text_lossy(log_path())); }

    fs::path log_path() const { return m_dir.path / "argv.log"; }

    // The argument lists the double was started with, oldest first, program name left off.
    std::vector<std::vector<std::string>> recorded_launches() const
    {
        std::vector<std::vector<std::string>> launches;
        std::ifstream log(log_path());
        for (std::string line; std::getline(log, line);) {
            auto argv = Json::parse(line)["argv"].get<std::vector<std::string>>();
            // argv[0] is the program name and is dropped, leaving just the arguments passed.
            launches.emplace_back(argv.begin() + 1, argv.end());
        }
        return launches;
    }

    // The fallback does not exist, so any launch here must come from the resource folder beside
    // the binary.
    velmora::MoonlightLocation beside_the_binary() const { return { test_binary_dir(), "/nonexistent/fallback.exe" }; }
    // The temporary folder has no resources folder, so the command turns to the fallback path,
    // which is missing too.
    velmora::MoonlightLocation nowhere() const { return { m_dir.path, shell::path_to_text_lossy(m_dir.path / "missing" / "moonlight.exe") }; }

    TempDir m_dir;
    ScopedEnvironment m_environment;
};

}

TEST_F(RunMoonlight, HandsEveryElementOverUnchangedAndInOrder)
{
    std::vector<std::vector<std::string>> const cases = {
        {},
        { "stream", "203.0.113.7", "Desktop", "--resolution", "1920x1080" },
        { "pair", "203.0.113.7", "--pin", "0427" },
        { "a b", "say \"hi\"", "", "\t", "C:\\dir\\", "$HOME; rm -rf ~" },
        // Backslashes before a quote, and at the end before the closing quote Windows adds.
        { "a\\\"b", "\\\\\"", "\\\\server\\share", "x\\\\", "\"", "\\" },
        { "Zoë Ångström", "日本語 😀", "%PATH%", "^&|<>" },
    };
    for (auto const& args : cases) {
        SCOPED_TRACE(Json(args).dump());
        // The newest log entry must equal this case's list exactly, element for element.
        auto reply = run({ { "args", args } }, beside_the_binary());
        EXPECT_TRUE(reply.ok) << reply.value;
        auto launches = recorded_launches();
        ASSERT_FALSE(launches.empty());
        EXPECT_EQ(launches.back(), args);
    }
    // Exactly one launch per case: no retries and no extra starts.
    EXPECT_EQ(recorded_launches().size(), cases.size());
}

TEST_F(RunMoonlight, ShowsThePathItRuns)
{
    // The relative part is appended as written, after this system's separator.
    auto const joined = shell::path_to_text_lossy(test_binary_dir() / "resources") + std::string(1, char(fs::path::preferred_separator))
        + "squashfs-win64/moonlight.exe";
    struct Case {
        velmora::MoonlightLocation location;
        std::string shown;
    };
    // In the second case the temporary folder has no resources, so the fallback, here the helper's
    // full path, is printed and run.
    for (auto const& c : { Case { beside_the_binary(), joined },
             Case { { m_dir.path, shell::path_to_text_lossy(double_path()) }, shell::path_to_text_lossy(double_path()) } }) {
        SCOPED_TRACE(c.shown);
        testing::internal::CaptureStdout();
        auto reply = run({ { "args", Json::array() } }, c.location);
        auto const printed = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(reply.ok) << reply.value;
        // The exact text shows that success prints just these two lines.
        EXPECT_EQ(printed, "🚀 Running Moonlight at: " + c.shown + "\n🚀 Running Moonlight success\n");
    }
}

TEST_F(RunMoonlight, RejectsWithTheSystemsTextWhenNoMoonlightCanStart)
{
    testing::internal::CaptureStdout();
    auto reply = run({ { "args", { "stream" } } }, nowhere());
    auto const printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, missing_program_text());
    // When the start fails, only the line with the path is printed and no closing line follows.
    EXPECT_EQ(printed, "🚀 Running Moonlight at: " + nowhere().fallback_path + "\n");
}

TEST_F(RunMoonlight, RejectsWithUnknownPathWithoutAResourceFolder)
{
    // An empty resource folder is refused as "unknown path" before anything starts, even though
    // the fallback names a working program.
    auto reply = run({ { "args", Json::array() } }, { {}, shell::path_to_text_lossy(double_path()) });
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "unknown path");
    EXPECT_TRUE(recorded_launches().empty());
}

TEST_F(RunMoonlight, MapsTheExitCodeToAnswerOrRejection)
{
    struct Case {
        char const* exit_code;
        char const* stdout_hex;
        char const* stderr_hex;
        bool ok;
        std::string text;
        char const* closing_line;
    };
    // The answer is stdout when the exit code is 0 and stderr otherwise, as the third and fourth
    // cases show; ill-formed bytes become U+FFFD by the rules LossyText checks.
    for (auto const& c : {
             Case { "0", "", "", true, "", "🚀 Running Moonlight success" },
             Case { "1", "", "", false, "", "🚫 Running Moonlight error" },
             Case { "0", "7061697265640a", "7761726e", true, "paired\n", "🚀 Running Moonlight success" },
             Case { "2", "6f7574", "6e6f20686f7374", false, "no host", "🚫 Running Moonlight error" },
             Case { "0", "61ff62c328e282", "", true, "a\uFFFDb\uFFFD(\uFFFD", "🚀 Running Moonlight success" },
             Case { "1", "", "ed9fbfeda080", false, "\uD7FF\uFFFD\uFFFD\uFFFD", "🚫 Running Moonlight error" },
         }) {
        SCOPED_TRACE(std::string("exit ") + c.exit_code + " out " + c.stdout_hex + " err " + c.stderr_hex);
        ScopedEnvironment environment;
        environment.set("MOONLIGHT_DOUBLE_EXIT", c.exit_code)
            .set("MOONLIGHT_DOUBLE_STDOUT", c.stdout_hex)
            .set("MOONLIGHT_DOUBLE_STDERR", c.stderr_hex);
        testing::internal::CaptureStdout();
        auto reply = run({ { "args", Json::array() } }, beside_the_binary());
        auto const printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(reply.ok, c.ok);
        // Wrapping in Json compares the reply as a JSON string, so an empty stream must answer "".
        EXPECT_EQ(reply.value, Json(c.text));
        // Only the ending is checked, since the line before it holds a path that varies.
        EXPECT_TRUE(printed.ends_with("\n"s + c.closing_line + "\n")) << printed;
    }
}

// A stand-in that writes without end must cost neither the program's memory nor the answer:
// each stream keeps its first bytes up to the last whole character within the limit, and a
// line says how much was left out.
TEST_F(RunMoonlight, KeepsTheStartOfEachStreamAndSaysHowMuchItLeftOut)
{
    constexpr std::uint64_t limit = velmora::moonlight_output_kept;
#ifdef _WIN32
    // Wine carries a pipe's bytes some ten times slower than Linux does.
    constexpr std::uint64_t flood = 256ull << 20;
    constexpr std::uint64_t other_flood = 64ull << 20;
#else
    constexpr std::uint64_t flood = 1ull << 30;
    constexpr std::uint64_t other_flood = 200'000'000;
#endif
    struct Case {
        char const* exit_code;
        std::uint64_t stdout_bytes;
        std::uint64_t stderr_bytes;
        std::string unit;          // the bytes the double repeats
        bool ok;
        std::uint64_t kept_bytes;  // of the answered stream
        std::uint64_t left_out;    // what the closing line counts; 0 for no line
    };
    std::string const euro = "\xE2\x82\xAC";
    std::string const rocket_inside = "ab\xF0\x9F\x9A\x80" "cdefg";
    // The euro sign takes 3 bytes and rocket_inside 11, with the 4-byte character at offsets 2 to
    // 5. limit % 3 == 1 ends the kept part one byte into a euro, so limit - 1 bytes are kept.
    // limit % 11 == 5 ends it after three of the four bytes, so limit - 3 are kept.
    static_assert(limit % 3 == 1 && limit % 11 == 5);
    for (auto const& c : {
             // The limit falls after the first byte of a three-byte character.
             Case { "0", flood, other_flood, euro, true, limit - 1, flood - (limit - 1) },
             // ... and after the first three of a four-byte one.
             Case { "3", 0, other_flood, rocket_inside, false, limit - 3, other_flood - (limit - 3) },
             Case { "0", limit, limit + 1, "x", true, limit, 0 },
             Case { "1", limit, limit + 1, "x", false, limit, 1 },
         }) {
        SCOPED_TRACE(std::string("exit ") + c.exit_code + ", " + std::to_string(c.stdout_bytes) + " and " + std::to_string(c.stderr_bytes) + " bytes");
        ScopedEnvironment environment;
        environment.set("MOONLIGHT_DOUBLE_EXIT", c.exit_code)
            .set("MOONLIGHT_DOUBLE_FLOOD_STDOUT", std::to_string(c.stdout_bytes))
            .set("MOONLIGHT_DOUBLE_FLOOD_STDERR", std::to_string(c.stderr_bytes))
            .set("MOONLIGHT_DOUBLE_FLOOD_HEX", to_hex(c.unit));
        // The unit is repeated past kept_bytes and then cut back, reproducing a prefix that may
        // end mid-unit.
        std::string expected;
        while (expected.size() < c.kept_bytes)
            expected += c.unit;
        expected.resize(c.kept_bytes);
        if (c.left_out > 0)
            expected += "\n[" + std::to_string(c.left_out) + (c.left_out == 1 ? " more byte" : " more bytes") + " left out]\n";

        // The peak never decreases, so the difference is how far this run pushed it above any
        // earlier high point.
        auto const peak_before = peak_resident_bytes();
        testing::internal::CaptureStdout();
        // A gigabyte passes through the pipes, so the wait is far longer than the default.
        auto reply = wait_for_reply(start({ { "args", Json::array() } }, beside_the_binary()), 600s);
        // The progress lines are captured only to keep them off the console; their text is not
        // checked here.
        testing::internal::GetCapturedStdout();
        auto const growth = peak_resident_bytes() - peak_before;

        EXPECT_EQ(reply.ok, c.ok);
        ASSERT_TRUE(reply.value.is_string()) << reply.value.dump().substr(0, 200);
        auto const& text = reply.value.get_ref<std::string const&>();
        // Compared with == and summarised by first_difference, so a failure does not print
        // megabytes of text.
        EXPECT_TRUE(text == expected) << first_difference(text, expected);
        // What is kept, its text and the answer's JSON, each a few times the limit at most;
        // keeping everything would take more than the flood itself.
        EXPECT_LT(growth, flood / 2) << "peak memory grew by " << (growth >> 20) << " MiB";
    }
}

TEST_F(RunMoonlight, RejectsIllTypedArgumentsWithoutStartingAnything)
{
    struct Case {
        Json args;
        std::string_view detail;
    };
    // A plain string, a list holding a number, null and a misspelt key must all be refused before
    // anything is printed or started.
    for (auto const& c : { Case { { { "args", "stream 203.0.113.7" } }, "invalid type: " },
             Case { { { "args", Json { "stream", 5 } } }, "invalid type: " },
             Case { { { "args", nullptr } }, "invalid type: " },
             Case { { { "arguments", { "stream" } } }, "command run_moonlight missing required key args" } }) {
        SCOPED_TRACE(c.args.dump());
        testing::internal::CaptureStdout();
        auto reply = run(c.args, beside_the_binary());
        auto const printed = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(reply.ok);
        EXPECT_TRUE(reply.value.get<std::string>().starts_with("invalid args `args` for command `run_moonlight`: "s + std::string(c.detail)))
            << reply.value;
        EXPECT_EQ(printed, "");
    }
    // Across all four cases the helper was never launched.
    EXPECT_TRUE(recorded_launches().empty());
}

// Each double waits, bounded, until the other has started too: launches that queued behind
// one another would make the first give up with exit code 3 and reject.
TEST_F(RunMoonlight, RunsTwoLaunchesSideBySide)
{
    ScopedEnvironment environment;
    // The rendezvous needs two helpers running at once; with echo on, each reply holds its own
    // arguments as JSON.
    environment.set("MOONLIGHT_DOUBLE_RENDEZVOUS", shell::path_to_text_lossy(m_dir.path / "rendezvous"))
        .set("MOONLIGHT_DOUBLE_RENDEZVOUS_COUNT", "2")
        .set("MOONLIGHT_DOUBLE_ECHO", "1");
    std::vector<std::string> const first = { "pair", "198.51.100.1", "--pin", "1111" };
    std::vector<std::string> const second = { "stream", "198.51.100.2", "Desktop" };
    auto first_reply = start({ { "args", first } }, beside_the_binary());
    auto second_reply = start({ { "args", second } }, beside_the_binary());
    // Each reply is matched against the arguments of its own start, so swapped answers would fail.
    for (auto [reply, args] : { std::pair { first_reply.get(), first }, std::pair { second_reply.get(), second } }) {
        EXPECT_TRUE(reply.ok) << reply.value;
        EXPECT_EQ(Json::parse(reply.value.get<std::string>()), Json(args));
    }
}

TEST(LossyText, ReplacesEachMaximalIllFormedSubsequenceOnce)
{
    struct Case {
        std::string_view bytes;
        std::string_view text;
    };
    // Each maximal run of bytes that could still begin a valid character becomes one U+FFFD, e.g.
    // E2 82 gives one. A byte that can never start or continue one, such as C0, F5 or the A0 after
    // ED, gives one of its own.
    for (auto const& c : {
             // The sv suffix keeps the embedded NUL, so NUL must pass through unchanged.
             Case { ""sv, ""sv },
             Case { "a\0b"sv, "a\0b"sv },
             Case { "\xC3\xA9 \xF0\x9F\x9A\x80"sv, "é 🚀"sv },
             Case { "\xFF"sv, "\uFFFD"sv },
             Case { "\x80\xBF"sv, "\uFFFD\uFFFD"sv },
             Case { "\xC0\xAF"sv, "\uFFFD\uFFFD"sv },
             Case { "\xE0\x80\x80"sv, "\uFFFD\uFFFD\uFFFD"sv },
             Case { "\xED\xA0\x80"sv, "\uFFFD\uFFFD\uFFFD"sv },
             Case { "\xF4\x90\x80\x80"sv, "\uFFFD\uFFFD\uFFFD\uFFFD"sv },
             Case { "\xF5\x80"sv, "\uFFFD\uFFFD"sv },
             Case { "\xE2\x82"sv, "\uFFFD"sv },
             Case { "\xE2\x82z"sv, "\uFFFDz"sv },
             Case { "\xF0\x9F\x9A"sv, "\uFFFD"sv },
             Case { "\xF0\x9F\x9A\xC3\xA9"sv, "\uFFFDé"sv },
             Case { "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d"sv, "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"sv },
         }) {
        SCOPED_TRACE(Json(shell::bytes_to_text_lossy(c.bytes)).dump());
        EXPECT_EQ(shell::bytes_to_text_lossy(c.bytes), c.text);
    }
}

// The build's fallback must be a program this system can start, not a Windows one.
TEST(MoonlightFallback, NamesAProgramOfThisSystem)
{
    std::string_view const fallback = velmora::settings::moonlight_fallback_path;
#ifdef _WIN32
    EXPECT_TRUE(fallback.ends_with(".exe")) << fallback;
#else
    // On other systems the fallback must be an absolute path with no .exe suffix.
    EXPECT_FALSE(fallback.ends_with(".exe")) << fallback;
    EXPECT_TRUE(fallback.starts_with("/")) << fallback;
#endif
}
