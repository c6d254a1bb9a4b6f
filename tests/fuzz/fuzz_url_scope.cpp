// Pattern and address, one per line: parsing either never fails hard, and an address taken
// as its own pattern (when it holds no wildcard) matches itself.
#include "plugins/http/url_scope.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto newline = input.find('\n');
    auto pattern_text = input.substr(0, newline);
    auto address = newline == std::string_view::npos ? std::string_view {} : input.substr(newline + 1);

    auto url = shell::parse_scope_url(address);
    for (auto rules : { shell::UrlRules::Fetch, shell::UrlRules::Opener }) {
        auto pattern = shell::UrlPattern::parse(pattern_text, rules);
        auto read = shell::UrlPattern::read_address(address, rules);
        if (!pattern.is_error() && read)
            (void)pattern.value().matches(*read);
    }

    if (!url.is_error() && address.find('*') == std::string_view::npos) {
        auto own = shell::UrlPattern::parse(address);
        if (!own.is_error() && !own.value().matches(url.value()))
            std::abort();
    }
    return 0;
}
