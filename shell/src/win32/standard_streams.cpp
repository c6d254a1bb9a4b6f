/*
 * Standard-stream preparation here does nothing; the function returns at once.
 */
#include <shell/platform.hpp>

namespace shell {

void prepare_standard_streams()
{
}

}
