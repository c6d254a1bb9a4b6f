#pragma once

#include "core/window_host.hpp"

#include <shell/command.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace shell {

class App;

// The command bridge, end to end: the per-run sender token, the document a message comes
// from, the message limits, parsing, the "plugin:" name, the grant check, dispatch and the
// reply envelope. The window backend only carries raw text both ways.
class Bridge {
public:
    Bridge(App& app, std::string own_origin);

    static constexpr std::size_t token_length = 32;
    static constexpr std::size_t document_name_length = 16;
    // Larger messages are refused unread: nothing the page sends legitimately comes close.
    static constexpr std::size_t max_message_bytes = 16 * 1024 * 1024;
    // Deeper nesting than any command uses; a hostile depth would exhaust the stack of
    // whatever walks the value recursively later.
    static constexpr int max_message_depth = 64;

    // The transport script with this run's token filled in.
    std::string transport_script(std::string_view source) const;
    std::string const& token() const { return m_token; }

    // The window committed a document at `origin`; answers its number, counted from 1.
    std::uint64_t document_committed(std::string origin);
    // The name the current document gave itself in its first message; empty before that.
    std::string const& document_name() const { return m_document_name; }

    // One raw message from the window, answered once through `reply` with the envelope text.
    void receive(std::string_view raw, MessageFault fault, UniqueFunction<void(std::string)> reply);
    // Routes one call: origin, the "plugin:" name, the grant, then the plugin or the program.
    void dispatch(CommandCall call);

    // {"ok":BOOL,"value":JSON}
    static std::string envelope(Answer answer);
    // Reads a message's JSON as the JSON library would, discarded where that one fails, but
    // copies long texts in runs instead of byte by byte. Nesting is bounded by the caller.
    static Json parse_message(std::string_view text);

private:
    void log_refusal(std::string const& line);

    App& m_app;
    std::string m_own_origin;
    std::string m_token;
    std::string m_committed_origin;
    std::uint64_t m_document { 0 };
    std::string m_document_name;
    struct {
        std::chrono::steady_clock::time_point window_start {};
        int in_window { 0 };
        int suppressed { 0 };
    } m_refusals;
};

}
