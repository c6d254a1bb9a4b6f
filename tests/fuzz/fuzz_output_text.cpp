// A process's output as the page gets it. The first two bytes choose how many of the rest were
// kept; the rest is everything the process wrote. Checked against a decoder of this file's own,
// built from the set of every well-formed sequence (made by encoding each scalar value, which
// is simpler to get right than decoding): the text is well-formed UTF-8; well-formed output
// passes unchanged; each maximal ill-formed subsequence becomes one U+FFFD; and a cut output
// gives the text of its kept bytes less an unfinished last character, so nothing appears that
// the whole output would not show, then the line that counts what was left out.
#include "commands/run_moonlight.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// A sequence of one to four bytes as one number, its length in the top bits.
std::uint64_t key(std::string_view bytes)
{
    std::uint64_t packed = 0;
    for (unsigned char byte : bytes)
        packed = packed << 8 | byte;
    return packed | static_cast<std::uint64_t>(bytes.size()) << 40;
}

struct Sequences {
    std::vector<std::uint64_t> whole;  // every well-formed multi-byte sequence
    std::vector<std::uint64_t> begun;  // every non-empty start of one, whole ones included

    Sequences()
    {
        for (std::uint32_t value = 0x80; value <= 0x10FFFF; ++value) {
            if (value >= 0xD800 && value <= 0xDFFF)
                continue;
            std::string bytes;
            if (value < 0x800) {
                bytes = { char(0xC0 | value >> 6), char(0x80 | (value & 0x3F)) };
            } else if (value < 0x10000) {
                bytes = { char(0xE0 | value >> 12), char(0x80 | (value >> 6 & 0x3F)), char(0x80 | (value & 0x3F)) };
            } else {
                bytes = { char(0xF0 | value >> 18), char(0x80 | (value >> 12 & 0x3F)), char(0x80 | (value >> 6 & 0x3F)),
                    char(0x80 | (value & 0x3F)) };
            }
            whole.push_back(key(bytes));
            for (std::size_t length = 1; length <= bytes.size(); ++length)
                begun.push_back(key(std::string_view(bytes).substr(0, length)));
        }
        for (auto* list : { &whole, &begun }) {
            std::sort(list->begin(), list->end());
            list->erase(std::unique(list->begin(), list->end()), list->end());
        }
    }

    bool is_whole(std::string_view bytes) const { return std::binary_search(whole.begin(), whole.end(), key(bytes)); }
    bool is_begun(std::string_view bytes) const { return std::binary_search(begun.begin(), begun.end(), key(bytes)); }
};

Sequences const& sequences()
{
    static Sequences const built;
    return built;
}

struct Decoded {
    std::string text;
    bool well_formed { true };
};

Decoded decode(std::string_view bytes)
{
    auto const& known = sequences();
    Decoded out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            out.text.push_back(bytes[at++]);
            continue;
        }
        // The longest start of a well-formed sequence here is the maximal subpart.
        std::size_t length = 0;
        while (length < 4 && at + length < bytes.size() && known.is_begun(bytes.substr(at, length + 1)))
            ++length;
        auto const part = bytes.substr(at, std::max<std::size_t>(length, 1));
        if (length > 0 && known.is_whole(part)) {
            out.text.append(part);
        } else {
            out.text.append(replacement);
            out.well_formed = false;
        }
        at += part.size();
    }
    return out;
}

// How many bytes at the end of `kept` begin a character without finishing it.
std::size_t unfinished(std::string_view kept)
{
    auto const& known = sequences();
    for (std::size_t length = 1; length <= std::min<std::size_t>(3, kept.size()); ++length) {
        auto const tail = kept.substr(kept.size() - length);
        if (known.is_begun(tail) && !known.is_whole(tail))
            return length;
    }
    return 0;
}

[[noreturn]] void fail(char const* what, std::string const& got, std::string const& expected)
{
    std::fprintf(stderr, "%s\n  got      %zu bytes\n  expected %zu bytes\n", what, got.size(), expected.size());
    std::abort();
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 2)
        return 0;
    std::string_view const output(reinterpret_cast<char const*>(data + 2), size - 2);
    std::size_t const kept_size = (data[0] | data[1] << 8) % (output.size() + 1);
    auto const kept = output.substr(0, kept_size);
    std::uint64_t const dropped = output.size() - kept_size;

    auto const text = velmora::output_text(kept, dropped);
    if (!decode(text).well_formed)
        fail("the text is not well-formed UTF-8", text, {});

    auto const whole = decode(output);
    if (dropped == 0) {
        if (text != whole.text)
            fail("the text is not the output decoded", text, whole.text);
        if (whole.well_formed && text != output)
            fail("well-formed output changed", text, std::string(output));
        return 0;
    }

    auto const tail = unfinished(kept);
    auto const body = decode(kept.substr(0, kept.size() - tail)).text;
    if (!std::string_view(whole.text).starts_with(body))
        fail("the cut shows what the whole output does not", body, whole.text);
    auto const left_out = dropped + tail;
    std::string expected = body;
    if (!expected.empty() && expected.back() != '\n')
        expected.push_back('\n');
    expected += "[" + std::to_string(left_out) + (left_out == 1 ? " more byte" : " more bytes") + " left out]\n";
    if (text != expected)
        fail("the cut text is not the kept text and its closing line", text, expected);
    return 0;
}
