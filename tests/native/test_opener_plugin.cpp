#include "plugins/opener/opener_plugin.hpp"
#include "support/command_reply.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

using namespace std::literals;
using shell::GrantedScopes;
using shell::Json;

namespace {

GrantedScopes scopes(std::vector<Json> command_allow, std::vector<Json> command_deny = {},
    std::vector<Json> global_allow = {}, std::vector<Json> global_deny = {})
{
    return { { std::move(command_allow), std::move(command_deny) }, { std::move(global_allow), std::move(global_deny) } };
}

Json url(std::string_view glob)
{
    return { { "url", glob } };
}

struct Handled {
    bool handled;
    std::future<Reply> reply;
    bool answered_at_once;
};

Handled handle(std::string_view command, Json args, GrantedScopes const& granted)
{
    auto slot = reply_slot();
    shell::CommandCall call;
    call.name = std::string(command);
    call.args = std::move(args);
    call.responder = std::move(slot.responder);
    shell::OpenerPlugin plugin;
    Handled result { plugin.handle(command, call, granted), std::move(slot.reply), false };
    result.answered_at_once = call.responder.answered();
    return result;
}

}

TEST(OpenerScope, AdmitsAUrlThatAnAllowEntryMatchesAndNoDenyEntryDoes)
{
    struct Case {
        std::string_view url;
        GrantedScopes scopes;
        bool allowed;
    };
    auto const service = scopes({ url("https://velmora.example/*") });
    auto const mail_but_spam = scopes({}, { url("mailto:spam@*") }, { "mailto:*" });
    auto const subdomains = scopes({}, {}, { url("https://*.velmora.example/*") });
    auto const deny_only = scopes({}, {}, {}, { url("https://evil.example/*") });
    std::vector<Case> const cases = {
        // Nothing granted yet: the four openable schemes.
        { "https://velmora.example/help", {}, true },
        { "http://127.0.0.1:8787/", {}, true },
        { "mailto:support@velmora.example", {}, true },
        { "tel:+84901234567", {}, true },
        { "ftp://velmora.example/", {}, false },
        { "https:velmora.example", {}, false },
        { "file:///etc/passwd", {}, false },
        // An origin given by a glob cannot be reached through a look-alike.
        { "https://velmora.example/billing/orders?id=1", service, true },
        { "https://velmora.example.evil.example/", service, false },
        { "https://evil.example/?next=https://velmora.example/", service, false },
        { "http://velmora.example/billing", service, false },
        { "https://velmora.example", service, true },
        { "https://VELMORA.Example/billing", service, true },
        { "mailto:support@velmora.example", service, false },
        // Command and global scopes both count; a deny entry wins.
        { "mailto:support@velmora.example", mail_but_spam, true },
        { "mailto:spam@velmora.example", mail_but_spam, false },
        { "https://velmora.example/", mail_but_spam, false },
        { "https://pay.velmora.example/checkout", subdomains, true },
        { "https://velmora.example/checkout", subdomains, false },
        { "https://evil.example/x.velmora.example/", subdomains, false },
        { "https://evil.example#.velmora.example/", subdomains, false },
        { "https://evil.example?.velmora.example/", subdomains, false },
        { "https://pay.velmora.example:8443/", subdomains, false },
        { "https://evil.example/x", deny_only, false },
        { "https://velmora.example/", deny_only, false },
        // '?' stands for one character; entries of another shape grant nothing.
        { "tel:+8490", scopes({ url("tel:+84??") }), true },
        { "tel:+849", scopes({ url("tel:+84??") }), false },
        { "https://velmora.example/", scopes({ Json { { "path", "*" } }, 5, url("") }), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " with " + Json(c.scopes.command.allow).dump() + Json(c.scopes.command.deny).dump()
            + Json(c.scopes.global.allow).dump() + Json(c.scopes.global.deny).dump());
        EXPECT_EQ(shell::opener_scope_allows(c.url, c.scopes), c.allowed);
    }
}

TEST(OpenerPlugin, RefusesBeforeOpeningAnything)
{
    struct Case {
        Json args;
        GrantedScopes scopes;
        std::string_view rejection_prefix;
    };
    auto const mail_only = scopes({}, {}, { url("mailto:*") });
    std::vector<Case> const cases = {
        { { { "url", "https://velmora.example/" }, { "with", "xterm" } }, {}, "opening a link with a named program is not allowed" },
        { { { "url", "https://velmora.example/" }, { "with", "" } }, {}, "opening a link with a named program is not allowed" },
        { { { "url", "https://velmora.example/" }, { "with", nullptr } }, mail_only, "the opener's scope does not allow" },
        { { { "url", "javascript:alert(1)" } }, scopes({ url("*") }), "refused to open the link" },
        { { { "url", "  https://velmora.example/" } }, scopes({ url("*") }), "refused to open the link" },
        { { { "url", "HTTPS://velmora.example/" } }, mail_only, "the opener's scope does not allow" },
        { { { "url", 5 } }, {}, "invalid args `url`" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto result = handle("open_url", c.args, c.scopes);
        EXPECT_TRUE(result.handled);
        ASSERT_TRUE(result.answered_at_once);
        auto reply = result.reply.get();
        EXPECT_FALSE(reply.ok);
        EXPECT_TRUE(reply.value.get<std::string>().starts_with(c.rejection_prefix)) << reply.value;
    }
}

TEST(OpenerPlugin, RevealsOnlyAnExistingAbsolutePath)
{
    struct Case {
        std::string_view path;
        std::string_view rejection;
    };
    for (auto const& c : { Case { "relative/moonlight.exe", "the path to reveal must be absolute" },
             Case { "/nonexistent/velmora/moonlight.exe", "No such file or directory (os error 2)" } }) {
        SCOPED_TRACE(c.path);
        auto result = handle("reveal_item_in_dir", { { "path", c.path } }, {});
        EXPECT_TRUE(result.handled);
        auto reply = result.reply.get();
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, c.rejection);
    }
}

TEST(OpenerPlugin, LeavesOtherCommandsUntouched)
{
    for (auto command : { "open_path"sv, "Open_url"sv, "open_url "sv, "reveal"sv, ""sv }) {
        SCOPED_TRACE(command);
        auto result = handle(command, { { "url", "https://velmora.example/" } }, {});
        EXPECT_FALSE(result.handled);
        EXPECT_FALSE(result.answered_at_once);
    }
}
