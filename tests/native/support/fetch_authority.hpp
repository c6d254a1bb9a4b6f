#pragma once

#include <shell/authority.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

// Admits the fetch commands, but for those named refused, with the given URL scope entries, as
// the window's grant would.
class FetchAuthority final : public shell::PermissionAuthority {
public:
    explicit FetchAuthority(std::vector<std::string> allowed, std::vector<std::string> refused = {})
        : m_allowed(std::move(allowed))
        , m_refused(std::move(refused))
    {
    }
    shell::Result<shell::GrantedScopes> admit(shell::CommandName const& name, bool, std::string_view) const override
    {
        auto command = name.full;
        if (!command.starts_with("plugin:http|") || std::find(m_refused.begin(), m_refused.end(), command) != m_refused.end())
            return shell::Error::denied(std::string(command) + " not allowed");
        shell::GrantedScopes scopes;
        for (auto const& entry : m_allowed)
            scopes.command.allow.emplace_back(entry);
        return scopes;
    }

private:
    std::vector<std::string> m_allowed;
    std::vector<std::string> m_refused;
};
