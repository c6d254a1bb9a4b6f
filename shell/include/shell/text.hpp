#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace shell {

// Reads bytes as UTF-8. Each maximal ill-formed subsequence becomes one U+FFFD, the way
// browsers decode, so a stray byte never swallows the well-formed text after it.
std::string bytes_to_text_lossy(std::string_view bytes);
std::string bytes_to_text_lossy(std::span<std::uint8_t const> bytes);

// Protocol texts (schemes, hosts, header names) are case-blind in ASCII alone, whatever the
// locale says.
constexpr char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lowercase(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
// Without the spaces, tabs and line ends at either end.
std::string_view trim_ascii_space(std::string_view text);
// 0 to 15 for a hexadecimal digit of either case, -1 for anything else.
constexpr int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The code point whose UTF-8 sequence starts at `at`, and the sequence's length: 0 when no
// well-formed sequence starts there (a stray or cut byte, an overlong form, a surrogate).
struct Utf8Sequence {
    char32_t code { 0 };
    std::size_t length { 0 };
};
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t at);

// C0, DEL and C1: what terminals and line readers act on.
constexpr bool is_control_character(char32_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// Characters that show nothing of their own yet change how the text around them reads: the
// bidirectional marks, embeddings, overrides and isolates, the line and paragraph separators
// (line readers break there), the byte order mark, the interlinear annotation marks and the
// tag characters. Besides controls, a log line escapes them and a link may not hold them.
constexpr bool is_invisible_or_direction_character(char32_t c)
{
    return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069)
        || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb) || (c >= 0xe0000 && c <= 0xe007f);
}

// One line of a log or a terminal, whoever chose the text: a backslash is doubled, so a typed
// escape never reads as one of these; line breaks and tabs are written as in C, other C0
// controls and DEL as "x" and two hexadecimal digits after a backslash, C1 controls and the
// characters above as "u" and four digits ("u{...}" past the BMP), and each byte that is no
// part of well-formed UTF-8 as "x" and its two digits. The result is UTF-8 and holds none of
// them; any other text passes unchanged.
void append_line_escaped(std::string& out, std::string_view text);
std::string line_escaped(std::string_view text);
// Whether line_escaped would change the text.
bool needs_line_escape(std::string_view text);

// Standard base64 with padding.
std::string base64_of(std::span<std::uint8_t const> bytes);

// The text between quotation marks, with quotation marks, backslashes and control characters
// escaped: the form error texts quote a value in.
std::string quoted_for_display(std::string_view text);

}
