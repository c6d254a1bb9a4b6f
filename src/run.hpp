#pragma once

#include <shell/app.hpp>

namespace velmora {

// Opens the null device on whichever of descriptors 0, 1 and 2 is closed, so the first file
// the program opens never takes one of them, and lets no closed pipe end the process.
void open_missing_standard_streams();

// Configures the shell, builds the context on its own thread and runs the window until it closes
// or a termination request (SIGTERM, SIGINT, SIGHUP) ends the program, with exit code 0.
[[noreturn]] void run();

// The builder with the program's plugins, set-up hook and dispatcher, before any context exists.
shell::Builder configure_builder();

}
