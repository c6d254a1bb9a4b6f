#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

enum class LogLevel : int {
    Trace = 1,
    Debug = 2,
    Info = 3,
    Warn = 4,
    Error = 5,
};

struct LogRecord {
    LogLevel level { LogLevel::Info };
    std::string target;
    std::string message;
    std::optional<std::string> location;
    std::optional<std::string> file;
    std::optional<std::uint64_t> line;
    std::vector<std::pair<std::string, std::string>> key_values;
};

// Hands the record to the installed log facility; before one is installed, records are dropped.
void log(LogRecord record);
void log(LogLevel level, std::string_view target, std::string message);

std::string_view level_text(LogLevel level);

}
