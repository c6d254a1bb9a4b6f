/*
 * Builds the HTTP plugin, and compiles a permission scope's URL entries under the fetch rules into
 * a shared compiled scope.
 */
#include <shell/plugins/http.hpp>

#include "plugins/http/http_plugin.hpp"
#include "plugins/http/url_scope.hpp"

namespace shell {

std::unique_ptr<Plugin> make_http_plugin()
{
    return std::make_unique<HttpPlugin>();
}

std::shared_ptr<CompiledScope const> compile_http_scope(ScopeSet const& scope)
{
    return compile_url_entries(scope, UrlRules::Fetch);
}

}
