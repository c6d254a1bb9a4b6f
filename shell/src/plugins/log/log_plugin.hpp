#pragma once

#include "plugins/log/log_writer.hpp"

#include <shell/log.hpp>
#include <shell/plugin.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace shell {

// Writes records at or above the level to standard output and to PRODUCT.log in the log folder.
// Each of the two has a writer of its own (see LogWriter), so a disk that stops answering holds
// neither whoever logs nor standard output; at the end the lines still queued get a second.
class LogPlugin final : public Plugin {
public:
    static constexpr std::uintmax_t max_file_size_at_start = 40000;

    // `console` stands for standard output; none: standard output itself.
    explicit LogPlugin(LogLevel level = LogLevel::Info, LogQueueLimits limits = {}, std::unique_ptr<LogTarget> console = nullptr);
    ~LogPlugin() override;

    void set_level(LogLevel level) { m_level = level; }
    LogLevel level() const { return m_level; }

    std::string_view name() const override { return "log"; }
    Result<void> setup(App& app) override;
    bool handle(std::string_view command, CommandCall& call, GrantedScopes const& scopes) override;
    // Waits a bounded time for the queued lines; says on standard error how many were not written.
    void stop() override;

    // Opens (and, when it has grown past the limit, renews) the file; used by setup and tests.
    Result<void> open_file(std::filesystem::path const& file);
    // The lines from now on also go to `file`, shown as `name` in what the end reports.
    void use_file(std::unique_ptr<LogTarget> file, std::string name);
    // Never waits for the disk.
    void write(LogRecord const& record);
    // Waits up to `limit` until the lines so far are written; for tests.
    bool flush(std::chrono::milliseconds limit) { return m_console.flush(limit) && m_file.flush(limit); }
    void set_end_patience(std::chrono::milliseconds patience) { m_end_patience = patience; }

    static std::string format_line(LogRecord const& record, std::chrono::system_clock::time_point when);

private:
    LogLevel m_level;
    std::chrono::milliseconds m_end_patience { LogWriter::end_patience };
    std::string m_file_name;
    LogWriter m_console;
    LogWriter m_file;
};

// Drops an oversized file so the run begins a new one; exactly the limit stays.
void renew_log_file_if_oversized(std::filesystem::path const& file, std::uintmax_t limit);

}
