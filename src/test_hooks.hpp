#pragma once

namespace velmora::test_hooks {

// Lets the test build force a failure while the context is built; a no-op in the real program.
void while_building_context();

}
