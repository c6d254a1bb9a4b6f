/*
 * Routes invokes by name: run_moonlight and open_link move the call into a task on the shared
 * runtime, while greet runs at once on the calling thread. Each name is tested before the call is
 * moved.
 */
#include "dispatcher.hpp"

#include "commands/greet.hpp"
#include "commands/open_link.hpp"
#include "commands/run_moonlight.hpp"

#include <shell/runtime.hpp>

namespace velmora {

bool handle_invoke(shell::CommandCall& call)
{
    std::string_view name = call.name;
    if (name == "run_moonlight") {
        shell::Runtime::shared().spawn([call = std::move(call)]() mutable { run_moonlight(std::move(call)); });
        return true;
    }
    if (name == "open_link") {
        shell::Runtime::shared().spawn([call = std::move(call)]() mutable { open_link(std::move(call)); });
        return true;
    }
    if (name == "greet") {
        greet(std::move(call));
        return true;
    }
    return false;
}

}
