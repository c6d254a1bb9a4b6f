#include "context/permissions.hpp"

#include <shell/plugins/http.hpp>
#include <shell/plugins/opener.hpp>

namespace velmora {

std::unique_ptr<shell::PermissionAuthority> make_authority()
{
    // URL patterns are read once here rather than on every call.
    return shell::make_permission_authority({
        { "http", shell::compile_http_scope },
        { "opener", shell::compile_opener_scope },
    });
}

}
