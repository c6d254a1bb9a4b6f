/*
 * Reads the call's url argument and opens it with the default handler; it rejects with the first
 * error's message, or resolves null.
 */
#include "commands/open_link.hpp"

#include <shell/plugins/opener.hpp>

namespace velmora {

void open_link(shell::CommandCall call)
{
    auto url = shell::read_string_arg(call, "url");
    if (url.is_error())
        return call.responder.reject_text(url.error().message);
    auto opened = shell::open_with_default_handler(url.value());
    if (opened.is_error())
        return call.responder.reject_text(opened.error().message);
    call.responder.resolve(nullptr);
}

}
