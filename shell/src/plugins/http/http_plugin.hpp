#pragma once

#include <shell/plugin.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {

class FetchEngine;

struct HttpPluginOptions {
    // What one response may hold between the network and the page.
    std::size_t window_bytes { 1024 * 1024 };
    std::size_t piece_bytes { 256 * 1024 };
    // Replaces the system's roots; only tests set it, to trust their own authority.
    std::optional<std::filesystem::path> ca_bundle;
    // The least time between two writes of the cookie jar.
    std::chrono::milliseconds cookie_save_spacing { 500 };
    // How long a fetch from the window's transport waits for a whole response, to answer the
    // page's send (and its read) with it and spare both a crossing; zero answers at once.
    std::chrono::milliseconds send_ahead_wait { 50 };
};

// The HTTP fetch bridge: "fetch", "fetch_send", "fetch_read_body" and "fetch_cancel" on
// libcurl, with the cookie jar kept in ".cookies" in the local data folder.
class HttpPlugin final : public Plugin {
public:
    HttpPlugin();
    explicit HttpPlugin(HttpPluginOptions options);
    ~HttpPlugin() override;

    std::string_view name() const override { return "http"; }
    Result<void> setup(App& app) override;
    bool handle(std::string_view command, CommandCall& call, GrantedScopes const& scopes) override;

    // The most any one response has held between the network and the page, in bytes.
    std::size_t peak_buffered_bytes() const;
    // Transfers not yet finished with: running, or waiting for the page to read them.
    std::size_t live_transfers() const;
    // Of those, the ones that arrived whole and are answered without the client's thread.
    std::size_t ready_responses() const;
    // How many times the cookie jar was written.
    std::size_t cookie_writes() const;
    // Abandons every transfer, writes the cookie jar if a write is pending and ends the
    // client's thread. Call it before the window host goes away: the thread hands body
    // messages to the host.
    void stop() override;
    void document_changed(std::uint64_t document) override;

private:
    HttpPluginOptions m_options;
    std::unique_ptr<FetchEngine> m_engine;
};

}
