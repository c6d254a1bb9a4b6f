#pragma once

// How the argument double and the suites that start it spell bytes on a line: two lower-case
// hex digits each.
#include <cstddef>
#include <string>
#include <string_view>

inline std::string to_hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 15]);
    }
    return hex;
}

inline std::string from_hex(std::string_view hex)
{
    std::string bytes;
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t index = 0; index + 1 < hex.size(); index += 2)
        bytes.push_back(static_cast<char>(digit(hex[index]) * 16 + digit(hex[index + 1])));
    return bytes;
}
