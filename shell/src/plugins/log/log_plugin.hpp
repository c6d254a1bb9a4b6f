#pragma once

#include <shell/log.hpp>
#include <shell/plugin.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace shell {

// Writes records at or above the level to standard output and to PRODUCT.log in the log folder.
class LogPlugin final : public Plugin {
public:
    static constexpr std::uintmax_t max_file_size_at_start = 40000;

    explicit LogPlugin(LogLevel level = LogLevel::Info);
    ~LogPlugin() override;

    void set_level(LogLevel level) { m_level = level; }
    LogLevel level() const { return m_level; }

    std::string_view name() const override { return "log"; }
    Result<void> setup(App& app) override;
    bool handle(std::string_view command, CommandCall& call, GrantedScopes const& scopes) override;

    // Opens (and, when it has grown past the limit, renews) the file; used by setup and tests.
    Result<void> open_file(std::filesystem::path const& file);
    void write(LogRecord const& record);

    static std::string format_line(LogRecord const& record, std::chrono::system_clock::time_point when);

private:
    LogLevel m_level;
    std::mutex m_mutex;
    std::FILE* m_file { nullptr };
};

// Drops an oversized file so the run begins a new one; exactly the limit stays.
void renew_log_file_if_oversized(std::filesystem::path const& file, std::uintmax_t limit);

}
