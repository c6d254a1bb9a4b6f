#include "test_hooks.hpp"

#include <shell/fatal.hpp>
#include <shell/platform.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace velmora::test_hooks {

namespace {

// VELMORA_TEST_HOLD=MOMENT holds the start-up there, says so on standard error, and goes on
// once a termination request has come (or after a minute, so a forgotten hold ends).
void hold_if_asked(std::string_view moment)
{
    char const* asked = std::getenv("VELMORA_TEST_HOLD");
    if (!asked || moment != asked)
        return;
    shell::print_error_line("test hook: holding at " + std::string(moment));
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!shell::termination_requested() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}

void while_building_context()
{
    if (std::getenv("VELMORA_TEST_FAIL_CONTEXT"))
        shell::fatal("a step that was expected to succeed failed: forced by VELMORA_TEST_FAIL_CONTEXT");
    hold_if_asked("context");
}

void while_setting_up()
{
    hold_if_asked("setup");
}

}
