/*
 * Declares the greet command handler, which takes its call by value.
 */
#pragma once

#include <shell/command.hpp>

namespace velmora {

void greet(shell::CommandCall call);

}
