/*
 * Carries calls from the page to native code. A raw message from the web view is checked for size,
 * stripped of its frame (a secret token and a document name), read by a bounded JSON reader and
 * turned into a CommandCall. dispatch then admits the call through the app's authority and hands
 * it to a plugin or to the app's invoke handler. The bridge keeps the committed document's origin,
 * a counter raised at each commit and the name the first tokened message of that document claims;
 * only a message that fits all three counts as coming from the program's own origin. Each answer
 * travels back through the Responder in an ok/value envelope, and refusals go to a log limited to
 * a few lines a second.
 */
#include "core/bridge.hpp"
#include "core/json_scan.hpp"

#include <shell/app.hpp>
#include <shell/fatal.hpp>
#include <shell/log.hpp>
#include <shell/platform.hpp>
#include <shell/text.hpp>

#include <array>

namespace shell {

namespace {

// transport_script replaces each occurrence of this text in the injected script with the token.
constexpr std::string_view token_placeholder = "__VELMORA_BRIDGE_TOKEN__";
constexpr char const* log_target = "velmora::bridge";
// What a caller chose (a command name, an origin) goes into the log only as a short escaped prefix.
constexpr std::size_t logged_prefix_bytes = 80;
// Further refusals within the same second are counted, not logged.
constexpr int refusal_lines_per_second = 5;

std::string make_token()
{
    // token_length / 2 random bytes, each written as two hexadecimal digits, make a token of
    // token_length characters. Without a system random source the process ends; it never runs with
    // a token that was not drawn at random.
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
    // Only the length can end the comparison early, and the token's length is fixed.
    if (given.size() != token.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ token[i]);
    return difference == 0;
}

std::string caller_text(std::string_view text)
{
    // A 100-byte name shows as its first 80 bytes, quoted and escaped, followed by "... (100
    // bytes)".
    auto shown = quoted_for_display(text.substr(0, logged_prefix_bytes));
    if (text.size() > logged_prefix_bytes)
        shown += "... (" + std::to_string(text.size()) + " bytes)";
    return shown;
}

// Reads one JSON value by hand, leaving only numbers to the library, so nesting can be bounded and
// reading ends at the first error. A failure of any kind yields a discarded value.
class MessageParser {
public:
    // Containers nested deeper than `container_limit` end the reading, and too_deep() tells.
    explicit MessageParser(std::string_view text, int container_limit = depth_limit)
        : m_text(text)
        , m_container_limit(container_limit)
    {
    }

    bool too_deep() const { return m_too_deep; }

    Json parse()
    {
        // The library skips one byte order mark at the very start.
        if (m_text.starts_with("\xEF\xBB\xBF"))
            m_at = 3;
        Json value;
        skip_space();
        if (!read_value(value, 0))
            return Json(Json::value_t::discarded);
        skip_space();
        // The library also takes a zero byte for the end of its input.
        if (m_at != m_text.size() && m_text[m_at] != '\0')
            return Json(Json::value_t::discarded);
        return value;
    }

private:
    // The default container limit, and a hard cap that read_value keeps whatever limit the parser
    // was given.
    static constexpr int depth_limit = 512;

    // Gives '\0' past the end, so each caller's comparison simply fails there without a bounds
    // check of its own.
    char peek() const { return m_at < m_text.size() ? m_text[m_at] : '\0'; }
    bool at_end() const { return m_at >= m_text.size(); }

    void skip_space()
    {
        while (m_at < m_text.size()) {
            char c = m_text[m_at];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++m_at;
        }
    }

    // Each container adds one to the depth. With a container limit of 2, "[[1]]" is read, but
    // "[[[1]]]" opens a third array at depth 3 and sets too_deep.
    bool read_value(Json& out, int depth)
    {
        if (at_end() || depth > depth_limit)
            return false;
        switch (m_text[m_at]) {
        case '{':
            return read_object(out, depth + 1);
        case '[':
            return read_array(out, depth + 1);
        case '"': {
            std::string text;
            if (!read_string(text))
                return false;
            out = std::move(text);
            return true;
        }
        case 't':
            return read_literal("true", out, Json(true));
        case 'f':
            return read_literal("false", out, Json(false));
        case 'n':
            return read_literal("null", out, Json(nullptr));
        default:
            // Any other first byte goes to read_number, which fails unless the byte can start a
            // number.
            return read_number(out);
        }
    }

    bool read_literal(std::string_view word, Json& out, Json value)
    {
        if (m_text.substr(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        out = std::move(value);
        return true;
    }

    // Numbers are rare and short: the library reads them, so their types stay its own.
    bool read_number(Json& out)
    {
        auto start = m_at;
        // A run of number characters is gathered and the library judges it: "12" parses, while
        // "1-2" and "12e" are refused.
        while (m_at < m_text.size() && std::string_view("0123456789+-.eE").find(m_text[m_at]) != std::string_view::npos)
            ++m_at;
        if (m_at == start)
            return false;
        out = Json::parse(m_text.substr(start, m_at - start), nullptr, false);
        return !out.is_discarded();
    }

    bool read_object(Json& out, int depth)
    {
        if (depth > m_container_limit) {
            m_too_deep = true;
            return false;
        }
        ++m_at;
        out = Json::object();
        skip_space();
        if (peek() == '}') {
            ++m_at;
            return true;
        }
        for (;;) {
            skip_space();
            if (peek() != '"')
                return false;
            std::string key;
            if (!read_string(key))
                return false;
            skip_space();
            if (peek() != ':')
                return false;
            ++m_at;
            skip_space();
            Json member;
            if (!read_value(member, depth))
                return false;
            // A repeated key keeps its last value, as the library does.
            out[std::move(key)] = std::move(member);
            skip_space();
            // At the end peek gives '\0' and m_at steps past the size; the test below then fails,
            // and at_end treats such a position as the end.
            char next = peek();
            ++m_at;
            if (next == '}')
                return true;
            if (next != ',')
                return false;
        }
    }

    bool read_array(Json& out, int depth)
    {
        if (depth > m_container_limit) {
            m_too_deep = true;
            return false;
        }
        ++m_at;
        out = Json::array();
        skip_space();
        if (peek() == ']') {
            ++m_at;
            return true;
        }
        for (;;) {
            skip_space();
            Json element;
            if (!read_value(element, depth))
                return false;
            out.push_back(std::move(element));
            skip_space();
            char next = peek();
            ++m_at;
            if (next == ']')
                return true;
            if (next != ',')
                return false;
        }
    }

    // One well-formed UTF-8 sequence (no surrogates, nothing past U+10FFFF); 0 if none.
    std::size_t utf8_length() const
    {
        // A byte past the end reads as 0x100, which lies outside every range below.
        auto byte = [this](std::size_t i) -> unsigned { return m_at + i < m_text.size() ? static_cast<unsigned char>(m_text[m_at + i]) : 0x100; };
        auto in = [](unsigned b, unsigned low, unsigned high) { return b >= low && b <= high; };
        unsigned lead = byte(0);
        // The narrowed second-byte ranges refuse overlong forms (E0 needs A0 or more, F0 needs 90
        // or more), surrogates (ED allows at most 9F) and anything past U+10FFFF (F4 allows at
        // most 8F). "\xED\xA0\x80" gives 0.
        if (in(lead, 0xC2, 0xDF))
            return in(byte(1), 0x80, 0xBF) ? 2 : 0;
        if (in(lead, 0xE0, 0xEF)) {
            unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
            unsigned high = lead == 0xED ? 0x9F : 0xBF;
            return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
        }
        if (in(lead, 0xF0, 0xF4)) {
            unsigned low = lead == 0xF0 ? 0x90 : 0x80;
            unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
            return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
        }
        return 0;
    }

    bool read_hex4(unsigned& value)
    {
        // Fewer than four characters left fails before any is read.
        if (m_text.size() - m_at < 4)
            return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = m_text[m_at++];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= unsigned(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    // Writes code points up to U+10FFFF; the largest comes from a surrogate pair.
    static void append_utf8(std::string& out, unsigned code)
    {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    bool read_string(std::string& out)
    {
        ++m_at;
        for (;;) {
            // Copies unchanged each run that plain_json_run passes over, then handles the byte it
            // stopped at: a closing quote, a raw control byte, a non-ASCII sequence or an escape.
            auto start = m_at;
            m_at = plain_json_run(m_text, m_at);
            out.append(m_text.data() + start, m_at - start);
            if (at_end())
                return false;
            auto c = static_cast<unsigned char>(m_text[m_at]);
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (c < 0x20)
                return false;
            // A non-ASCII byte must start a well-formed sequence; if none starts there, the whole
            // message is refused rather than repaired.
            if (c >= 0x80) {
                auto length = utf8_length();
                if (length == 0)
                    return false;
                out.append(m_text.substr(m_at, length));
                m_at += length;
                continue;
            }
            ++m_at;
            if (at_end())
                return false;
            char escape = m_text[m_at++];
            switch (escape) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned code = 0;
                if (!read_hex4(code))
                    return false;
                if (code >= 0xDC00 && code <= 0xDFFF)
                    return false;
                if (code >= 0xD800 && code <= 0xDBFF) {
                    unsigned low = 0;
                    if (m_text.substr(m_at, 2) != "\\u")
                        return false;
                    m_at += 2;
                    if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, code);
                break;
            }
            default:
                return false;
            }
        }
    }

    std::string_view m_text;
    std::size_t m_at { 0 };
    int m_container_limit;
    bool m_too_deep { false };
};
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
    // Each search starts from the front again; this ends because the token, being hexadecimal
    // digits, never holds the placeholder.
    for (auto at = script.find(token_placeholder); at != std::string::npos; at = script.find(token_placeholder))
        script.replace(at, token_placeholder.size(), m_token);
    return script;
}

std::uint64_t Bridge::document_committed(std::string origin)
{
    m_committed_origin = std::move(origin);
    // Clearing the name lets the first tokened message of the new document claim it. The counter
    // returns 1 for the first document and one more for each later commit.
    m_document_name.clear();
    return ++m_document;
}

Json Bridge::parse_message(std::string_view text)
{
    return MessageParser(text).parse();
}

// answer.json must already be JSON text, since it is inserted unchanged: ok with json "42" gives
// {"ok":true,"value":42}, and with ahead "[1]" gives {"ok":true,"value":42,"ahead":[1]}.
std::string Bridge::envelope(Answer answer)
{
    std::string_view head = answer.ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"value\":";
    if (!answer.ahead.empty()) {
        constexpr std::string_view ahead_key = ",\"ahead\":";
        std::string text;
        text.reserve(head.size() + answer.json.size() + ahead_key.size() + answer.ahead.size() + 1);
        text.append(head).append(answer.json).append(ahead_key).append(answer.ahead).append("}");
        return text;
    }
    // Answers are built with room for this around them: a long one is then moved, not copied.
    if (auto& json = answer.json; json.capacity() >= head.size() + json.size() + 1) {
        json.insert(0, head);
        json.push_back('}');
        return std::move(json);
    }
    std::string text;
    text.reserve(head.size() + answer.json.size() + 1);
    text.append(head).append(answer.json).append("}");
    return text;
}

void Bridge::log_refusal(std::string const& line)
{
    // A hostile page can make refusals as fast as it likes; the log keeps only a few a second.
    auto now = std::chrono::steady_clock::now();
    // Windows of one second: the first refusal after a window ends reports how many the old window
    // suppressed, then starts a new one. Eight refusals within a second log five and count three,
    // and the next refusal after that second logs "3 more refusals not logged" before its own
    // line.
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
    // Every refusal below answers through this responder, so the page gets a reply even for a
    // message that is dropped.
    Responder responder([reply = std::move(reply)](Answer answer) mutable { reply(envelope(std::move(answer))); });
    constexpr std::size_t prefix = token_length + document_name_length;
    // The limit applies to the call itself, so the framing prefix is allowed on top of it.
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
    // The first tokened message after a commit fixes the document name. A later one with the right
    // token but a different name is marked as coming from a document no longer shown. A wrong
    // token while the own origin is committed leaves the sender unproven. A foreign committed
    // origin is passed on, so dispatch refuses the call and logs that origin.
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

    // The message's own depth limit applies here, not the parser's default.
    MessageParser parser(raw, max_message_depth);
    auto parsed = parser.parse();
    if (parser.too_deep()) {
        log_refusal("dropped a bridge message nested too deeply");
        responder.reject_text("the message is nested too deeply");
        return;
    }
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
        log_refusal("dropped a malformed bridge message");
        responder.reject_text("malformed command message");
        return;
    }
    CommandCall call;
    call.name = parsed["cmd"].get<std::string>();
    // A missing or null "args" leaves call.args at its default.
    if (auto args = parsed.find("args"); args != parsed.end() && !args->is_null())
        call.args = std::move(*args);
    call.origin = std::move(origin);
    call.document = document;
    // Every call is labelled with the first configured window, the one window build creates.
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

    auto name = read_command_name(call.name);
    if (!name || !name->of_plugin) {
        // A "plugin:" name without '|' is reported as not found without reaching the invoke
        // handler.
        if (!name || !m_app.invoke(call))
            call.responder.reject_text("Command " + call.name + " not found");
        return;
    }
    std::string plugin_name(name->plugin);
    std::string command(name->command);

    // local_page is passed as true because the origin test above has already passed.
    auto scopes = m_app.context().authority->admit(*name, true, call.window_label);
    if (scopes.is_error()) {
        call.responder.reject_text(scopes.error().message);
        return;
    }
    auto* target = m_app.plugin(plugin_name);
    auto full_name = call.name;
    // From here on the plugin sees only the bare command, not the full name with its prefix; the
    // full name is kept for the error text.
    call.name = command;
    // Granted, but neither a plugin nor the shell implements it.
    if (!target || !target->handle(command, call, scopes.value()))
        call.responder.reject_text("Command " + full_name + " is not supported by this shell");
}

}
