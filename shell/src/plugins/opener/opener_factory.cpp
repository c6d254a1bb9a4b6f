/*
 * Builds the opener plugin and compiles its scope entries through the shared URL scope compiler
 * under opener rules.
 */
#include <shell/plugins/opener.hpp>

#include "plugins/http/url_scope.hpp"
#include "plugins/opener/opener_plugin.hpp"

namespace shell {

std::unique_ptr<Plugin> make_opener_plugin()
{
    return std::make_unique<OpenerPlugin>();
}

std::shared_ptr<CompiledScope const> compile_opener_scope(ScopeSet const& scope)
{
    return compile_url_entries(scope, UrlRules::Opener);
}

}
