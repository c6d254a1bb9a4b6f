#include "commands/greet.hpp"

#include <shell/platform.hpp>

namespace velmora {

void greet(shell::CommandCall call)
{
    auto name = shell::read_string_arg(call, "name");
    if (name.is_error())
        return call.responder.reject_text(name.error().message);
    auto greeting = "Hello, " + name.value() + "! You've been greeted from C++!";
    shell::print_line(greeting);
    call.responder.resolve(greeting);
}

}
