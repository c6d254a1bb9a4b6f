/*
 * Declares the factory for the program's permission authority, returned in a unique_ptr.
 */
#pragma once

#include <shell/authority.hpp>

#include <memory>

namespace velmora {

std::unique_ptr<shell::PermissionAuthority> make_authority();

}
