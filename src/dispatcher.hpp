#pragma once

#include <shell/command.hpp>

namespace velmora {

// The program's own commands. Returns false, leaving the call untouched, for any other name.
bool handle_invoke(shell::CommandCall& call);

}
