#include "context/permissions.hpp"

#include "core/authority.hpp"
#include "plugins/http/url_scope.hpp"

namespace velmora {

std::unique_ptr<shell::PermissionAuthority> make_authority()
{
    // URL patterns are read once here rather than on every call.
    return shell::make_permission_authority({
        { "http", [](shell::ScopeSet const& scope) { return shell::compile_url_entries(scope, shell::UrlRules::Fetch); } },
        { "opener", [](shell::ScopeSet const& scope) { return shell::compile_url_entries(scope, shell::UrlRules::Opener); } },
    });
}

}
