#include "core/bridge.hpp"

#include <shell/app.hpp>
#include <shell/fatal.hpp>
#include <shell/log.hpp>
#include <shell/platform.hpp>
#include <shell/text.hpp>

#include <array>

namespace shell {

namespace {

constexpr std::string_view plugin_prefix = "plugin:";
constexpr std::string_view token_placeholder = "__VELMORA_BRIDGE_TOKEN__";
constexpr char const* log_target = "velmora::bridge";
// What a caller chose (a command name, an origin) goes into the log only as a short escaped prefix.
constexpr std::size_t logged_prefix_bytes = 80;
constexpr int refusal_lines_per_second = 5;

std::string make_token()
{
    std::array<std::uint8_t, Bridge::token_length / 2> random {};
    if (fill_with_system_random(random).is_error())
        fatal("no random source for the bridge token");
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    for (auto byte : random) {
        token += digits[byte >> 4];
        token += digits[byte & 15];
    }
    return token;
}

// Takes the same time wherever the texts differ, so the token cannot be guessed byte by byte.
bool same_token(std::string_view given, std::string const& token)
{
    if (given.size() != token.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ token[i]);
    return difference == 0;
}

std::string caller_text(std::string_view text)
{
    auto shown = quoted_for_display(text.substr(0, logged_prefix_bytes));
    if (text.size() > logged_prefix_bytes)
        shown += "... (" + std::to_string(text.size()) + " bytes)";
    return shown;
}

bool nests_deeper_than(std::string_view text, int limit)
{
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}

Bridge::Bridge(App& app, std::string own_origin)
    : m_app(app)
    , m_own_origin(std::move(own_origin))
    , m_token(make_token())
{
}

std::string Bridge::transport_script(std::string_view source) const
{
    std::string script(source);
    for (auto at = script.find(token_placeholder); at != std::string::npos; at = script.find(token_placeholder))
        script.replace(at, token_placeholder.size(), m_token);
    return script;
}

std::uint64_t Bridge::document_committed(std::string origin)
{
    m_committed_origin = std::move(origin);
    m_document_name.clear();
    return ++m_document;
}

std::string Bridge::envelope(Answer const& answer)
{
    std::string_view head = answer.ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"value\":";
    std::string text;
    text.reserve(head.size() + answer.json.size() + 1);
    text.append(head).append(answer.json).append("}");
    return text;
}

void Bridge::log_refusal(std::string const& line)
{
    // A hostile page can make refusals as fast as it likes; the log keeps only a few a second.
    auto now = std::chrono::steady_clock::now();
    if (now - m_refusals.window_start >= std::chrono::seconds(1)) {
        if (m_refusals.suppressed > 0)
            log(LogLevel::Warn, log_target, std::to_string(m_refusals.suppressed) + " more refusals not logged");
        m_refusals = { now, 0, 0 };
    }
    if (m_refusals.in_window >= refusal_lines_per_second) {
        ++m_refusals.suppressed;
        return;
    }
    ++m_refusals.in_window;
    log(LogLevel::Warn, log_target, line);
}

void Bridge::receive(std::string_view raw, MessageFault fault, UniqueFunction<void(std::string)> reply)
{
    Responder responder([reply = std::move(reply)](Answer answer) mutable { reply(envelope(answer)); });
    constexpr std::size_t prefix = token_length + document_name_length;
    if (fault == MessageFault::TooLarge || raw.size() > max_message_bytes + prefix) {
        log_refusal("dropped a bridge message over " + std::to_string(max_message_bytes) + " bytes");
        responder.reject_text("the message is too large");
        return;
    }

    // Every message is framed: the token, the sending document's name, then the call. Only a
    // document the program's scripts were injected into knows the token; the view's address is
    // no proof, since it changes as soon as a navigation starts.
    if (raw.size() < prefix) {
        log_refusal("dropped a malformed bridge message");
        responder.reject_text("malformed command message");
        return;
    }
    auto token = raw.substr(0, token_length);
    auto named = raw.substr(token_length, document_name_length);
    raw.remove_prefix(prefix);
    std::string origin = "an unproven sender";
    std::uint64_t document = 0;
    if (m_committed_origin == m_own_origin && same_token(token, m_token)) {
        if (m_document_name.empty())
            m_document_name = named;
        if (named == m_document_name) {
            origin = m_own_origin;
            document = m_document;
        } else {
            origin = "a document no longer shown";
        }
    } else if (!m_committed_origin.empty() && m_committed_origin != m_own_origin) {
        origin = m_committed_origin;
    }

    if (nests_deeper_than(raw, max_message_depth)) {
        log_refusal("dropped a bridge message nested too deeply");
        responder.reject_text("the message is nested too deeply");
        return;
    }
    auto parsed = Json::parse(raw, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
        log_refusal("dropped a malformed bridge message");
        responder.reject_text("malformed command message");
        return;
    }
    CommandCall call;
    call.name = parsed["cmd"].get<std::string>();
    if (auto args = parsed.find("args"); args != parsed.end() && !args->is_null())
        call.args = std::move(*args);
    call.origin = std::move(origin);
    call.document = document;
    call.window_label = m_app.context().config.windows.front().label;
    call.responder = std::move(responder);
    dispatch(std::move(call));
}

void Bridge::dispatch(CommandCall call)
{
    call.app = &m_app;
    // Only the program's own pages may reach native code, its own commands included.
    if (call.origin != m_own_origin) {
        log_refusal("refused " + caller_text(call.name) + " from " + (call.origin.empty() ? "an unknown origin" : caller_text(call.origin)));
        call.responder.reject_text("Command " + call.name + " refused: only the program's own pages may call native commands");
        return;
    }

    std::string_view name = call.name;
    if (!name.starts_with(plugin_prefix)) {
        if (!m_app.invoke(call))
            call.responder.reject_text("Command " + call.name + " not found");
        return;
    }
    auto bar = name.find('|');
    if (bar == std::string_view::npos) {
        call.responder.reject_text("Command " + call.name + " not found");
        return;
    }
    std::string plugin_name(name.substr(plugin_prefix.size(), bar - plugin_prefix.size()));
    std::string command(name.substr(bar + 1));

    auto scopes = m_app.context().authority->admit(call.name, true, call.window_label);
    if (scopes.is_error()) {
        call.responder.reject_text(scopes.error().message);
        return;
    }
    auto* target = m_app.plugin(plugin_name);
    auto full_name = call.name;
    call.name = command;
    // Granted, but neither a plugin nor the shell implements it.
    if (!target || !target->handle(command, call, scopes.value()))
        call.responder.reject_text("Command " + full_name + " is not supported by this shell");
}

}
