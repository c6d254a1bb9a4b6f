#include "commands/greet.hpp"

#include <shell/platform.hpp>

#include <string_view>

namespace velmora {

void greet(shell::CommandCall call)
{
    constexpr std::string_view opening = "Hello, ";
    constexpr std::string_view closing = "! You've been greeted from C++!";
    // Read in place: a long name is copied once, into the greeting.
    auto named = call.args.find("name");
    if (named == call.args.end() || !named->is_string())
        return call.responder.reject_text(shell::read_string_arg(call, "name").error().message);
    auto const& name = named->get_ref<std::string const&>();
    std::string greeting;
    greeting.reserve(opening.size() + name.size() + closing.size());
    greeting.append(opening).append(name).append(closing);
    // The line is out before the answer: whoever sees the answer can rely on it.
    shell::print_line(greeting);
    call.responder.resolve(shell::Json(std::move(greeting)));
}

}
