/*
 * Creates the filesystem plugin with an empty folder table, which its setup fills.
 */
#include <shell/plugins/fs.hpp>

#include "plugins/fs/fs_plugin.hpp"

namespace shell {

std::unique_ptr<Plugin> make_fs_plugin()
{
    return std::make_unique<FsPlugin>();
}

}
