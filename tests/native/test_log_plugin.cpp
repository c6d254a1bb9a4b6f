#include "plugins/log/log_plugin.hpp"
#include "plugins/log/log_writer.hpp"

#include <shell/command.hpp>

#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"

#ifndef _WIN32
#include "support/null_window_host.hpp"
#include "support/special_files.hpp"

#include <shell/app.hpp>

#include <fcntl.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using shell::Json;
using shell::LogLevel;

namespace {

std::string read_all(fs::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_bytes(fs::path const& file, std::size_t count)
{
    std::ofstream out(file, std::ios::binary);
    out << std::string(count, 'x');
}

// A file whose writes wait while the test holds it, as a disk that does not answer; the test
// sees each write begin and every line that got through.
class HeldFile {
public:
    explicit HeldFile(bool held)
        : m_held(held)
    {
    }

    // Waits until `count` writes have begun; false if they did not within a generous bound.
    bool wait_for_writes_begun(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_begun >= count; });
    }
    // Waits until `count` lines got through; false if they did not within a generous bound.
    bool wait_for_lines(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return std::size_t(std::count(m_text.begin(), m_text.end(), '\n')) >= count; });
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
        m_changed.notify_all();
    }
    std::vector<std::string> lines()
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> lines;
        for (std::size_t start = 0; start < m_text.size();) {
            auto end = m_text.find('\n', start);
            end = end == std::string::npos ? m_text.size() : end + 1;
            lines.push_back(m_text.substr(start, end - start));
            start = end;
        }
        return lines;
    }
    bool held_with_nothing_written()
    {
        std::lock_guard lock(m_mutex);
        return m_held && m_text.empty();
    }
    bool abandoned()
    {
        std::lock_guard lock(m_mutex);
        return m_abandoned;
    }

    void write(std::string_view lines)
    {
        std::unique_lock lock(m_mutex);
        ++m_begun;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_held; });
        m_text.append(lines);
        m_changed.notify_all();
    }
    void abandon()
    {
        std::lock_guard lock(m_mutex);
        m_abandoned = true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held;
    bool m_abandoned { false };
    std::size_t m_begun { 0 };
    std::string m_text;
};

// The writer owns its targets; the test keeps the file through this.
class HeldTarget final : public shell::LogTarget {
public:
    explicit HeldTarget(std::shared_ptr<HeldFile> file)
        : m_file(std::move(file))
    {
    }
    void write(std::string_view lines) override { m_file->write(lines); }
    void abandon() override { m_file->abandon(); }

private:
    std::shared_ptr<HeldFile> m_file;
};

std::string short_notice(std::size_t count)
{
    return "dropped " + std::to_string(count) + "\n";
}

std::vector<std::string> numbered_lines(int first, int last)
{
    std::vector<std::string> lines;
    for (int i = first; i <= last; ++i)
        lines.push_back("line " + std::to_string(i) + "\n");
    return lines;
}

}

// A line logged while the file's write hangs returns at once; once the disk answers, every
// line lands, in order.
TEST(LogWriter, ALineLoggedWhileTheFileHangsReturnsAtOnceAndLandsInOrderLater)
{
    auto file = std::make_shared<HeldFile>(true);
    shell::LogWriter writer(short_notice);
    writer.use_target(std::make_unique<HeldTarget>(file));
    auto const lines = numbered_lines(1, 50);
    auto logging = std::async(std::launch::async, [&] {
        for (auto const& line : lines)
            writer.push(line);
    });
    // Whatever fails below, the writes come back, so the logging thread can end.
    struct Release {
        std::shared_ptr<HeldFile> file;
        ~Release() { file->release(); }
    } release_at_end { file };
    ASSERT_TRUE(file->wait_for_writes_begun(1));
    ASSERT_EQ(logging.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Every call returned while the first write still waited.
    EXPECT_TRUE(file->held_with_nothing_written());

    file->release();
    ASSERT_TRUE(writer.flush(std::chrono::seconds(30)));
    EXPECT_EQ(file->lines(), lines);
    EXPECT_EQ(writer.stop(shell::LogWriter::end_patience), 0u);
}

// With the queue full and the file hanging, lines are dropped rather than waited for; the
// first line after the gap says how many, and the end counts what is still unwritten.
TEST(LogWriter, AFullQueueDropsLinesAndTheNextLineTellsHowMany)
{
    auto file = std::make_shared<HeldFile>(true);
    // Room for two lines of seven bytes: the one being written and one more.
    shell::LogWriter writer(short_notice, shell::LogQueueLimits { .bytes = 14, .room_wait = std::chrono::milliseconds(0) });
    writer.use_target(std::make_unique<HeldTarget>(file));
    auto const lines = numbered_lines(1, 5);
    writer.push(lines[0]);
    ASSERT_TRUE(file->wait_for_writes_begun(1));
    for (std::size_t i = 1; i < 4; ++i)
        writer.push(lines[i]);

    file->release();
    ASSERT_TRUE(writer.flush(std::chrono::seconds(30)));
    writer.push(lines[4]);
    ASSERT_TRUE(writer.flush(std::chrono::seconds(30)));
    EXPECT_EQ(file->lines(), (std::vector<std::string> { lines[0], lines[1], "dropped 2\n", lines[4] }));
    EXPECT_EQ(writer.stop(shell::LogWriter::end_patience), 0u);
}

// The end waits a bounded time for a file that hangs, gives it up, and counts every line it did
// not write: the one caught in the write, those queued, and those dropped.
TEST(LogWriter, TheEndGivesUpOnAHangingFileAndCountsWhatWasNotWritten)
{
    struct Case {
        char const* name;
        int pushed;
        std::size_t unwritten;
    };
    // Room for three lines of seven bytes: with eight pushed, one waits in the write, two in
    // the queue, and five are dropped.
    std::vector<Case> const cases {
        { "nothing logged", 0, 0 },
        { "one caught in the write", 1, 1 },
        { "queued behind it", 3, 3 },
        { "dropped too", 8, 8 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = std::make_shared<HeldFile>(true);
        shell::LogWriter writer(short_notice, shell::LogQueueLimits { .bytes = 21, .room_wait = std::chrono::milliseconds(0) });
        writer.use_target(std::make_unique<HeldTarget>(file));
        for (auto const& line : numbered_lines(1, c.pushed)) {
            writer.push(line);
            ASSERT_TRUE(file->wait_for_writes_begun(1));
        }
        EXPECT_EQ(writer.stop(std::chrono::milliseconds(10)), c.unwritten);
        EXPECT_EQ(file->abandoned(), c.pushed > 0);
        // After the end nothing more is taken, and a write that comes back writes nothing more.
        writer.push("after the end\n");
        file->release();
        EXPECT_TRUE(writer.flush(std::chrono::seconds(30)));
        EXPECT_EQ(file->lines(), numbered_lines(1, std::min(c.pushed, 1)));
    }
}

// Standard output waits for no disk: while the file hangs, every record still reaches it.
TEST(LogPlugin, StandardOutputGetsEveryRecordWhileTheFileHangs)
{
    auto console = std::make_shared<HeldFile>(false);
    auto file = std::make_shared<HeldFile>(true);
    shell::LogPlugin plugin(LogLevel::Info, {}, std::make_unique<HeldTarget>(console));
    plugin.use_file(std::make_unique<HeldTarget>(file), "Velmora_Client.log");
    for (int i = 0; i < 3; ++i)
        plugin.write({ LogLevel::Info, "velmora", "record " + std::to_string(i) });
    EXPECT_TRUE(console->wait_for_lines(3));
    EXPECT_TRUE(file->held_with_nothing_written());

    file->release();
    ASSERT_TRUE(plugin.flush(std::chrono::seconds(30)));
    EXPECT_EQ(file->lines().size(), 3u);
    EXPECT_EQ(file->lines(), console->lines());
}

// The end waits for a slow disk: records queued behind a held write are all written once it
// answers within the wait, and nothing is reported. A disk that never answers is given up on,
// and the end says how many records it could not write.
TEST(LogPlugin, TheEndWritesWhatIsQueuedOrReportsHowManyRecordsItGaveUpOn)
{
    struct Case {
        char const* name;
        bool answers_during_the_end;
        std::string reported;
        std::size_t written;
    };
    std::vector<Case> const cases {
        { "the disk answers", true, "", 3 },
        { "the disk hangs", false, "3 log records were not written to /data/logs/Velmora_Client.log: it did not answer in time\n", 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto console = std::make_shared<HeldFile>(false);
        auto file = std::make_shared<HeldFile>(true);
        shell::LogPlugin plugin(LogLevel::Info, {}, std::make_unique<HeldTarget>(console));
        plugin.use_file(std::make_unique<HeldTarget>(file), "/data/logs/Velmora_Client.log");
        testing::internal::CaptureStderr();
        for (int i = 0; i < 3; ++i)
            plugin.write({ LogLevel::Info, "velmora", "record " + std::to_string(i) });
        // Standard output has them all, whatever the file does.
        EXPECT_TRUE(console->wait_for_lines(3));
        ASSERT_TRUE(file->wait_for_writes_begun(1));

        auto stopping = std::async(std::launch::async, [&plugin] { plugin.stop(); });
        if (c.answers_during_the_end)
            file->release();
        stopping.get();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.reported);
        EXPECT_EQ(file->lines().size(), c.written);
        EXPECT_EQ(file->abandoned(), !c.answers_during_the_end);
        file->release();
    }
}

TEST(LogFile, RenewedAtStartOnlyPastTheLimit)
{
    struct Case {
        std::size_t size;
        bool kept;
    };
    for (auto const& entry : { Case { 40000, true }, Case { 40001, false }, Case { 0, true } }) {
        SCOPED_TRACE(entry.size);
        TempDir dir;
        auto file = dir.path / "logs" / "Velmora_Client.log";
        fs::create_directories(file.parent_path());
        write_bytes(file, entry.size);
        shell::LogPlugin plugin;
        ASSERT_FALSE(plugin.open_file(file).is_error());
        EXPECT_EQ(fs::file_size(file), entry.kept ? entry.size : 0u);
    }
}

TEST(LogFile, GrowsPastTheLimitDuringARun)
{
    TempDir dir;
    auto file = dir.path / "Velmora_Client.log";
    write_bytes(file, 39990);
    shell::LogPlugin plugin;
    ASSERT_FALSE(plugin.open_file(file).is_error());
    testing::internal::CaptureStdout();
    for (int i = 0; i < 100; ++i)
        plugin.write({ LogLevel::Info, "velmora", "a line that pushes the file over its start-up limit" });
    ASSERT_TRUE(plugin.flush(std::chrono::seconds(30)));
    testing::internal::GetCapturedStdout();
    EXPECT_GT(fs::file_size(file), 40000u);
}

TEST(LogFile, CreatesItsFolder)
{
    TempDir dir;
    auto file = dir.path / "a" / "b" / "logs" / "Velmora_Client.log";
    shell::LogPlugin plugin;
    ASSERT_FALSE(plugin.open_file(file).is_error());
    EXPECT_TRUE(fs::exists(file));
}

TEST(LogRecords, BelowInfoAreDroppedEverywhere)
{
    TempDir dir;
    auto file = dir.path / "Velmora_Client.log";
    shell::LogPlugin plugin(LogLevel::Info);
    ASSERT_FALSE(plugin.open_file(file).is_error());
    testing::internal::CaptureStdout();
    plugin.write({ LogLevel::Trace, "t", "trace-line" });
    plugin.write({ LogLevel::Debug, "t", "debug-line" });
    plugin.write({ LogLevel::Info, "t", "info-line" });
    plugin.write({ LogLevel::Warn, "t", "warn-line" });
    plugin.write({ LogLevel::Error, "t", "error-line" });
    ASSERT_TRUE(plugin.flush(std::chrono::seconds(30)));
    auto printed = testing::internal::GetCapturedStdout();
    auto written = read_all(file);
    for (auto const* text : { &printed, &written }) {
        EXPECT_EQ(text->find("trace-line"), std::string::npos);
        EXPECT_EQ(text->find("debug-line"), std::string::npos);
        EXPECT_NE(text->find("[t][INFO] info-line\n"), std::string::npos);
        EXPECT_NE(text->find("[t][WARN] warn-line\n"), std::string::npos);
        EXPECT_NE(text->find("[t][ERROR] error-line\n"), std::string::npos);
    }
}

TEST(LogRecords, LineForm)
{
    auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'781'600'000'123));
    auto line = shell::LogPlugin::format_line({ LogLevel::Warn, "webview", "hello" }, when);
    EXPECT_EQ(line, "2026-06-16T08:53:20.123Z[webview][WARN] hello\n");

    auto forged = shell::LogPlugin::format_line({ LogLevel::Info, "webview:a\nb", "x\n2026-01-01T00:00:00.000Z[app][ERROR] y\x1b[2J" }, when);
    EXPECT_EQ(forged, "2026-06-16T08:53:20.123Z[webview:a\\nb][INFO] x\\n2026-01-01T00:00:00.000Z[app][ERROR] y\\x1b[2J\n");
}

TEST(LogRecords, LineBreaksAndDisguisesOutsideAsciiAreEscaped)
{
    auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'781'600'000'123));
    struct Case {
        std::string message;
        std::string written;
    };
    std::vector<Case> const cases {
        { "a\u0085b", "a\\u0085b" },
        { "a\u2028b\u2029c", "a\\u2028b\\u2029c" },
        { "\u202a\u202b\u202c\u202d\u202e", "\\u202a\\u202b\\u202c\\u202d\\u202e" },
        { "\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069" },
        { "csi \u009b2J", "csi \\u009b2J" },
        // Marks, the byte order mark, annotation marks and tags read nothing, yet reorder or hide
        // what follows them.
        { "\u061c\u200e\u200f", "\\u061c\\u200e\\u200f" },
        { "bom\ufeff", "bom\\ufeff" },
        { "\ufff9a\ufffab\ufffb", "\\ufff9a\\ufffab\\ufffb" },
        { "flag \U000E0067\U000E0062\U000E007F end \U000E0000", "flag \\u{e0067}\\u{e0062}\\u{e007f} end \\u{e0000}" },
        // A caller's own backslash is doubled, so a typed escape never reads as one of ours.
        { "typed \\u2028 \\n", "typed \\\\u2028 \\\\n" },
        { "C:\\Users\\\u2028", "C:\\\\Users\\\\\\u2028" },
        // Neighbours that are ordinary text stay as they are.
        { "\u00a0\u2027\u2030\u2065\u206a\u20ac Tiếng Việt", "\u00a0\u2027\u2030\u2065\u206a\u20ac Tiếng Việt" },
        { "\u061b\u061d\u200d\u2010\ufefe\ufff8\ufffc\ufffd\U000DFFFF\U000E0080 😀", "\u061b\u061d\u200d\u2010\ufefe\ufff8\ufffc\ufffd\U000DFFFF\U000E0080 😀" },
        // Bytes that are no UTF-8 are escaped one by one: a line is always UTF-8, and a stray
        // 0x9b is no CSI to a terminal that reads single bytes.
        { std::string("cut \xe2\x80", 6), "cut \\xe2\\x80" },
        { "\x9b" "2J \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xff", "\\x9b2J \\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 \\xff" },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.written);
        auto line = shell::LogPlugin::format_line({ LogLevel::Info, "webview", entry.message }, when);
        EXPECT_EQ(line, "2026-06-16T08:53:20.123Z[webview][INFO] " + entry.written + "\n");
    }
    auto target = shell::LogPlugin::format_line({ LogLevel::Info, "webview:\u2028x", "m" }, when);
    EXPECT_EQ(target, "2026-06-16T08:53:20.123Z[webview:\\u2028x][INFO] m\n");
}

// Windows: the file's access list is checked with the platform's own suite.
#ifndef _WIN32
TEST(LogFile, ReadableByTheUserAlone)
{
    TempDir dir;
    auto file = dir.path / "Velmora_Client.log";
    shell::LogPlugin plugin;
    ASSERT_FALSE(plugin.open_file(file).is_error());
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}
#endif

TEST(LogCommand, AcceptsOnlyWellFormedRecords)
{
    struct Case {
        Json args;
        bool accepted;
        std::string error;
    };
    std::vector<Case> const cases {
        { { { "level", 3 }, { "message", "ok" } }, true, "" },
        { { { "level", 5 }, { "message", "ok" }, { "location", "f@a.js:1:2" }, { "keyValues", { { "k", "v" } } } }, true, "" },
        { { { "level", 1 }, { "message", "trace is accepted and dropped" } }, true, "" },
        { { { "message", "no level" } }, false, "invalid args `level` for command `log`: command log missing required key level" },
        { { { "level", 0 }, { "message", "m" } }, false, "invalid args `level` for command `log`: invalid value: integer `0`, expected a level from 1 to 5" },
        { { { "level", 6 }, { "message", "m" } }, false, "invalid args `level` for command `log`: invalid value: integer `6`, expected a level from 1 to 5" },
        { { { "level", "3" }, { "message", "m" } }, false, "invalid args `level` for command `log`: invalid type: string \"3\", expected an integer" },
        { { { "level", 3 }, { "message", "m" }, { "line", -1 } }, false, "invalid args `line` for command `log`: invalid type: integer `-1`, expected a whole number from 0 to 4294967295" },
        { { { "level", 3 }, { "message", "m" }, { "line", std::uint64_t { 4294967296 } } }, false, "invalid args `line` for command `log`: invalid value: integer `4294967296`, expected a whole number from 0 to 4294967295" },
        { { { "level", 3 }, { "message", "m" }, { "line", std::uint64_t { 4294967295 } } }, true, "" },
        { { { "level", 3 } }, false, "invalid args `message` for command `log`: command log missing required key message" },
        { { { "level", 3 }, { "message", 12 } }, false, "invalid args `message` for command `log`: invalid type: integer `12`, expected a string" },
        { { { "level", 3 }, { "message", "m" }, { "location", 1 } }, false, "invalid args `location` for command `log`: invalid type: integer `1`, expected a string" },
    };
    shell::LogPlugin plugin;
    testing::internal::CaptureStdout();
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.args.dump());
        std::vector<shell::Answer> answers;
        shell::CommandCall call;
        call.name = "log";
        call.args = entry.args;
        call.responder = shell::Responder([&](shell::Answer answer) { answers.push_back(std::move(answer)); });
        EXPECT_TRUE(plugin.handle("log", call, {}));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].ok, entry.accepted);
        if (!entry.accepted) {
            EXPECT_EQ(answers[0].json, Json(entry.error).dump());
        }
    }
    ASSERT_TRUE(plugin.flush(std::chrono::seconds(30)));
    auto printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("[webview:f@a.js:1:2][ERROR] ok"), std::string::npos);
    EXPECT_EQ(printed.find("trace is accepted"), std::string::npos);
}

// The program's folders come from the application, which needs a window backend.
#ifndef _WIN32
namespace {

struct LoggedStart {
    bool built;
    std::string built_error;
    std::string printed;
    std::string reported;
};

// Builds an application whose data folder is DATA_HOME/com.kuv.client.test and logs one record.
// A build still under way after a generous wait is let go by `release` and reported as stuck.
LoggedStart start_logging(fs::path const& data_home, void (*release)(fs::path const&) = nullptr, fs::path const& log_file = {})
{
    ScopedEnvironment environment;
    environment.set("XDG_DATA_HOME", data_home.string());

    shell::Builder builder;
    builder.add_plugin(std::make_unique<shell::LogPlugin>());
    shell::ApplicationContext context;
    context.config.identifier = "com.kuv.client.test";
    context.config.product_name = "Velmora_Client";
    context.config.windows.push_back(shell::WindowConfig { .label = "main" });
    shell::App app(std::move(builder), std::move(context), std::make_unique<NullWindowHost>());

    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto building = std::async(std::launch::async, [&app] { return app.build(); });
    bool const stuck = building.wait_for(std::chrono::seconds(60)) == std::future_status::timeout;
    if (stuck && release)
        release(log_file);
    auto built = building.get();
    shell::log(LogLevel::Warn, "velmora", "still logged");
    app.plugin_as<shell::LogPlugin>("log")->flush(std::chrono::seconds(30));
    LoggedStart start { !built.is_error() && !stuck, built.is_error() ? built.error().message : stuck ? "the build was stuck" : "" };
    start.printed = testing::internal::GetCapturedStdout();
    start.reported = testing::internal::GetCapturedStderr();
    return start;
}

}

TEST(LogFile, AFolderThatCannotBeCreatedLeavesTheLogOnStandardOutput)
{
    TempDir dir;
    // The data folder's parent is a file, so no log folder can exist below it.
    auto blocker = dir.path / "not-a-folder";
    std::ofstream(blocker) << "x";

    auto start = start_logging(blocker);

    EXPECT_TRUE(start.built) << start.built_error;
    EXPECT_NE(start.printed.find("[velmora][WARN] still logged\n"), std::string::npos) << start.printed;
    EXPECT_EQ(std::count(start.reported.begin(), start.reported.end(), '\n'), 1) << start.reported;
    EXPECT_NE(start.reported.find("the log goes to standard output only: cannot create the log folder " + (blocker / "com.kuv.client.test" / "logs").string()), std::string::npos) << start.reported;
}

// Something that is no regular file in the log file's place is a log that cannot be used, too:
// the program starts without it, at once, however the thing there behaves when opened.
TEST(LogFile, ALogPathThatIsNoRegularFileLeavesTheLogOnStandardOutput)
{
    struct Case {
        char const* name;
        bool (*make)(fs::path const&);
        std::string detail;
    };
    std::vector<Case> const cases = {
        // Opened for writing, a FIFO without a reader waits for one.
        { "fifo", make_fifo, "not a regular file" },
        { "folder", [](fs::path const& path) { return fs::create_directory(path); }, "Is a directory" },
        { "socket", make_unix_socket, "not a regular file" },
    };
    for (auto const& c : cases) {
        TempDir dir;
        auto const logs = dir.path / "com.kuv.client.test" / "logs";
        fs::create_directories(logs);
        auto const log_file = logs / "Velmora_Client.log";
        ASSERT_TRUE(c.make(log_file)) << c.name << ": " << std::strerror(errno);

        auto start = start_logging(dir.path, [](fs::path const& fifo) { ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK)); }, log_file);

        EXPECT_TRUE(start.built) << c.name << ": " << start.built_error;
        EXPECT_NE(start.printed.find("[velmora][WARN] still logged\n"), std::string::npos) << c.name << ": " << start.printed;
        EXPECT_EQ(std::count(start.reported.begin(), start.reported.end(), '\n'), 1) << c.name << ": " << start.reported;
        EXPECT_NE(start.reported.find("the log goes to standard output only: cannot open the log file " + log_file.string() + ": " + c.detail), std::string::npos)
            << c.name << ": " << start.reported;
    }
}
#endif
