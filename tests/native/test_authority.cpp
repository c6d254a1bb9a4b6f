/*
 * Tests how commands are admitted, first by the authority built from the program's compiled grants
 * for the main window and then by a GrantAuthority over a hand-built GrantTable. An admission
 * either fails with ErrorKind::Denied or returns the allow and deny scopes of the command and of
 * its plugin, and the cases compare those lists directly. The last two tests pin the glob syntax
 * used to match window labels and how read_command_name splits a name. The helpers glob and grant
 * turn pattern text into compiled grants.
 */
#include "core/authority.hpp"

#include <build_settings.hpp>

#include <gtest/gtest.h>

using shell::Json;

namespace {

// Global scope that the compiled grants are expected to attach to plugin:opener|open_url: one
// object per URL pattern, in this order.
std::vector<Json> const default_urls { { { "url", "mailto:*" } }, { { "url", "tel:*" } }, { { "url", "http://*" } }, { { "url", "https://*" } } };

// Throws instead of returning an error, so a bad pattern in a test table fails the test at once
// rather than making a grant that matches nothing.
shell::Glob glob(std::string_view pattern)
{
    auto compiled = shell::Glob::compile(pattern);
    if (compiled.is_error())
        throw std::runtime_error(compiled.error().message);
    return compiled.release_value();
}

// Makes a grant for one window pattern. When scope is given, it is a key into
// GrantTable::command_scopes, and that entry's lists are added to an admission only when this
// grant's window matches.
shell::CommandGrant grant(std::string_view window, std::optional<std::uint64_t> scope = std::nullopt)
{
    shell::CommandGrant out;
    out.windows.push_back(glob(window));
    out.scope = scope;
    return out;
}

}

// local says whether the call comes from a page the program serves; a non-local call is refused
// even for commands that need no grant. For each admitted command the scopes are compared exactly,
// and in these grants the command deny list is always empty.
TEST(PermissionAuthority, CompiledGrantsOfTheMainWindow)
{
    auto authority = shell::make_permission_authority();
    ASSERT_NE(authority, nullptr);
    Json const origin = std::string(velmora::settings::service_origin);

    struct Case {
        std::string_view command;
        bool local;
        std::string_view window;
        bool admitted;
        std::vector<Json> command_allow;
        std::vector<Json> global_allow;
    };
    Case const cases[] = {
        { "plugin:log|log", true, "main", true, {}, {} },
        { "plugin:http|fetch", true, "main", true, { origin }, {} },
        { "plugin:http|fetch_read_body", true, "main", true, { origin }, {} },
        { "plugin:fs|exists", true, "main", true, { Json { { "path", "$RESOURCE/*" } } }, {} },
        { "plugin:fs|read_file", true, "main", true, {}, {} },
        { "plugin:opener|open_url", true, "main", true, {}, default_urls },
        { "plugin:window|title", true, "main", true, {}, {} },
        { shell::channel_fetch_command, true, "main", true, {}, {} },
        // The program's own commands need no grant.
        { "greet", true, "main", true, {}, {} },
        { "run_moonlight", true, "main", true, {}, {} },
        // Known to the catalogue, but not granted.
        { "plugin:window|close", true, "main", false, {}, {} },
        { "plugin:opener|open_path", true, "main", false, {}, {} },
        { "plugin:fs|write_file", true, "main", false, {}, {} },
        // Names that only look like granted ones.
        { "plugin:LOG|log", true, "main", false, {}, {} },
        { "plugin:log|log ", true, "main", false, {}, {} },
        { "plugin:log|", true, "main", false, {}, {} },
        { "plugin:log", true, "main", false, {}, {} },
        { "plugin:|log", true, "main", false, {}, {} },
        { "plugin:core|log", true, "main", false, {}, {} },
        // Another window.
        { "plugin:log|log", true, "other", false, {}, {} },
        { "plugin:log|log", true, "", false, {}, {} },
        { "plugin:log|log", true, "main2", false, {}, {} },
        // A page the program does not serve gets nothing, its own commands included.
        { "plugin:log|log", false, "main", false, {}, {} },
        { "plugin:http|fetch", false, "main", false, {}, {} },
        { "plugin:opener|open_url", false, "main", false, {}, {} },
        { shell::channel_fetch_command, false, "main", false, {}, {} },
        { "greet", false, "main", false, {}, {} },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(std::string(entry.command) + (entry.local ? " local " : " remote ") + std::string(entry.window));
        auto admitted = authority->admit(entry.command, entry.local, entry.window);
        ASSERT_EQ(!admitted.is_error(), entry.admitted);
        if (admitted.is_error()) {
            EXPECT_EQ(admitted.error().kind, shell::ErrorKind::Denied);
            // A refusal's message must contain the command name; the exact wording is pinned once,
            // after the loop.
            EXPECT_NE(admitted.error().message.find(entry.command), std::string::npos) << admitted.error().message;
            continue;
        }
        EXPECT_EQ(admitted.value().command.allow, entry.command_allow);
        EXPECT_TRUE(admitted.value().command.deny.empty());
        EXPECT_EQ(admitted.value().global.allow, entry.global_allow);
    }

    auto refused = authority->admit("plugin:window|close", true, "main");
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().message, "plugin:window|close not allowed on window \"main\"");
}

// Scopes come only from grants whose window pattern matches. For main, grant 1 adds one allowed
// path and the unscoped grant adds nothing. For tool-a and tool-, grant 2 adds one allow and one
// deny. Patterns must match the whole label case-sensitively, so toolbox and MAIN are refused. The
// fs global scope comes with every admission, which is why each one has exactly one global deny.
TEST(PermissionAuthority, MatchesWindowsByPatternAndTakesScopesOfMatchingGrantsOnly)
{
    shell::GrantTable table;
    table.allowed["plugin:fs|exists"] = { grant("main"), grant("main", 1), grant("tool-*", 2) };
    table.allowed["plugin:fs|read_file"] = { grant("*") };
    table.denied["plugin:fs|read_file"] = { grant("tool-?") };
    table.command_scopes[1] = { { Json { { "path", "$RESOURCE/*" } } }, {} };
    table.command_scopes[2] = { { Json { { "path", "$HOME/**" } } }, { Json { { "path", "$HOME/.ssh/**" } } } };
    table.global_scopes["fs"] = { {}, { Json { { "path", "$TEMP/**" } } } };
    shell::GrantAuthority authority({}, std::move(table));

    struct Case {
        std::string_view command;
        std::string_view window;
        bool admitted;
        std::size_t command_allow;
        std::size_t command_deny;
    };
    Case const cases[] = {
        { "plugin:fs|exists", "main", true, 1, 0 },
        { "plugin:fs|exists", "tool-a", true, 1, 1 },
        { "plugin:fs|exists", "tool-", true, 1, 1 },
        { "plugin:fs|exists", "toolbox", false, 0, 0 },
        { "plugin:fs|exists", "MAIN", false, 0, 0 },
        { "plugin:fs|read_file", "anything", true, 0, 0 },
        // A matching deny grant wins over the allow grant.
        { "plugin:fs|read_file", "tool-b", false, 0, 0 },
        { "plugin:fs|read_file", "tool-bb", true, 0, 0 },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(std::string(entry.command) + " " + std::string(entry.window));
        // Every call is local, so only the window label and the table decide.
        auto admitted = authority.admit(entry.command, true, entry.window);
        ASSERT_EQ(!admitted.is_error(), entry.admitted);
        if (admitted.is_error())
            continue;
        EXPECT_EQ(admitted.value().command.allow.size(), entry.command_allow);
        EXPECT_EQ(admitted.value().command.deny.size(), entry.command_deny);
        ASSERT_EQ(admitted.value().global.deny.size(), 1u);
    }
}

// A pattern must match the whole label. A star may match nothing, a question mark exactly one
// character, brackets a set, a range or a negated set, and a backslash makes the next character
// literal. An unclosed bracket, a trailing backslash and a bare [! do not compile.
TEST(WindowPattern, GlobSyntax)
{
    struct Case {
        std::string_view pattern;
        std::string_view label;
        bool matches;
    };
    Case const cases[] = {
        { "main", "main", true }, { "main", "mai", false }, { "main", "mainx", false },
        { "*", "", true }, { "w-*", "w-", true }, { "w-*-x", "w-a-b-x", true }, { "w-*-x", "w-a-b-y", false },
        { "?ain", "main", true }, { "?ain", "ain", false },
        { "[mn]ain", "nain", true }, { "[!m]ain", "main", false }, { "[a-c]1", "b1", true }, { "[a-c]1", "d1", false },
        { "\\*", "*", true }, { "\\*", "x", false },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(std::string(entry.pattern) + " ~ " + std::string(entry.label));
        EXPECT_EQ(glob(entry.pattern).matches(entry.label), entry.matches);
    }
    for (auto bad : { "[main", "main\\", "[!" }) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(shell::Glob::compile(bad).is_error());
    }
}

// Only names that begin with plugin: in exactly that case are plugin commands. They split at the
// first bar, so later bars stay in the command, either side may be empty, and a plugin name with
// no bar cannot be read at all. Any other name is read whole as the command, with an empty plugin.
TEST(CommandName, SplitAtTheFirstBarOnly)
{
    struct Row {
        std::string_view full;
        bool read;
        bool of_plugin;
        std::string_view plugin;
        std::string_view command;
    };
    Row const rows[] = {
        { "plugin:http|fetch", true, true, "http", "fetch" },
        { "plugin:a|b|c", true, true, "a", "b|c" },
        { "plugin:|log", true, true, "", "log" },
        { "plugin:log|", true, true, "log", "" },
        { "plugin:log", false, false, "", "" },
        { "greet", true, false, "", "greet" },
        { "Plugin:log|log", true, false, "", "Plugin:log|log" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.full));
        auto name = shell::read_command_name(row.full);
        ASSERT_EQ(name.has_value(), row.read);
        if (!name)
            continue;
        EXPECT_EQ(name->full, row.full);
        EXPECT_EQ(name->of_plugin, row.of_plugin);
        EXPECT_EQ(name->plugin, row.plugin);
        EXPECT_EQ(name->command, row.command);
    }
}
