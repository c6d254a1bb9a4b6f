#pragma once

#include <shell/command.hpp>

namespace velmora {

// Opens the call's `url` with the system's default handler and answers null. Only http:,
// https:, mailto: and tel: addresses are opened; anything else is rejected unopened. The
// body of a task: it blocks until the handler has been started.
void open_link(shell::CommandCall call);

}
