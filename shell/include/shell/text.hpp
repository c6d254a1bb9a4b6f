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

// Standard base64 with padding.
std::string base64_of(std::span<std::uint8_t const> bytes);

// The text between quotation marks, with quotation marks, backslashes and control characters
// escaped: the form error texts quote a value in.
std::string quoted_for_display(std::string_view text);

}
