#include "commands/greet.hpp"

#include <shell/platform.hpp>
#include <shell/text.hpp>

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
    // The answer's text is written once; when nothing in it needed escaping, the line is that
    // text within its quotes.
    bool escaped = false;
    auto text = shell::json_string_text({ opening, name, closing }, &escaped);
    // The name is the page's: on standard output it is written as the log writes outside text,
    // so it can neither steer a terminal nor pass for a log line.
    // The line is out before the answer: whoever sees the answer can rely on it.
    if (!escaped && !shell::needs_line_escape(name)) {
        shell::print_line(std::string_view(text).substr(1, text.size() - 2));
    } else {
        std::string line(opening);
        shell::append_line_escaped(line, name);
        shell::print_line(line.append(closing));
    }
    call.responder.resolve_json_text(std::move(text));
}

}
