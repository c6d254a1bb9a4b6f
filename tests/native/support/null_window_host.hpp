#pragma once

#include "core/window_host.hpp"

// A window host that opens nothing and runs posted jobs at once, on the calling thread. Given a
// slot, it keeps what the app hands the window there, so a test can play the page's side.
class NullWindowHost final : public shell::WindowHost {
public:
    NullWindowHost() = default;
    explicit NullWindowHost(shell::WindowOptions* slot)
        : m_slot(slot)
    {
    }
    shell::Result<void> create_window(shell::WindowOptions options) override
    {
        if (m_slot)
            *m_slot = std::move(options);
        return {};
    }
    int run_loop() override { return 0; }
    void quit(int) override { }
    void post_to_ui(shell::UniqueFunction<void()> job) override { job(); }
    void post_channel_message(std::uint64_t, std::string) override { }

private:
    shell::WindowOptions* m_slot { nullptr };
};
