// What only Windows has: handle inheritance, the command line as the child's C runtime splits
// it, the known folders.
#include <shell/platform.hpp>

#include "win32/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
