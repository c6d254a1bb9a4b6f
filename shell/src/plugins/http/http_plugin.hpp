#pragma once

#include <shell/plugin.hpp>

namespace shell {

// The HTTP fetch bridge. Its commands are not built yet: every one is answered as unsupported.
class HttpPlugin final : public Plugin {
public:
    std::string_view name() const override { return "http"; }
    bool handle(std::string_view, CommandCall&, GrantedScopes const&) override { return false; }
};

}
