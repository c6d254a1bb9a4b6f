#pragma once

#include <shell/plugin.hpp>

#include <memory>

namespace shell {

// Files under the base folders a grant names, read and written for the page.
std::unique_ptr<Plugin> make_fs_plugin();

}
