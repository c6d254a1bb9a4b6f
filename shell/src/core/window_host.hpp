#pragma once

#include "core/asset_protocol.hpp"

#include <shell/command.hpp>
#include <shell/context.hpp>
#include <shell/result.hpp>
#include <shell/unique_function.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// What the backend found wrong with a message before it could hand over its text.
enum class MessageFault {
    None,
    TooLarge,
};

struct WindowOptions {
    WindowConfig config;
    Icon icon;
    std::string scheme;        // "velmora"
    std::string own_origin;    // "velmora://localhost"
    std::string start_url;     // the window's page, resolved against the origin
    // Runs in the shell's own script world, with the sender token filled in.
    std::string bridge_script;
    // Run in the page's world.
    std::vector<std::string> page_scripts;
    std::string data_dir;      // the web view's own storage (local storage)
    // Serves one request of the custom scheme; called on the main thread.
    UniqueFunction<AssetResponse(std::string_view url)> serve;
    // One raw message from the page, answered once through `reply` with the raw answer text;
    // `reply` may be called on any thread.
    UniqueFunction<void(std::string_view message, MessageFault fault, UniqueFunction<void(std::string)> reply)> on_message;
    // The view committed a document at this origin; called on the main thread.
    UniqueFunction<void(std::string origin)> on_document_changed;
    // The name the current document gave the bridge; empty until it has sent a message.
    UniqueFunction<std::string()> document_name;
};

// The platform layer under App: one folder per backend, chosen by the build. Its methods are
// called on the UI thread, but for the three that post, whose comments say from where.
class WindowHost {
public:
    virtual ~WindowHost() = default;

    virtual Result<void> create_window(WindowOptions options) = 0;
    // Runs the event loop until the window closes or a termination request comes (one that
    // came before the loop ran, `termination_requested()`, included); returns the exit code.
    virtual int run_loop() = 0;
    virtual void quit(int exit_code) = 0;
    // Runs `job` on the UI thread, later, never in place; any thread may call it. Channel
    // messages the calling thread posted before reach the page before the job runs, so a job
    // that answers a call finds the page holding what was sent for it.
    virtual void post_to_ui(UniqueFunction<void()> job) = 0;
    // Delivers one message to a channel the page opened, in the order sent and before any job
    // the same thread posts after it. Called on the threads `post_channel_bytes` is, whose
    // default calls it, so it too only queues.
    virtual void post_channel_message(std::uint64_t channel, std::string json_text) = 0;
    // Delivers one binary message to a channel, which the page receives as one Uint8Array,
    // in the order sent and before any job the same thread posts after it. Called on the HTTP
    // engine's one thread and on the UI thread, the two possibly at once: it only queues, and
    // the web view is touched on the UI thread alone. `delivered` runs, on any thread, once
    // the page has the message (or it was dropped), so a sender can bound what it has in
    // flight. A backend without a binary path sends the bytes as a JSON list of numbers.
    virtual void post_channel_bytes(std::uint64_t channel, std::vector<std::uint8_t> bytes, UniqueFunction<void()> delivered)
    {
        std::string json_text = "[";
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i > 0)
                json_text += ',';
            json_text += std::to_string(bytes[i]);
        }
        json_text += ']';
        post_channel_message(channel, std::move(json_text));
        if (delivered)
            delivered();
    }
};

std::unique_ptr<WindowHost> make_window_host();

}
