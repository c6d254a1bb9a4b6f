// Any text as a link to open: the address reader never fails hard, and the link check admits
// only a well-formed UTF-8 address with one of the four schemes, otherwise as given, that holds
// no blank, control, invisible or direction character, nor decodes to one (controls below the
// host excepted), and whose web addresses name a host without a user.
#include "hidden_characters.hpp"
#include "plugins/opener/address_syntax.hpp"
#include "plugins/opener/opener_plugin.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

int hex_value(char c)
{
    auto const at = std::string_view("0123456789abcdef").find(static_cast<char>(c | 0x20));
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

std::string decoded(std::string_view text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '%' && at + 2 < text.size() && hex_value(text[at + 1]) >= 0 && hex_value(text[at + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[at + 1]) * 16 + hex_value(text[at + 2]));
            at += 2;
        } else {
            out += text[at];
        }
    }
    return out;
}

// Whether every code point passes; not UTF-8 at all fails.
template<typename Check>
bool all_code_points(std::string_view text, Check check)
{
    auto const points = fuzz::code_points(text);
    if (!points)
        return false;
    for (auto code : *points) {
        if (!check(code))
            return false;
    }
    return true;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const url(reinterpret_cast<char const*>(data), size);

    auto const parts = shell::split_address(url);
    if (!parts.authority.empty() && (parts.authority.data() < url.data() || parts.authority.data() + parts.authority.size() > url.data() + url.size()))
        std::abort();
    bool const well_formed = shell::address_is_well_formed(url);

    auto const checked = shell::check_openable_url(url);
    if (checked.is_error()) {
        if (!checked.error().message.starts_with("refused to open the link: "))
            std::abort();
        return 0;
    }
    std::string const& admitted = checked.value();
    auto const colon = admitted.find(':');
    auto const scheme = std::string_view(admitted).substr(0, colon == std::string::npos ? 0 : colon);
    bool const web = scheme == "http" || scheme == "https";
    if (!web && scheme != "mailto" && scheme != "tel")
        std::abort();
    // Only the scheme's letter case may change.
    if (admitted.size() != url.size() || std::string_view(admitted).substr(colon) != url.substr(colon))
        std::abort();
    for (std::size_t at = 0; at < colon; ++at) {
        if ((url[at] | 0x20) != admitted[at])
            std::abort();
    }
    if (!well_formed || !shell::address_is_well_formed(admitted))
        std::abort();

    auto const shown = [](char32_t c) { return c > 0x20 && !fuzz::is_control(c) && !fuzz::is_hidden(c); };
    if (!all_code_points(admitted, shown))
        std::abort();
    if (!all_code_points(decoded(admitted), [](char32_t c) { return !fuzz::is_hidden(c); }))
        std::abort();
    if (web) {
        auto const rest = std::string_view(admitted).substr(colon + 1);
        if (!rest.starts_with("//") || admitted.find('\\') != std::string::npos)
            std::abort();
        auto const authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
        if (authority.empty() || authority.find('@') != std::string_view::npos)
            std::abort();
        if (!all_code_points(decoded(authority), [](char32_t c) { return !fuzz::is_control(c) && !fuzz::is_hidden(c); }))
            std::abort();
    }
    return 0;
}
