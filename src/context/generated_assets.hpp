#pragma once

#include <shell/assets.hpp>
#include <shell/context.hpp>

#include <memory>

// Written at build time by tools/gen_assets from the web build's output.
namespace velmora::generated {

std::unique_ptr<shell::Assets> make_embedded_assets();
shell::Icon embedded_default_window_icon();

}
