#pragma once

namespace velmora::test_hooks {

// Let the test build force a failure, or hold the start-up at one moment until a termination
// request comes; no-ops in the real program.
void while_building_context();
void while_setting_up();

}
