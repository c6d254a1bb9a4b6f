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

// The text between quotation marks, with quotation marks, backslashes and control characters
// escaped: the form error texts quote a value in.
std::string quoted_for_display(std::string_view text);

}
