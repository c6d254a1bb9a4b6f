/*
 * Serves two page commands: opening a link with the system's default handler, and showing a file
 * in its folder. A link is passed on only after its argument is read, a named program is refused,
 * its scheme is checked and the opener's granted scopes admit it. The blocking system calls run as
 * tasks on the shared runtime, which own the responder and answer the page when they finish.
 */
#include "plugins/opener/opener_plugin.hpp"

#include <shell/platform.hpp>
#include <shell/runtime.hpp>
#include <shell/text.hpp>

#include "page_scripts.hpp"
#include "plugins/http/url_scope.hpp"

#include <array>

namespace shell {

namespace {

// Applies only when neither the command nor the global scope has any allow or deny entry.
constexpr std::array<std::string_view, 4> default_allowed_urls = { "mailto:*", "tel:*", "http://*", "https://*" };

// A failure rejects with its message; success resolves with null.
void answer(Responder& responder, Result<void> const& outcome)
{
    if (outcome.is_error())
        responder.reject_text(outcome.error().message);
    else
        responder.resolve(nullptr);
}

void handle_open_url(CommandCall& call, GrantedScopes const& scopes)
{
    auto url = read_string_arg(call, "url");
    if (url.is_error())
        return call.responder.reject_text(url.error().message);
    // Only the system's default handler may open a link: naming a program would let the page
    // choose what runs.
    auto with = call.args.find("with");
    if (with != call.args.end() && !with->is_null())
        return call.responder.reject_text("opening a link with a named program is not allowed");
    auto checked = check_openable_url(url.value());
    if (checked.is_error())
        return call.responder.reject_text(checked.error().message);
    if (!opener_scope_allows(checked.value(), scopes))
        return call.responder.reject_text("the opener's scope does not allow opening this link");

    // The responder moves into the task, so the call's responder must not be used after this line.
    Runtime::shared().spawn([url = checked.release_value(), responder = std::move(call.responder)]() mutable {
        answer(responder, open_with_default_handler(url));
    });
}

void handle_reveal(CommandCall& call)
{
    auto path = read_string_arg(call, "path");
    if (path.is_error())
        return call.responder.reject_text(path.error().message);
    Runtime::shared().spawn([path = path_from_text(path.value()), responder = std::move(call.responder)]() mutable {
        answer(responder, reveal_item_in_dir(path));
    });
}

}

bool opener_scope_allows(std::string_view url_text, GrantedScopes const& scopes)
{
    // Any single entry turns the defaults off: with only a deny entry, no allow entry matches and
    // every link is refused.
    bool const nothing_granted = scopes.command.allow.empty() && scopes.command.deny.empty()
        && scopes.global.allow.empty() && scopes.global.deny.empty();
    if (nothing_granted) {
        ScopeSet defaults;
        for (auto pattern : default_allowed_urls)
            defaults.allow.emplace_back(std::string(pattern));
        return UrlScope::compile(defaults, {}, UrlRules::Opener).admits(url_text);
    }
    return UrlScope::compile(scopes.command, scopes.global, UrlRules::Opener).admits(url_text);
}

std::string_view OpenerPlugin::page_script() const
{
    return page_scripts::opener_click;
}

bool OpenerPlugin::handle(std::string_view command, CommandCall& call, GrantedScopes const& scopes)
{
    // True means the command belonged to this plugin, whether it was answered with success or
    // rejection.
    if (command == "open_url") {
        handle_open_url(call, scopes);
        return true;
    }
    if (command == "reveal_item_in_dir") {
        handle_reveal(call);
        return true;
    }
    return false;
}

}
