#pragma once

#include <shell/command.hpp>
#include <shell/result.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class App;

// A plugin's own reading of scope entries, made once when the permission authority is built.
class CompiledScope {
public:
    virtual ~CompiledScope() = default;
};

// The scope entries the permission authority attached to an admitted command.
struct ScopeSet {
    std::vector<Json> allow;
    std::vector<Json> deny;
    // One compiled form per scope that contributed entries; empty when the plugin compiles
    // none, and then it reads the entries themselves.
    std::vector<std::shared_ptr<CompiledScope const>> compiled;
};

struct GrantedScopes {
    ScopeSet command;
    ScopeSet global;
};

class Plugin {
public:
    virtual ~Plugin() = default;

    virtual std::string_view name() const = 0;
    // Called once while the application is built, on the main thread.
    virtual Result<void> setup(App&) { return {}; }
    // A script injected into every page the window loads; empty for none.
    virtual std::string_view page_script() const { return {}; }
    // Takes a command addressed as "plugin:NAME|COMMAND" after the grant check.
    // Returns false, leaving the call untouched, when the plugin has no such command.
    virtual bool handle(std::string_view command, CommandCall& call, GrantedScopes const& scopes) = 0;
    // The window now shows document `document`; work the earlier ones started is abandoned.
    virtual void document_changed(std::uint64_t /*document*/) { }
    // The loop has ended; called once, on the main thread, in reverse registration order.
    virtual void stop() { }
};

}
