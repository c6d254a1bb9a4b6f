#include "test_hooks.hpp"

#include <shell/fatal.hpp>

#include <cstdlib>

namespace velmora::test_hooks {

void while_building_context()
{
    if (std::getenv("VELMORA_TEST_FAIL_CONTEXT"))
        shell::fatal("a step that was expected to succeed failed: forced by VELMORA_TEST_FAIL_CONTEXT");
}

}
