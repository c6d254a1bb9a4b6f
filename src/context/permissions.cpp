#include "context/permissions.hpp"

#include "core/authority.hpp"

namespace velmora {

std::unique_ptr<shell::PermissionAuthority> make_authority()
{
    return shell::make_permission_authority();
}

}
