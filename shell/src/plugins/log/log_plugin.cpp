/*
 * Writes log records, both from the page's "log" command and from the process-wide log sink, as
 * single text lines to standard output and to a log file. Each record above the level is formatted
 * once and pushed to two queued writers, one for the console and one for the file. When a queue is
 * full, the writer puts a warning line in place of the records it dropped. `setup` opens the file,
 * falling back to the console alone, and then installs the sink. `stop` drains both writers within
 * one deadline, and the destructor removes the sink.
 */
#include "plugins/log/log_plugin.hpp"

#include "core/log_sink.hpp"

#include <shell/app.hpp>
#include <shell/platform.hpp>
#include <shell/text.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

namespace shell {

namespace {

// `format_line` ends every line with a line break, which is dropped here before the text goes to
// `print_line`.
class ConsoleTarget final : public LogTarget {
public:
    // A windowed program may have no standard output; a failed write is no failure.
    void write(std::string_view lines) override { print_line(lines.substr(0, lines.size() - 1)); }
};

// Appends each line to a file that is opened once and kept for the plugin's lifetime.
class FileTarget final : public LogTarget {
public:
    explicit FileTarget(std::unique_ptr<AppendingFile> file)
        : m_file(std::move(file))
    {
    }
    // A failed write is no failure either: the line still reached standard output.
    void write(std::string_view lines) override { (void)m_file->append(lines); }
    // Passes the writer's abandon on to the file.
    void abandon() override { m_file->abandon(); }

private:
    std::unique_ptr<AppendingFile> m_file;
};

// For example, a count of 1 gives "1 record was dropped here", and a count of 3 gives "3 records
// were".
std::string dropped_notice(std::size_t count)
{
    LogRecord record { LogLevel::Warn, "velmora::log", std::to_string(count) + (count == 1 ? " record was" : " records were")
        + " dropped here: this output did not take them and the queue before it was full" };
    return LogPlugin::format_line(record, std::chrono::system_clock::now());
}

}

// Both writers share the same limits and the same dropped-record notice.
LogPlugin::LogPlugin(LogLevel level, LogQueueLimits limits, std::unique_ptr<LogTarget> console)
    : m_level(level)
    , m_console(dropped_notice, limits)
    , m_file(dropped_notice, limits)
{
    // Without a console target given, standard output is used.
    m_console.use_target(console ? std::move(console) : std::make_unique<ConsoleTarget>());
}

LogPlugin::~LogPlugin()
{
    // The sink's callback holds `this`, so it must be removed before the plugin goes away.
    set_log_sink(nullptr);
}

void renew_log_file_if_oversized(std::filesystem::path const& file, std::uintmax_t limit)
{
    std::error_code error;
    auto size = std::filesystem::file_size(file, error);
    // A missing file sets `error`, and nothing is removed; a failed removal is ignored, and the
    // file is then appended to.
    if (!error && size > limit)
        std::filesystem::remove(file, error);
}

Result<void> LogPlugin::open_file(std::filesystem::path const& file)
{
    if (auto made = create_private_folders(file.parent_path()); made.is_error())
        return Error::io("cannot create the log folder " + path_to_text_lossy(file.parent_path()) + ": " + made.error().message);
    // Checked only when the file is opened, so a file that grows while it runs is never cut.
    renew_log_file_if_oversized(file, max_file_size_at_start);
    // The log holds what the page wrote to its console: readable by the user alone.
    auto opened = open_appending_file_owner_only(file);
    if (opened.is_error())
        return Error::io("cannot open the log file " + path_to_text_lossy(file) + ": " + opened.error().message);
    // The file's name is kept for the report in `stop`.
    use_file(std::make_unique<FileTarget>(opened.release_value()), path_to_text_lossy(file));
    return {};
}

void LogPlugin::use_file(std::unique_ptr<LogTarget> file, std::string name)
{
    m_file_name = std::move(name);
    m_file.use_target(std::move(file));
}

void LogPlugin::stop()
{
    // A single deadline is computed before either writer stops.
    auto const deadline = LogWriter::Clock::now() + m_end_patience;
    auto report = [](std::size_t unwritten, std::string const& where) {
        if (unwritten > 0)
            print_error_line(std::to_string(unwritten) + (unwritten == 1 ? " log record was" : " log records were")
                + " not written to " + where + ": it did not answer in time");
    };
    // One deadline for both: the end waits no longer than its patience in all.
    auto const console_left = m_console.stop(deadline);
    // The console's count is taken before the file writer is stopped, but both counts are reported
    // only after both writers have stopped.
    report(m_file.stop(deadline), m_file_name);
    report(console_left, "standard output");
}

Result<void> LogPlugin::setup(App& app)
{
    // The file is "<product name>.log" in the app's log folder.
    auto file = app.paths().log_dir / (app.context().config.product_name + ".log");
    auto opened = open_file(file);
    // Without a file the log still reaches standard output, and the program still starts.
    if (opened.is_error()) {
        print_error_line("the log goes to standard output only: " + opened.error().message);
    }
    // The sink is installed after the file is opened, so records from then on reach both outputs.
    set_log_sink([this](LogRecord const& record) { write(record); });
    return {};
}

std::string LogPlugin::format_line(LogRecord const& record, std::chrono::system_clock::time_point when)
{
    auto seconds = std::chrono::system_clock::to_time_t(when);
    // The milliseconds within the second: 1042 ms since the epoch gives 42, written as ".042Z".
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    std::tm utc {};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char stamp[40];
    // A UTC stamp without the fractional part, which is appended next.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    char millis_text[8];
    std::snprintf(millis_text, sizeof millis_text, ".%03dZ", static_cast<int>(millis));
    std::string line = stamp;
    line.append(millis_text).append("[");
    // One record is one line: a line break or a terminal control in a text that the page or
    // a caller chose must neither forge another record nor reach the terminal raw.
    append_line_escaped(line, record.target);
    // The line reads stamp, then "[target][level] ", then the message.
    line.append("][").append(level_text(record.level)).append("] ");
    append_line_escaped(line, record.message);
    line.push_back('\n');
    return line;
}

void LogPlugin::write(LogRecord const& record)
{
    // Levels compare as integers; a record below the plugin's level is dropped before it is
    // formatted.
    if (static_cast<int>(record.level) < static_cast<int>(m_level))
        return;
    auto line = format_line(record, std::chrono::system_clock::now());
    // The console gets a copy, and the file takes the string itself.
    m_console.push(line);
    m_file.push(std::move(line));
}

namespace {

// A missing or null argument gives no value; any type other than a string is an error.
Result<std::optional<std::string>> optional_text(CommandCall const& call, char const* key)
{
    auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null())
        return std::optional<std::string> {};
    if (!it->is_string())
        return Error::invalid_args(argument_error_text(call.name, key,
            "invalid type: " + describe_json_value(*it) + ", expected a string"));
    return std::optional<std::string>(it->get<std::string>());
}

Result<LogRecord> read_record(CommandCall const& call)
{
    auto level = read_integer_arg(call, "level");
    if (level.is_error())
        return level.release_error();
    // Only levels 1 to 5 are cast to LogLevel.
    if (level.value() < 1 || level.value() > 5)
        return Error::invalid_args(argument_error_text(call.name, "level",
            "invalid value: integer `" + std::to_string(level.value()) + "`, expected a level from 1 to 5"));
    auto message = read_string_arg(call, "message");
    if (message.is_error())
        return message.release_error();

    LogRecord record;
    record.level = static_cast<LogLevel>(level.value());
    record.message = message.release_value();

    auto location = optional_text(call, "location");
    if (location.is_error())
        return location.release_error();
    record.location = location.release_value();
    auto file = optional_text(call, "file");
    if (file.is_error())
        return file.release_error();
    record.file = file.release_value();

    // `line` must be an unsigned JSON integer no greater than 0xffffffff; a negative value or a
    // fraction is refused.
    if (auto it = call.args.find("line"); it != call.args.end() && !it->is_null()) {
        if (!it->is_number_unsigned())
            return Error::invalid_args(argument_error_text(call.name, "line",
                "invalid type: " + describe_json_value(*it) + ", expected " + std::string(whole_number_32_text)));
        if (it->get<std::uint64_t>() > 0xffffffffu)
            return Error::invalid_args(argument_error_text(call.name, "line",
                "invalid value: integer `" + std::to_string(it->get<std::uint64_t>()) + "`, expected " + std::string(whole_number_32_text)));
        record.line = it->get<std::uint64_t>();
    }
    if (auto it = call.args.find("keyValues"); it != call.args.end() && !it->is_null()) {
        if (!it->is_object())
            return Error::invalid_args(argument_error_text(call.name, "keyValues",
                "invalid type: " + describe_json_value(*it) + ", expected a map"));
        for (auto const& [key, value] : it->items()) {
            if (!value.is_string())
                return Error::invalid_args(argument_error_text(call.name, "keyValues",
                    "invalid type: " + describe_json_value(value) + ", expected a string"));
            // Pairs are kept in the order the JSON object yields them.
            record.key_values.emplace_back(key, value.get<std::string>());
        }
    }
    // For example, a location "app.js" gives the target "webview:app.js".
    record.target = record.location ? "webview:" + *record.location : "webview";
    return record;
}

}

bool LogPlugin::handle(std::string_view command, CommandCall& call, GrantedScopes const&)
{
    // Returning false leaves other commands to other handlers.
    if (command != "log")
        return false;
    auto record = read_record(call);
    if (record.is_error()) {
        // A bad argument rejects the call, and nothing is logged.
        call.responder.reject_text(record.error().message);
        return true;
    }
    write(record.value());
    call.responder.resolve(nullptr);
    return true;
}

}
