/*
 * Builds the log plugin at the given level.
 */
#include <shell/plugins/log.hpp>

#include "plugins/log/log_plugin.hpp"

namespace shell {

std::unique_ptr<Plugin> make_log_plugin(LogLevel level)
{
    return std::make_unique<LogPlugin>(level);
}

}
