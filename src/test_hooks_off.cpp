/*
 * Both start-up test hooks do nothing here and return at once.
 */
#include "test_hooks.hpp"

namespace velmora::test_hooks {

void while_building_context()
{
}

void while_setting_up()
{
}

}
