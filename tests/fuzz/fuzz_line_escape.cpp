// Any bytes as a log record's target and message: the line is well-formed UTF-8 with exactly
// one line break, at its end, and no control or invisible or direction character; reading its
// escapes back gives the bytes that went in, and a text that needs none passes unchanged.
#include "hidden_characters.hpp"
#include "plugins/log/log_plugin.hpp"

#include <shell/text.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

void append_utf8(std::string& out, unsigned long code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

unsigned long hex(std::string_view digits)
{
    return std::stoul(std::string(digits), nullptr, 16);
}

// Each escape is read in the one form the escaper writes; anything else is no escape of its.
std::optional<std::string> unescape(std::string_view line)
{
    std::string out;
    for (std::size_t at = 0; at < line.size(); ++at) {
        if (line[at] != '\\') {
            out += line[at];
            continue;
        }
        auto const rest = line.substr(at + 1);
        auto is_hex = [](std::string_view digits) {
            return !digits.empty() && digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
        };
        if (rest.starts_with("\\") || rest.starts_with("n") || rest.starts_with("r") || rest.starts_with("t")) {
            out += rest[0] == 'n' ? '\n' : rest[0] == 'r' ? '\r' : rest[0] == 't' ? '\t' : '\\';
            at += 1;
        } else if (rest.size() >= 3 && rest[0] == 'x' && is_hex(rest.substr(1, 2))) {
            out += static_cast<char>(hex(rest.substr(1, 2)));
            at += 3;
        } else if (rest.starts_with("u{")) {
            auto const close = rest.find('}');
            if (close == std::string_view::npos || close < 7 || close > 8 || !is_hex(rest.substr(2, close - 2)))
                return std::nullopt;
            append_utf8(out, hex(rest.substr(2, close - 2)));
            at += close + 1;
        } else if (rest.starts_with("u") && rest.size() >= 5 && is_hex(rest.substr(1, 4))) {
            append_utf8(out, hex(rest.substr(1, 4)));
            at += 5;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

void check_escaped(std::string_view input, std::string const& escaped)
{
    auto const points = fuzz::code_points(escaped);
    if (!points)
        std::abort();
    for (auto code : *points) {
        if (fuzz::is_control(code) || fuzz::is_hidden(code))
            std::abort();
    }
    if (unescape(escaped) != std::string(input))
        std::abort();
    // Text that is UTF-8 with nothing to escape, and no backslash, is the line as it is.
    bool plain = input.find('\\') == std::string_view::npos;
    if (auto const read = fuzz::code_points(input)) {
        for (auto code : *read)
            plain = plain && !fuzz::is_control(code) && !fuzz::is_hidden(code);
    } else {
        plain = false;
    }
    if ((escaped == input) != plain || shell::needs_line_escape(input) == plain)
        std::abort();
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const escaped = shell::line_escaped(input);
    check_escaped(input, escaped);

    // As a whole record: the first byte splits target from message.
    auto const split = size == 0 ? 0 : data[0] % size;
    shell::LogRecord record;
    record.level = shell::LogLevel::Error;
    record.target = std::string(input.substr(0, split));
    record.message = std::string(input.substr(split));
    auto const line = shell::LogPlugin::format_line(record, std::chrono::system_clock::time_point {});
    if (line.find('\n') != line.size() - 1)
        std::abort();
    auto const prefix = "1970-01-01T00:00:00.000Z[" + shell::line_escaped(record.target) + "][ERROR] ";
    if (line != prefix + shell::line_escaped(record.message) + "\n")
        std::abort();
    return 0;
}
