#pragma once

#include <shell/plugin.hpp>
#include <shell/result.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace shell {

// Admits or refuses every "plugin:" command by the window's grants.
class PermissionAuthority {
public:
    virtual ~PermissionAuthority() = default;

    // `command` is the full bridge name ("plugin:http|fetch"); `local_page` says the caller is one
    // of the program's own pages. A refusal is an error whose message is the page's text.
    virtual Result<GrantedScopes> admit(std::string_view command, bool local_page, std::string_view window_label) const = 0;
};

// Compiles the scopes of one plugin, by its name ("http").
using ScopeCompilers = std::map<std::string, std::function<std::shared_ptr<CompiledScope const>(ScopeSet const&)>, std::less<>>;

// The authority over the catalogue and grants compiled into the program. The grants were
// checked when the program was built, so a failure here is a broken invariant.
std::unique_ptr<PermissionAuthority> make_permission_authority(ScopeCompilers const& compilers = {});

}
