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
        if (compiler != compilers.end() && scope.compiled.empty())
            scope.compiled.push_back(compiler->second(scope));
    };
    for (auto const& [command, grants] : m_table.allowed) {
        auto name = std::string_view(command);
        if (!name.starts_with(plugin_prefix) || name.find('|') == std::string_view::npos)
            continue;
        auto plugin = name.substr(plugin_prefix.size(), name.find('|') - plugin_prefix.size());
        for (auto const& grant : grants) {
            if (!grant.scope)
                continue;
            if (auto scope = m_table.command_scopes.find(*grant.scope); scope != m_table.command_scopes.end())
                compile(plugin, scope->second);
        }
    }
    for (auto& [plugin, scope] : m_table.global_scopes)
        compile(plugin, scope);
}

Result<GrantedScopes> GrantAuthority::admit(std::string_view command, bool local_page, std::string_view window_label) const
{
    if (!local_page)
        return Error::denied(std::string(command) + " not allowed: the page is not one of the program's own");

    if (!command.starts_with(plugin_prefix)) {
        if (m_table.checks_own_commands)
            return Error::denied(refusal(command, window_label));
        return GrantedScopes {};
    }
    if (command == channel_fetch_command)
        return GrantedScopes {};

    auto bar = command.find('|');
    if (bar == std::string_view::npos || bar == plugin_prefix.size() || bar + 1 == command.size())
        return Error::denied(refusal(command, window_label));
    auto plugin = command.substr(plugin_prefix.size(), bar - plugin_prefix.size());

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
    for (auto const& grant : allowed->second) {
        if (!grant_matches(grant, local_page, window_label))
            continue;
        admitted = true;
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

    if (auto global = m_table.global_scopes.find(plugin); global != m_table.global_scopes.end())
        scopes.global = global->second;
    return scopes;
}

}
