#pragma once

#include "core/window_host.hpp"

// A window host that opens nothing and runs posted jobs at once, for suites that only build
// the application.
class NullWindowHost final : public shell::WindowHost {
public:
    shell::Result<void> create_window(shell::WindowOptions) override { return {}; }
    int run_loop() override { return 0; }
    void quit(int) override { }
    void post_to_ui(shell::UniqueFunction<void()> job) override { job(); }
    void post_channel_message(std::uint64_t, std::string) override { }
};
