#pragma once

#include <shell/log.hpp>

#include <functional>

namespace shell {

// The log facility installs itself here; `shell::log` hands every record to it.
void set_log_sink(std::function<void(LogRecord const&)> sink);

}
