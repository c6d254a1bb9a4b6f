#pragma once

#include <shell/plugin.hpp>
#include <shell/result.hpp>

#include <memory>
#include <string>

namespace shell {

// Links and files handed to the desktop's default handlers.
std::unique_ptr<Plugin> make_opener_plugin();

// The plugin's scope entries read once as URL patterns under the opener's rules.
std::shared_ptr<CompiledScope const> compile_opener_scope(ScopeSet const& scope);

// Opens an address that passes the opener's scheme check with the desktop's default handler
// for its scheme. Blocks until the handler has been started; call it off the main thread.
Result<void> open_with_default_handler(std::string const& url);

}
