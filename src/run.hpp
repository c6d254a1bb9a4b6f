#pragma once

#include <shell/app.hpp>

namespace velmora {

// Configures the shell, builds the context on its own thread and runs the window until it closes.
[[noreturn]] void run();

// The builder with the program's plugins, set-up hook and dispatcher, before any context exists.
shell::Builder configure_builder();

}
