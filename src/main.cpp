/*
 * Entry point: hands control to velmora::run, which never returns.
 */
#include "run.hpp"

int main()
{
    velmora::run();
}
