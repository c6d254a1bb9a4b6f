#pragma once

#include "core/grants.hpp"

#include <shell/authority.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace shell {

// Carries streamed channel data back to the page; it belongs to the bridge, not to a plugin,
// so it passes without a grant.
inline constexpr std::string_view channel_fetch_command = "plugin:__channel__|fetch";

// Admits a "plugin:" command when a grant for its full name holds for the calling page and
// window, and hands the plugin the scopes of the grants that matched plus its global scope.
class GrantAuthority final : public PermissionAuthority {
public:
    // Every scope of a plugin with a compiler is compiled here, once.
    GrantAuthority(Catalogue catalogue, GrantTable table, ScopeCompilers const& compilers = {});

    using PermissionAuthority::admit;
    Result<GrantedScopes> admit(CommandName const& name, bool local_page, std::string_view window_label) const override;

    Catalogue catalogue() const { return m_catalogue; }
    GrantTable const& table() const { return m_table; }

private:
    Catalogue m_catalogue;
    GrantTable m_table;
};

}
