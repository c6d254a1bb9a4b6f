#include "context/permissions.hpp"

#if VELMORA_HAVE_GRANTS
#    include "core/authority.hpp"
#    include "plugins/http/url_scope.hpp"
#endif

namespace velmora {

#if VELMORA_HAVE_GRANTS

std::unique_ptr<shell::PermissionAuthority> make_authority()
{
    // URL patterns are read once here rather than on every call.
    return shell::make_permission_authority({
        { "http", [](shell::ScopeSet const& scope) { return shell::compile_url_entries(scope, shell::UrlRules::Fetch); } },
        { "opener", [](shell::ScopeSet const& scope) { return shell::compile_url_entries(scope, shell::UrlRules::Opener); } },
    });
}

#else

namespace {

// Until the window's grants are compiled in, the page may only log and open links.
class MinimalAuthority final : public shell::PermissionAuthority {
public:
    shell::Result<shell::GrantedScopes> admit(std::string_view command, bool local_page, std::string_view window_label) const override
    {
        if (local_page && window_label == "main" && (command == "plugin:log|log" || command == "plugin:opener|open_url")) {
            shell::GrantedScopes scopes;
            if (command == "plugin:opener|open_url") {
                for (auto const* pattern : { "mailto:*", "tel:*", "http://*", "https://*" })
                    scopes.global.allow.push_back({ { "url", pattern } });
            }
            return scopes;
        }
        return shell::Error::denied(std::string(command) + " not allowed on window \"" + std::string(window_label) + "\"");
    }
};

}

std::unique_ptr<shell::PermissionAuthority> make_authority()
{
    return std::make_unique<MinimalAuthority>();
}

#endif

}
