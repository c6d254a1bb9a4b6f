#pragma once

#include "plugins/http/cookie_file.hpp"
#include "plugins/http/response_head.hpp"

#include <shell/command.hpp>
#include <shell/plugin.hpp>
#include <shell/result.hpp>
#include <shell/unique_function.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shell {

// One request as the page asked for it, already checked against the grant's scope.
struct FetchRequest {
    std::string method;
    std::string url;
    HeaderList headers;
    std::vector<std::uint8_t> body;
    // 0 hands a redirect to the page as it came.
    std::uint32_t max_redirections { 20 };
    std::optional<std::chrono::milliseconds> connect_timeout;
    // The calling page's origin, sent as the "Origin" header.
    std::string origin;
    // Where a redirect may lead: every hop is checked before it is requested.
    GrantedScopes scopes;
    // The page document that asked, as the window numbers them.
    std::uint64_t document { 0 };
};

// Hands one body message to the page's channel. `delivered` may run on any thread, once the
// page has the message or it was dropped; until then its bytes count against the response.
using ChannelSink = std::function<void(std::uint64_t channel, std::vector<std::uint8_t> message, UniqueFunction<void()> delivered)>;

struct FetchEngineOptions {
    std::filesystem::path cookie_file;
    // How long after one write of the jar the next waits: a burst of responses that set
    // cookies is one write at its start and one this long after.
    std::chrono::milliseconds cookie_save_spacing { 500 };
    // How long a response whose cookies started a write waits for it before it is answered
    // all the same, the write left pending: a disk that hangs holds that response this long.
    std::chrono::milliseconds cookie_write_wait { 1000 };
    // Stands in for the disk in tests; unset, the jar file is written.
    CookieWriter cookie_writer;
    ChannelSink sink;
    // Runs a job after the body messages posted so far have gone out: a read answered on the
    // caller's thread answers behind its body, which is what the page waits for. Unset: at once.
    std::function<void(UniqueFunction<void()>)> after_messages;
    // How long a fetch that may take its send ahead waits for its response before it is
    // answered with its handle alone. Zero: never.
    std::chrono::milliseconds send_ahead_wait { 0 };
    // What one response may hold between the network and the page: taken from the socket but
    // not yet delivered. Reading pauses at this mark and resumes once below it.
    std::size_t window_bytes { 1024 * 1024 };
    // The largest body message; smaller ones go out as soon as data stops arriving.
    std::size_t piece_bytes { 256 * 1024 };
    // Replaces the system's roots: a test's own authority. Never set by the page.
    std::optional<std::filesystem::path> ca_bundle;
};

// libcurl on one thread of its own: one multi handle for every transfer, one cookie jar
// shared by all of them and kept on disk. Every method may be called from any thread; the
// answers go out through the responders from the engine's thread.
class FetchEngine {
public:
    static Result<std::unique_ptr<FetchEngine>> start(FetchEngineOptions options);
    ~FetchEngine();

    FetchEngine(FetchEngine const&) = delete;
    FetchEngine& operator=(FetchEngine const&) = delete;

    // Starts the transfer at once and returns its request handle.
    std::uint64_t fetch(FetchRequest request);
    // Starts the transfer at once and answers with its request handle. With `send_ahead`, the
    // answer waits up to `send_ahead_wait` for a response that arrives whole and small: the
    // send's answer, with the body ahead of its read, then goes with the handle (`send_ahead` of
    // the options) and the engine forgets the request.
    void fetch(FetchRequest request, Responder responder, bool send_ahead);
    // Answers with status, status text, final URL, headers and the response handle. With
    // `body_ahead`, a body that is complete by then goes with the answer (`body_ahead` of the
    // options) and the engine forgets the response: its handle is then unknown to read_body.
    void send(std::uint64_t request_id, Responder responder, bool body_ahead = false);
    // Streams the body to `channel`: pieces ending in 0, then one message ending in 1. Answers
    // once the last message has been handed to the channel, or rejects when the transfer fails.
    // A response that arrived whole and small is answered, like its send, on the caller's thread.
    void read_body(std::uint64_t response_id, std::uint64_t channel, Responder responder);
    // Abandons the transfer behind a request or response handle; unknown handles are ignored.
    void cancel(std::uint64_t id);
    // Abandons every transfer started by a document numbered below `document`: the page that
    // would read them is gone. Waiting calls are rejected as cancelled.
    void abandon_documents_before(std::uint64_t document);

    // The most any one response has held between the network and the page.
    std::size_t peak_buffered_bytes() const;
    // Transfers still known to the engine, finished or not.
    std::size_t live_transfers() const;
    // Of those, the ones that arrived whole and wait for the page's next command.
    std::size_t ready_responses() const;
    // How many times the cookie jar was written.
    std::size_t cookie_writes() const;

    // Abandons every transfer, writes the cookie jar if it changed since its last write and
    // ends the thread; the destructor does the same.
    void stop();

    struct Core;

private:
    explicit FetchEngine(std::shared_ptr<Core> core);
    std::shared_ptr<Core> m_core;
};

}
