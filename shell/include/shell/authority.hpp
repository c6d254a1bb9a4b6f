#pragma once

#include <shell/plugin.hpp>
#include <shell/result.hpp>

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

}
