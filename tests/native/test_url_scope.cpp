#include "core/authority.hpp"
#include "context/permissions.hpp"
#include "plugins/http/url_scope.hpp"

#include <build_settings.hpp>

#include <gtest/gtest.h>

using shell::Json;
using shell::ScopeSet;

namespace {

struct Case {
    std::string url;
    bool admitted;
};

std::string upper(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}

// Runs through the compiled grant of the fetch command, so the origin the build was given
// is the one tested.
TEST(UrlScope, FetchReachesOnlyTheServiceOrigin)
{
    auto authority = shell::make_permission_authority();
    auto scopes = authority->admit("plugin:http|fetch", true, "main");
    ASSERT_FALSE(scopes.is_error()) << scopes.error().message;

    std::string const origin(velmora::settings::service_origin);
    auto parsed = shell::parse_scope_url(origin);
    ASSERT_FALSE(parsed.is_error()) << parsed.error().message;
    auto const& scheme = parsed.value().scheme;
    auto const& host = parsed.value().host;
    auto const& port = parsed.value().port;
    std::string const other_scheme = scheme == "https" ? "http" : "https";
    std::string const other_port = std::to_string(std::stoi(port) + 1);
    std::string const authority_text = host + ":" + port;
    // Leaving the port out names the same origin only when the origin uses the default one.
    bool const on_default_port = shell::parse_scope_url(scheme + "://" + host).value().port == port;

    Case const cases[] = {
        // Everything under the origin.
        { origin, true },
        { origin + "/", true },
        { origin + "/api/auth/get-session", true },
        { origin + "/rpc/matching/getCurrent?input=%7B%7D#top", true },
        { origin + "/../../etc/passwd", true },
        { origin + "/%2e%2e/%2E%2E/rpc", true },
        { origin + "/a%2Fb", true },
        { upper(scheme) + "://" + upper(host) + ":" + port + "/rpc", true },
        { scheme + "://" + host + ":0" + port + "/rpc", true },
        // Another scheme or port on the same host.
        { other_scheme + "://" + authority_text + "/rpc", false },
        { scheme + "://" + host + ":" + other_port + "/rpc", false },
        { scheme + "://" + host + "/rpc", on_default_port },
        { "ws://" + authority_text + "/", false },
        // Another host that starts or ends like it.
        { scheme + "://" + authority_text + ".evil.com/", false },
        { scheme + "://" + host + ".evil.com:" + port + "/", false },
        { scheme + "://evil" + host + ":" + port + "/", false },
        { scheme + "://evil.com/" + authority_text, false },
        { scheme + "://evil.com/?" + origin, false },
        { scheme + "://evil.com#" + authority_text, false },
        // User information, either way round.
        { scheme + "://" + authority_text + "@evil.com/", false },
        { scheme + "://evil.com@" + authority_text + "/", false },
        { scheme + "://user:pass@" + authority_text + "/", false },
        { scheme + "://@" + authority_text + "/", false },
        { scheme + "://" + authority_text + "%40evil.com/", false },
        // Spellings of the host that name something else.
        { scheme + "://" + host + ".:" + port + "/", false },
        { scheme + "://" + host + "%2e:" + port + "/", false },
        { scheme + "://" + host + "%00.evil.com:" + port + "/", false },
        { scheme + "://[::1]:" + port + "/", false },
        { scheme + "://[::ffff:7f00:1]:" + port + "/", false },
        { scheme + "://[::1%25lo]:" + port + "/", false },
        // Backslashes, white space, control characters.
        { scheme + ":\\\\" + authority_text + "/", false },
        { scheme + "://evil.com\\@" + authority_text + "/", false },
        { scheme + "://" + authority_text + "\\@evil.com/", false },
        { " " + origin + "/", false },
        { origin + "/\n", false },
        { origin + "/rpc\t", false },
        { scheme + "://" + host + "\r:" + port + "/", false },
        // Not an absolute address of that origin at all.
        { "", false },
        { "//" + authority_text + "/", false },
        { "/rpc", false },
        { scheme + ":" + authority_text + "/", false },
        { scheme + ":/" + authority_text + "/", false },
        { "javascript:fetch('" + origin + "')", false },
        { "file:///etc/passwd", false },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.url);
        EXPECT_EQ(shell::url_in_scope(entry.url, scopes.value().command, scopes.value().global), entry.admitted);
    }

    // The other fetch commands carry the same scope; a command without one reaches nothing.
    auto send = authority->admit("plugin:http|fetch_send", true, "main");
    ASSERT_FALSE(send.is_error());
    EXPECT_TRUE(shell::url_in_scope(origin + "/rpc", send.value().command, send.value().global));
    EXPECT_FALSE(shell::url_in_scope(origin + "/rpc", {}, {}));
}

TEST(UrlScope, PatternPartsAndDenyBeforeAllow)
{
    ScopeSet const command {
        { "https://api.velmora.example/rpc/*", Json { { "url", "https://api.velmora.example/files/*/meta" } },
            "https://api.velmora.example/docs/**/index.html", "https://*.cdn.velmora.example", "https://api.velmora.example/search?q=*",
            "https://api.velmora.example/page#top", "http://*", Json { { "path", "https://ignored.example" } }, Json(42) },
        { "https://api.velmora.example/rpc/admin/*" },
    };
    ScopeSet const global { { "mailto:*" }, { "http://blocked.example" } };

    Case const cases[] = {
        { "https://api.velmora.example/rpc/matching", true },
        { "https://api.velmora.example/rpc/a/b/c", true },
        { "https://api.velmora.example:443/rpc/x", true },
        { "HTTPS://API.Velmora.Example/rpc/x", true },
        { "https://api.velmora.example:8443/rpc/x", false },
        { "https://api.velmora.example/rpc", false },
        { "https://api.velmora.example/rpcx", false },
        // The deny entry holds however the path is spelt.
        { "https://api.velmora.example/rpc/admin/users", false },
        { "https://api.velmora.example/rpc/%61dmin/users", false },
        { "https://api.velmora.example/rpc/./admin/users", false },
        { "https://api.velmora.example/rpc/x/../admin/users", false },
        { "https://api.velmora.example/rpc/admin%2Fusers", false },
        { "https://api.velmora.example/rpc/x%2F..%2Fadmin/users", false },
        // "*" inside the path stays within one segment, "**" does not.
        { "https://api.velmora.example/files/42/meta", true },
        { "https://api.velmora.example/files/4/2/meta", false },
        { "https://api.velmora.example/docs/index.html", true },
        { "https://api.velmora.example/docs/a/b/index.html", true },
        { "https://api.velmora.example/docs/a/b/other.html", false },
        // Subdomains only, never the bare suffix or a look-alike.
        { "https://img.cdn.velmora.example/logo.png", true },
        { "https://a.b.cdn.velmora.example/", true },
        { "https://cdn.velmora.example/", false },
        { "https://evilcdn.velmora.example/", false },
        { "https://img.cdn.velmora.example.evil.com/", false },
        // Query and fragment: a pattern without one takes any.
        { "https://api.velmora.example/search?q=cards", true },
        { "https://api.velmora.example/search?page=2", false },
        { "https://api.velmora.example/search", false },
        { "https://api.velmora.example/page#top", true },
        { "https://api.velmora.example/page#bottom", false },
        { "https://api.velmora.example/rpc/x?any=1#any", true },
        // "http://*" takes any host and port of that scheme only.
        { "http://anything.example:8080/x", true },
        { "https://anything.example/", false },
        { "http://blocked.example/", false },
        { "http://blocked.example:8080/", true },
        // Opaque addresses match opaque patterns only.
        { "mailto:someone@velmora.example", true },
        { "tel:+84123", false },
        { "https://ignored.example/", false },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.url);
        EXPECT_EQ(shell::url_in_scope(entry.url, command, global), entry.admitted);
    }
}

// Patterns with many stars once took minutes on one long path; each row must simply finish.
TEST(UrlScope, ManyStarsAgainstLongAddresses)
{
    std::string const long_path(200, 'a');
    struct Row {
        std::string pattern;
        std::string url;
        bool admitted;
    };
    std::vector<Row> const rows {
        { "http://127.0.0.1:8787/*a*a*a*a*a*b", "http://127.0.0.1:8787/" + long_path, false },
        { "http://127.0.0.1:8787/*a*a*a*a*a*a", "http://127.0.0.1:8787/" + long_path, true },
        { "http://127.0.0.1:8787/**a**a**a**a**a**b", "http://127.0.0.1:8787/" + long_path + "/" + long_path, false },
        { "http://127.0.0.1:8787/**/a**/a**/a**/a**/b", "http://127.0.0.1:8787/" + long_path + "/" + long_path, false },
        { "http://127.0.0.1:8787/*?q=*a*a*a*a*a*a*b", "http://127.0.0.1:8787/x?q=" + long_path, false },
        { "http://127.0.0.1:8787/*#*a*a*a*a*a*a*b", "http://127.0.0.1:8787/x#" + long_path, false },
        { "mailto:*a*a*a*a*a*a*b", "mailto:" + long_path, false },
        { "mailto:*a*a*a*a*a*a*a", "mailto:" + long_path, true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.pattern);
        ScopeSet const scope { { row.pattern }, {} };
        EXPECT_EQ(shell::url_in_scope(row.url, scope, {}), row.admitted);
    }
}

// One table for both readings of a pattern, where the fetch layer's and the opener's differ.
TEST(UrlScope, FetchAndOpenerRulesSideBySide)
{
    struct Row {
        std::string pattern;
        std::string url;
        bool fetch;
        bool opener;
    };
    std::vector<Row> const rows {
        // A path "*" stays in its segment for the fetch layer only.
        { "https://velmora.example/a/*", "https://velmora.example/a/b", true, true },
        { "https://velmora.example/a/*/c", "https://velmora.example/a/b/x/c", false, true },
        // The fetch layer fills in default ports and folds dot segments; the opener reads as written.
        { "https://velmora.example/a/*", "https://velmora.example:443/a/b", true, false },
        { "https://velmora.example/a/*", "https://velmora.example/x/../a/b", true, false },
        { "https://velmora.example/a/*", "https://velmora.example/%61/b", true, false },
        // Hosts: "*." means subdomains for both; the opener's host is a glob over host and port.
        { "https://*.velmora.example/*", "https://pay.velmora.example/x", true, true },
        { "https://*.velmora.example/*", "https://pay.velmora.example:8443/x", false, false },
        // A path of "/" is any path for the fetch layer, "/" alone for the opener.
        { "https://*.velmora.example/", "https://pay.velmora.example/x", true, false },
        { "https://*velmora.example/", "https://evilvelmora.example/", false, true },
        { "https://velmora.example:*/", "https://velmora.example:8443/", true, true },
        // Query: the fetch layer takes any when the pattern names none; for the opener it is
        // part of one glob with the path.
        { "https://velmora.example/a", "https://velmora.example/a?x=1", true, false },
        { "https://velmora.example/a*", "https://velmora.example/a?x=1", true, true },
        { "https://velmora.example/a?x=2", "https://velmora.example/a?x=1", false, false },
        { "https://velmora.example/a?x=*", "https://velmora.example/a?x=1", true, true },
        // Opaque addresses and "?" read alike.
        { "tel:+84??", "tel:+8490", true, true },
        { "tel:+84??", "tel:+849", false, false },
        // Neither lets a host glob reach into the path.
        { "https://*.velmora.example/*", "https://evil.example/.velmora.example/", false, false },
        // The fetch layer refuses what it would have to guess about; the opener's own checks do that before.
        { "https://*", "https://user@velmora.example/", false, true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.pattern + " against " + row.url);
        ScopeSet const scope { { row.pattern }, {} };
        EXPECT_EQ(shell::UrlScope::compile(scope, {}, shell::UrlRules::Fetch).admits(row.url), row.fetch) << "fetch";
        EXPECT_EQ(shell::UrlScope::compile(scope, {}, shell::UrlRules::Opener).admits(row.url), row.opener) << "opener";
    }
}

// The program's authority reads the HTTP plugin's and the opener's patterns once, when it is
// built: every call is handed the same compiled form, and that form is what decides.
TEST(UrlScope, TheProgramsAuthorityCompilesUrlScopesOnce)
{
    auto authority = velmora::make_authority();
    std::string const origin(velmora::settings::service_origin);
    struct Row {
        std::string command;
        shell::UrlRules rules;
        std::string admitted;
        std::string refused;
    };
    std::vector<Row> const rows {
        { "plugin:http|fetch", shell::UrlRules::Fetch, origin + "/rpc", "https://elsewhere.example/" },
        { "plugin:http|fetch_send", shell::UrlRules::Fetch, origin + "/api/auth/get-session", "https://elsewhere.example/" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.command);
        auto first = authority->admit(row.command, true, "main");
        auto second = authority->admit(row.command, true, "main");
        ASSERT_FALSE(first.is_error()) << first.error().message;
        ASSERT_FALSE(second.is_error());
        auto& scopes = first.value();
        ASSERT_FALSE(scopes.command.compiled.empty());
        EXPECT_EQ(scopes.command.compiled, second.value().command.compiled);
        for (auto const& part : scopes.command.compiled)
            EXPECT_NE(std::dynamic_pointer_cast<shell::CompiledUrlEntries const>(part), nullptr);

        // Without its entries as text, the compiled form alone still decides.
        scopes.command.allow.clear();
        scopes.command.deny.clear();
        EXPECT_TRUE(shell::url_in_scope(row.admitted, scopes.command, scopes.global));
        EXPECT_FALSE(shell::url_in_scope(row.refused, scopes.command, scopes.global));
    }

    // The opener's global scope, under the opener's rules.
    auto opener = authority->admit("plugin:opener|open_url", true, "main");
    auto again = authority->admit("plugin:opener|open_url", true, "main");
    ASSERT_FALSE(opener.is_error()) << opener.error().message;
    ASSERT_EQ(opener.value().global.compiled.size(), 1u);
    EXPECT_EQ(opener.value().global.compiled, again.value().global.compiled);
    auto part = std::dynamic_pointer_cast<shell::CompiledUrlEntries const>(opener.value().global.compiled[0]);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->rules, shell::UrlRules::Opener);
}
