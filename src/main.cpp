#include "run.hpp"

#include <shell/platform.hpp>

int main()
{
    // Before anything opens a file: a log file on a closed standard stream would receive what is printed.
    shell::open_missing_standard_streams();
    shell::ignore_broken_pipe_signal();
    velmora::run();
}
