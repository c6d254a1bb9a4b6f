#pragma once

#include <shell/log.hpp>
#include <shell/plugin.hpp>

#include <memory>

namespace shell {

// Records at or above `level` go to standard output and to the program's log file.
std::unique_ptr<Plugin> make_log_plugin(LogLevel level = LogLevel::Info);

}
