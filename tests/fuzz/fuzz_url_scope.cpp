// Pattern and address, one per line: parsing either never fails hard, and an address taken
// as its own pattern (when it holds no wildcard) matches itself.
#include "core/url_scope.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    // Known, being fixed: the path matcher backtracks exponentially in the number of stars
    // (a case is kept in known/url_scope). Until it is linear, patterns stay small enough to
    // end; lift this with the fix. The known cases run without it.
    static bool const guarded = std::getenv("VELMORA_FUZZ_UNGUARDED") == nullptr;
    if (guarded && (size > 512 || std::count(input.begin(), input.end(), '*') > 3))
        return 0;
    auto newline = input.find('\n');
    auto pattern_text = input.substr(0, newline);
    auto address = newline == std::string_view::npos ? std::string_view {} : input.substr(newline + 1);

    auto pattern = shell::UrlPattern::parse(pattern_text);
    auto url = shell::parse_scope_url(address);
    if (!pattern.is_error() && !url.is_error())
        (void)pattern.value().matches(url.value());

    if (!url.is_error() && address.find('*') == std::string_view::npos) {
        auto own = shell::UrlPattern::parse(address);
        if (!own.is_error() && !own.value().matches(url.value()))
            std::abort();
    }
    return 0;
}
