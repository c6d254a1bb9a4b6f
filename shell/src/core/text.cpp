/*
 * Text helpers around UTF-8: lossy decoding, decoding one code point, escaping for one-line
 * display, ASCII case and whitespace helpers, quoting, and base64. classify gives, per lead byte,
 * the count of continuation bytes and the allowed range of the second byte. The lossy decoder,
 * utf8_sequence_at and the line escaper all validate through it, so they agree on what is
 * well-formed. The line escaper alternates copying the longest run that plain_line_run accepts
 * with escaping the one byte or code point that stopped it.
 */
#include <shell/text.hpp>

#include <cstdio>

namespace shell {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The accepted range of the second byte depends on the lead byte; it is what excludes
// overlong forms, surrogates and code points above U+10FFFF.
struct LeadByte {
    int continuation_bytes;
    unsigned char second_low;
    unsigned char second_high;
};

// Lead bytes 0x80–0xC1 and 0xF5–0xFF get -1 and never start a sequence. For example, 0xE0 demands
// a second byte of at least 0xA0, since 0xE0 0x80..0x9F would spell a code point below U+0800 in
// three bytes.
LeadByte classify(unsigned char lead)
{
    if (lead >= 0xC2 && lead <= 0xDF)
        return { 1, 0x80, 0xBF };
    if (lead == 0xE0)
        return { 2, 0xA0, 0xBF };
    if (lead == 0xED)
        return { 2, 0x80, 0x9F };
    if (lead >= 0xE1 && lead <= 0xEF)
        return { 2, 0x80, 0xBF };
    if (lead == 0xF0)
        return { 3, 0x90, 0xBF };
    if (lead >= 0xF1 && lead <= 0xF3)
        return { 3, 0x80, 0xBF };
    if (lead == 0xF4)
        return { 3, 0x80, 0x8F };
    return { -1, 0, 0 };
}

}

std::string bytes_to_text_lossy(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    std::size_t const size = bytes.size();
    std::size_t index = 0;
    while (index < size) {
        auto const lead = static_cast<unsigned char>(bytes[index]);
        // ASCII runs are appended as one block, not byte by byte.
        if (lead < 0x80) {
            std::size_t end = index + 1;
            while (end < size && static_cast<unsigned char>(bytes[end]) < 0x80)
                ++end;
            text.append(bytes.substr(index, end - index));
            index = end;
            continue;
        }
        auto const shape = classify(lead);
        // An invalid lead byte becomes one replacement character, and only that byte is consumed.
        if (shape.continuation_bytes < 0) {
            text.append(replacement_character);
            ++index;
            continue;
        }
        // Consume the longest prefix that could still start a well-formed sequence; the byte
        // that breaks it is read again as the start of what follows.
        std::size_t consumed = 1;
        bool complete = true;
        for (int position = 0; position < shape.continuation_bytes; ++position) {
            // Input that ends mid-sequence yields a single replacement for the whole truncated
            // prefix.
            if (index + consumed >= size) {
                complete = false;
                break;
            }
            auto const next = static_cast<unsigned char>(bytes[index + consumed]);
            unsigned char const low = position == 0 ? shape.second_low : 0x80;
            unsigned char const high = position == 0 ? shape.second_high : 0xBF;
            if (next < low || next > high) {
                complete = false;
                break;
            }
            ++consumed;
        }
        if (complete)
            text.append(bytes.substr(index, consumed));
        else
            text.append(replacement_character);
        // For bytes E2 82 41, E2 and 82 are consumed and replaced by one U+FFFD, and 41 is read
        // next as 'A'.
        index += consumed;
    }
    return text;
}

// Requires at < text.size(). Returns the empty Utf8Sequence, whose length callers test for zero,
// for an invalid lead, a truncated tail or a continuation byte out of range.
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t at)
{
    auto const lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80)
        return { lead, 1 };
    auto const shape = classify(lead);
    // A sequence needs continuation_bytes + 1 bytes from `at`, so the remaining size must exceed
    // the continuation count.
    if (shape.continuation_bytes < 0 || text.size() - at <= static_cast<std::size_t>(shape.continuation_bytes))
        return {};
    // The lead keeps 6 - n payload bits. For C3 A9 this gives 0xC3 & 0x1f = 3, then (3 << 6) |
    // 0x29 = 0xE9.
    char32_t code = lead & (0x3f >> shape.continuation_bytes);
    for (int position = 0; position < shape.continuation_bytes; ++position) {
        auto const next = static_cast<unsigned char>(text[at + 1 + position]);
        unsigned char const low = position == 0 ? shape.second_low : 0x80;
        unsigned char const high = position == 0 ? shape.second_high : 0xBF;
        if (next < low || next > high)
            return {};
        code = (code << 6) | (next & 0x3f);
    }
    return { code, static_cast<std::size_t>(shape.continuation_bytes) + 1 };
}

namespace {

bool is_plain_ascii(unsigned char c)
{
    // Backslash is excluded because the escaper must double it.
    return c >= 0x20 && c < 0x7f && c != '\\';
}

bool is_line_escaped(char32_t code)
{
    return is_control_character(code) || is_invisible_or_direction_character(code);
}

// The length of the prefix that a line shows as it is.
std::size_t plain_line_run(std::string_view text, std::size_t at)
{
    while (at < text.size()) {
        auto const c = static_cast<unsigned char>(text[at]);
        if (is_plain_ascii(c)) {
            ++at;
            continue;
        }
        // Any other ASCII byte, a control or DEL, ends the run.
        if (c < 0x80)
            return at;
        auto const sequence = utf8_sequence_at(text, at);
        // Malformed UTF-8, and code points that are control, invisible or direction characters,
        // end the run too.
        if (sequence.length == 0 || is_line_escaped(sequence.code))
            return at;
        at += sequence.length;
    }
    return at;
}

}

void append_line_escaped(std::string& out, std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        auto const plain = plain_line_run(text, at);
        out.append(text.substr(at, plain - at));
        at = plain;
        if (at == text.size())
            return;
        auto const c = static_cast<unsigned char>(text[at]);
        char buffer[16];
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
            // Other ASCII controls and DEL print as \x and two hex digits, e.g. 0x7f as \x7f.
            if (c < 0x80) {
                std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
                out += buffer;
                break;
            }
            auto const sequence = utf8_sequence_at(text, at);
            // A byte that starts no valid sequence is escaped alone, and the byte after it is
            // examined afresh.
            if (sequence.length == 0) {
                std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
                out += buffer;
                break;
            }
            auto const code = static_cast<unsigned>(sequence.code);
            std::snprintf(buffer, sizeof buffer, code > 0xffff ? "\\u{%x}" : "\\u%04x", code);
            out += buffer;
            at += sequence.length;
            // The whole sequence is already consumed, so the ++at below is skipped.
            continue;
        }
        ++at;
    }
}

std::string line_escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    append_line_escaped(out, text);
    return out;
}

// Answers without building the escaped text: any byte that would be escaped stops the plain run
// short of the end.
bool needs_line_escape(std::string_view text)
{
    return plain_line_run(text, 0) != text.size();
}

std::string bytes_to_text_lossy(std::span<std::uint8_t const> bytes)
{
    return bytes_to_text_lossy(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
}

std::string ascii_lowercase(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return true;
}

std::string_view trim_ascii_space(std::string_view text)
{
    // Only space, tab, CR and LF count; other whitespace is kept.
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string quoted_for_display(std::string_view text)
{
    std::string out = "\"";
    // Works byte by byte, so non-ASCII bytes pass through unchanged and only ASCII controls, DEL,
    // quote and backslash are escaped.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
                out += buffer;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

std::string base64_of(std::span<std::uint8_t const> bytes)
{
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Four characters per started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t at = 0;
    for (; at + 3 <= bytes.size(); at += 3) {
        std::uint32_t group = (bytes[at] << 16) | (bytes[at + 1] << 8) | bytes[at + 2];
        text += digits[group >> 18];
        text += digits[(group >> 12) & 63];
        text += digits[(group >> 6) & 63];
        text += digits[group & 63];
    }
    // One leftover byte gives two digits and "=="; two give three digits and "=". For 0x4D 0x61
    // the group is 0x4D6100, which yields "TWE=".
    if (auto left = bytes.size() - at; left > 0) {
        std::uint32_t group = (bytes[at] << 16) | (left == 2 ? bytes[at + 1] << 8 : 0);
        text += digits[group >> 18];
        text += digits[(group >> 12) & 63];
        text += left == 2 ? digits[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

}
