/*
 * Decides whether a page may call a command, using allow and deny grants keyed by the command's
 * full name, and gathers the scopes that a granted plugin command runs under. The constructor
 * compiles each plugin's scopes once, with that plugin's compiler. admit then checks, in order,
 * that the page is local, the shell's own commands, the channel fetch, the deny grants and the
 * allow grants. It merges the scopes of every matching allow grant and adds the plugin's global
 * scope.
 */
#include "core/authority.hpp"

#include <algorithm>

namespace shell {

namespace {

constexpr std::string_view plugin_prefix = "plugin:";

// This shell gives a web view the label of its window, so either list may name it.
bool grant_matches(CommandGrant const& grant, bool local_page, std::string_view label)
{
    // Remote grants would need the page's address; none is compiled in, so none matches.
    if (grant.page_origin != PageOrigin::Local || !local_page)
        return false;
    auto matches = [&](Glob const& glob) { return glob.matches(label); };
    return std::any_of(grant.windows.begin(), grant.windows.end(), matches)
        || std::any_of(grant.webviews.begin(), grant.webviews.end(), matches);
}

std::string refusal(std::string_view command, std::string_view label)
{
    std::string text(command);
    text.append(" not allowed on window \"").append(label).append("\"");
    return text;
}

template<typename T>
void append(std::vector<T>& into, std::vector<T> const& values)
{
    into.insert(into.end(), values.begin(), values.end());
}

}

GrantAuthority::GrantAuthority(Catalogue catalogue, GrantTable table, ScopeCompilers const& compilers)
    : m_catalogue(catalogue)
    , m_table(std::move(table))
{
    auto compile = [&](std::string_view plugin, ScopeSet& scope) {
        auto compiler = compilers.find(plugin);
        // Compiled only while `compiled` is empty, so a scope that several grants or commands
        // share is compiled once; a plugin without a compiler keeps its scopes uncompiled.
        if (compiler != compilers.end() && scope.compiled.empty())
            scope.compiled.push_back(compiler->second(scope));
    };
    for (auto const& [command, grants] : m_table.allowed) {
        auto name = read_command_name(command);
        // The shell's own commands and unreadable names have no plugin, so no compiler applies to
        // them.
        if (!name || !name->of_plugin)
            continue;
        for (auto const& grant : grants) {
            if (!grant.scope)
                continue;
            if (auto scope = m_table.command_scopes.find(*grant.scope); scope != m_table.command_scopes.end())
                compile(name->plugin, scope->second);
        }
    }
    for (auto& [plugin, scope] : m_table.global_scopes)
        compile(plugin, scope);
}

// "plugin:fs|read" gives plugin "fs" and command "read"; "open" is one of the shell's own
// commands, with the whole name as the command; "plugin:fs" has no '|' and gives nullopt.
std::optional<CommandName> read_command_name(std::string_view full)
{
    if (!full.starts_with(plugin_prefix))
        return CommandName { full, false, {}, full };
    auto bar = full.find('|');
    if (bar == std::string_view::npos)
        return std::nullopt;
    return CommandName { full, true, full.substr(plugin_prefix.size(), bar - plugin_prefix.size()), full.substr(bar + 1) };
}

Result<GrantedScopes> PermissionAuthority::admit(std::string_view full, bool local_page, std::string_view window_label) const
{
    // Unread, it is a plugin's name with neither part, which no grant names.
    return admit(read_command_name(full).value_or(CommandName { full, true, {}, {} }), local_page, window_label);
}

Result<GrantedScopes> GrantAuthority::admit(CommandName const& name, bool local_page, std::string_view window_label) const
{
    auto command = name.full;
    // Anything from a page that is not the program's own is refused before the table is consulted.
    if (!local_page)
        return Error::denied(std::string(command) + " not allowed: the page is not one of the program's own");

    // The shell's own commands pass with no scopes, unless checks_own_commands is set; then every
    // one of them is refused here, whatever the table holds.
    if (!name.of_plugin) {
        if (m_table.checks_own_commands)
            return Error::denied(refusal(command, window_label));
        return GrantedScopes {};
    }
    // The channel fetch passes on its name alone, with no scopes.
    if (command == channel_fetch_command)
        return GrantedScopes {};

    // This also refuses the name the other overload builds for unreadable input, whose parts are
    // both empty.
    if (name.plugin.empty() || name.command.empty())
        return Error::denied(refusal(command, window_label));

    // Deny grants are checked first, so a matching deny refuses the command even when an allow
    // grant matches too.
    if (auto denied = m_table.denied.find(command); denied != m_table.denied.end()) {
        for (auto const& grant : denied->second) {
            if (grant_matches(grant, local_page, window_label))
                return Error::denied(refusal(command, window_label));
        }
    }

    auto allowed = m_table.allowed.find(command);
    if (allowed == m_table.allowed.end())
        return Error::denied(refusal(command, window_label));

    GrantedScopes scopes;
    bool admitted = false;
    // The scopes of every matching grant are appended, so the plugin gets their union, repeats
    // included.
    for (auto const& grant : allowed->second) {
        if (!grant_matches(grant, local_page, window_label))
            continue;
        admitted = true;
        // A matching grant with no scope still admits the command; it only adds nothing to the
        // scopes.
        if (!grant.scope)
            continue;
        if (auto scope = m_table.command_scopes.find(*grant.scope); scope != m_table.command_scopes.end()) {
            append(scopes.command.allow, scope->second.allow);
            append(scopes.command.deny, scope->second.deny);
            append(scopes.command.compiled, scope->second.compiled);
        }
    }
    if (!admitted)
        return Error::denied(refusal(command, window_label));

    // The global scope is added only when the table has one for this plugin.
    if (auto global = m_table.global_scopes.find(name.plugin); global != m_table.global_scopes.end())
        scopes.global = global->second;
    return scopes;
}

}
