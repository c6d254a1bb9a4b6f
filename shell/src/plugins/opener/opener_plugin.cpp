#include "plugins/opener/opener_plugin.hpp"

#include <shell/runtime.hpp>
#include <shell/text.hpp>

#include "page_scripts.hpp"
#include "plugins/http/url_scope.hpp"

#include <gio/gio.h>

#include <array>
#include <cerrno>
#include <memory>
#include <sys/stat.h>

namespace shell {

namespace {

constexpr std::string_view refused_scheme_text
    = "refused to open the link: only http:, https:, mailto: and tel: addresses are opened";
constexpr std::array<std::string_view, 4> openable_schemes = { "http", "https", "mailto", "tel" };
constexpr std::array<std::string_view, 4> default_allowed_urls = { "mailto:*", "tel:*", "http://*", "https://*" };

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using OwnedGError = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(void* memory) const { g_free(memory); }
};
using OwnedGString = std::unique_ptr<char, GFree>;

struct GObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};

bool is_alpha(char character)
{
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z');
}

bool is_scheme_character(char character)
{
    return is_alpha(character) || (character >= '0' && character <= '9') || character == '+' || character == '-'
        || character == '.';
}

Result<void> launch_default_for_uri(char const* uri)
{
    GError* raw_error = nullptr;
    if (g_app_info_launch_default_for_uri(uri, nullptr, &raw_error))
        return {};
    OwnedGError error(raw_error);
    return Error::io(error ? error->message : "the system could not open the link");
}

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

    Runtime::shared().spawn([url = checked.release_value(), responder = std::move(call.responder)]() mutable {
        answer(responder, open_with_default_handler(url));
    });
}

void handle_reveal(CommandCall& call)
{
    auto path = read_string_arg(call, "path");
    if (path.is_error())
        return call.responder.reject_text(path.error().message);
    Runtime::shared().spawn([path = std::filesystem::path(path.release_value()), responder = std::move(call.responder)]() mutable {
        answer(responder, reveal_item_in_dir(path));
    });
}

Result<void> show_items_over_dbus(char const* uri)
{
    GError* raw_error = nullptr;
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    if (!bus)
        return Error::io(OwnedGError(raw_error)->message);
    char const* uris[] = { uri, nullptr };
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.FileManager1",
        "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
        g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw_error);
    if (!reply)
        return Error::io(OwnedGError(raw_error)->message);
    g_variant_unref(reply);
    return {};
}

}

Result<std::string> check_openable_url(std::string_view url)
{
    // Browsers strip blanks and controls around an address and drop tabs and line breaks
    // inside it, so "ht\ntp:" or " javascript:" could read differently to the handler than
    // to this check. Such a text is refused outright.
    for (char const character : url) {
        auto const byte = static_cast<unsigned char>(character);
        if (byte <= 0x20 || byte == 0x7F)
            return Error::denied("refused to open the link: it holds a blank or a control character");
    }
    auto const colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0]))
        return Error::denied(std::string(refused_scheme_text));
    std::string normalized(url);
    for (std::size_t index = 0; index < colon; ++index) {
        if (!is_scheme_character(url[index]))
            return Error::denied(std::string(refused_scheme_text));
        normalized[index] = ascii_lower(url[index]);
    }
    std::string_view const scheme = std::string_view(normalized).substr(0, colon);
    bool known = false;
    for (auto openable : openable_schemes)
        known = known || scheme == openable;
    if (!known)
        return Error::denied(std::string(refused_scheme_text));

    GError* raw_error = nullptr;
    GUri* parsed = g_uri_parse(normalized.c_str(), G_URI_FLAGS_NONE, &raw_error);
    if (!parsed) {
        OwnedGError error(raw_error);
        return Error::denied("refused to open the link: it is not a well-formed address");
    }
    g_uri_unref(parsed);
    if (scheme == "http" || scheme == "https") {
        // A browser reads a backslash as a slash and takes the host after the last "@";
        // refusing both keeps the host it visits the host the scope was checked against.
        if (normalized.find('\\') != std::string::npos)
            return Error::denied("refused to open the link: it holds a backslash");
        auto const parts = *UrlPattern::read_address(normalized, UrlRules::Opener);
        if (!parts.hierarchical || parts.authority.empty())
            return Error::denied("refused to open the link: it names no host");
        if (parts.authority.find('@') != std::string::npos)
            return Error::denied("refused to open the link: it carries a user name");
    }
    return normalized;
}

Result<void> open_with_default_handler(std::string const& url)
{
    auto checked = check_openable_url(url);
    if (checked.is_error())
        return checked.release_error();
    return launch_default_for_uri(checked.value().c_str());
}

Result<void> reveal_item_in_dir(std::filesystem::path const& path)
{
    if (!path.is_absolute())
        return Error::invalid_args("the path to reveal must be absolute");
    struct stat metadata;
    if (::stat(path.c_str(), &metadata) != 0)
        return Error::from_errno(errno);

    GError* raw_error = nullptr;
    OwnedGString uri(g_filename_to_uri(path.c_str(), nullptr, &raw_error));
    if (!uri)
        return Error::invalid_args(OwnedGError(raw_error)->message);
    if (!show_items_over_dbus(uri.get()).is_error())
        return {};

    // Without a file manager on the bus, open the folder that holds the item; that address is
    // a local folder built here, never the page's text.
    OwnedGString folder_uri(g_filename_to_uri(path.parent_path().c_str(), nullptr, &raw_error));
    if (!folder_uri)
        return Error::invalid_args(OwnedGError(raw_error)->message);
    return launch_default_for_uri(folder_uri.get());
}

bool opener_scope_allows(std::string_view url_text, GrantedScopes const& scopes)
{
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
