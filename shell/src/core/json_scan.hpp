#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace shell {

// The index of the first byte at or after `from` that a JSON string cannot carry as it is
// (a control byte, a quote, a backslash, or any byte of a non-ASCII sequence), or the size.
// Long texts are the common case, so eight bytes are looked at in one step.
inline std::size_t plain_json_run(std::string_view text, std::size_t from = 0)
{
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    // Nonzero exactly when some byte of `v` is below `n` (for n <= 0x80).
    auto below = [](std::uint64_t v, std::uint64_t n) { return (v - ones * n) & ~v & highs; };
    auto at = from;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t v;
        std::memcpy(&v, text.data() + at, 8);
        if ((v & highs) | below(v, 0x20) | below(v ^ (ones * '"'), 1) | below(v ^ (ones * '\\'), 1))
            break;
    }
    for (; at < text.size(); ++at) {
        auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\')
            return at;
    }
    return at;
}

}
