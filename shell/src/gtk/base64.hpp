#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace shell::gtk {

// Standard base64 with padding, as GLib writes it, two characters at a time from a table of
// every 12-bit value: body pieces are encoded as they stream, and GLib's encoder, a
// character at a time, takes as long as everything else the sender does with them.
inline std::string base64_text(std::uint8_t const* data, std::size_t size)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static auto const pairs = [] {
        std::array<char, 4096 * 2> table {};
        for (std::size_t i = 0; i < 4096; ++i) {
            table[2 * i] = alphabet[i >> 6];
            table[2 * i + 1] = alphabet[i & 63];
        }
        return table;
    }();
    std::string text((size + 2) / 3 * 4, '=');
    char* at = text.data();
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3, at += 4) {
        std::uint32_t group = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2];
        std::memcpy(at, &pairs[2 * (group >> 12)], 2);
        std::memcpy(at + 2, &pairs[2 * (group & 0xfff)], 2);
    }
    if (i < size) {
        std::uint32_t group = std::uint32_t(data[i]) << 16 | (i + 1 < size ? std::uint32_t(data[i + 1]) << 8 : 0);
        at[0] = alphabet[group >> 18];
        at[1] = alphabet[(group >> 12) & 63];
        if (i + 1 < size)
            at[2] = alphabet[(group >> 6) & 63];
    }
    return text;
}

}
