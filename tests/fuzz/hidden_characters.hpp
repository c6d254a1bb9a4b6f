#pragma once

// The fuzz targets' own reading of UTF-8 and of the characters that must not show raw, written
// apart from the shell's so that a fault in the shell's cannot hide itself.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace fuzz {

// The code points of a text, or nothing when it is not well-formed UTF-8.
inline std::optional<std::vector<char32_t>> code_points(std::string_view text)
{
    std::vector<char32_t> out;
    for (std::size_t at = 0; at < text.size();) {
        auto const lead = static_cast<unsigned char>(text[at]);
        std::size_t length = lead < 0x80 ? 1 : lead >> 5 == 0x6 ? 2 : lead >> 4 == 0xe ? 3 : lead >> 3 == 0x1e ? 4 : 0;
        if (length == 0 || at + length > text.size())
            return std::nullopt;
        char32_t code = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto const next = static_cast<unsigned char>(text[at + k]);
            if (next >> 6 != 0x2)
                return std::nullopt;
            code = code << 6 | (next & 0x3f);
        }
        char32_t const least[] = { 0, 0, 0x80, 0x800, 0x10000 };
        if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return std::nullopt;
        out.push_back(code);
        at += length;
    }
    return out;
}

inline bool is_control(char32_t c)
{
    return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
}

// Invisible and direction characters, one range per row.
inline bool is_hidden(char32_t c)
{
    struct Range {
        char32_t first, last;
    };
    static constexpr Range ranges[] = {
        { 0x061c, 0x061c }, { 0x200e, 0x200f }, { 0x2028, 0x2029 }, { 0x202a, 0x202e }, { 0x2066, 0x2069 },
        { 0xfeff, 0xfeff }, { 0xfff9, 0xfffb }, { 0xe0000, 0xe007f },
    };
    for (auto range : ranges) {
        if (c >= range.first && c <= range.last)
            return true;
    }
    return false;
}

}
