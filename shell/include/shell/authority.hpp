#pragma once

#include <shell/plugin.hpp>
#include <shell/result.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// A command's name as the page sends it: "plugin:NAME|CMD" for a plugin's, any other text for
// one of the program's own. The parts view the text they were read from.
struct CommandName {
    std::string_view full;
    bool of_plugin { false };
    std::string_view plugin;  // NAME; empty for the program's own
    std::string_view command; // CMD; the whole name for the program's own
};

// The one reading of a command's name, shared by the bridge and the authority. None for a
// "plugin:" name without a "|".
std::optional<CommandName> read_command_name(std::string_view full);

// Admits or refuses every "plugin:" command by the window's grants.
class PermissionAuthority {
public:
    virtual ~PermissionAuthority() = default;

    // `name` is the bridge name as read ("plugin:http|fetch"); `local_page` says the caller is one
    // of the program's own pages. A refusal is an error whose message is the page's text.
    virtual Result<GrantedScopes> admit(CommandName const& name, bool local_page, std::string_view window_label) const = 0;

    // The same for a name not read yet; a "plugin:" name without a "|" has no grant.
    Result<GrantedScopes> admit(std::string_view full, bool local_page, std::string_view window_label) const;
};

// Compiles the scopes of one plugin, by its name ("http").
using ScopeCompilers = std::map<std::string, std::function<std::shared_ptr<CompiledScope const>(ScopeSet const&)>, std::less<>>;

// The authority over the catalogue and grants compiled into the program. The grants were
// checked when the program was built, so a failure here is a broken invariant.
std::unique_ptr<PermissionAuthority> make_permission_authority(ScopeCompilers const& compilers = {});

}
