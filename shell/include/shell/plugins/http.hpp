#pragma once

#include <shell/plugin.hpp>
#include <shell/result.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace shell {

// The page's HTTP requests, made natively with the program's cookie jar.
std::unique_ptr<Plugin> make_http_plugin();

// The plugin's scope entries read once as URL patterns, for the permission authority.
std::shared_ptr<CompiledScope const> compile_http_scope(ScopeSet const& scope);

// The URL as the HTTP client writes it back after parsing it.
Result<std::string> normalised_url(std::string_view url);

}
