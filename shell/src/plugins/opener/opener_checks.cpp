// What decides whether a link may leave the program, and the hand-over to the system; kept
// apart from the scope so that it builds without the HTTP plugin's URL parser.
#include "plugins/opener/opener_plugin.hpp"

#include "plugins/opener/address_syntax.hpp"

#include <shell/platform.hpp>
#include <shell/text.hpp>

#include <array>

namespace shell {

namespace {

constexpr std::string_view refused_scheme_text
    = "refused to open the link: only http:, https:, mailto: and tel: addresses are opened";
constexpr std::array<std::string_view, 4> openable_schemes = { "http", "https", "mailto", "tel" };

bool is_alpha(char character)
{
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z');
}

bool is_scheme_character(char character)
{
    return is_alpha(character) || (character >= '0' && character <= '9') || character == '+' || character == '-'
        || character == '.';
}

enum class Controls : bool { Allowed, Refused };

bool holds_hidden_character(std::string_view text, Controls controls)
{
    for (std::size_t at = 0; at < text.size();) {
        auto const sequence = utf8_sequence_at(text, at);
        if (sequence.length == 0) {
            ++at;
            continue;
        }
        if (is_invisible_or_direction_character(sequence.code)
            || (controls == Controls::Refused && is_control_character(sequence.code)))
            return true;
        at += sequence.length;
    }
    return false;
}

Error hidden_character_refusal()
{
    return Error::denied("refused to open the link: it holds a blank or a control character");
}

}

Result<std::string> check_openable_url(std::string_view url)
{
    // Browsers strip blanks and controls around an address and drop tabs and line breaks
    // inside it, so "ht\ntp:" or " javascript:" could read differently to the handler than
    // to this check. Direction controls and invisible characters make the address shown read
    // otherwise than the one opened. Such a text is refused outright.
    for (char const character : url) {
        auto const byte = static_cast<unsigned char>(character);
        if (byte <= 0x20 || byte == 0x7F)
            return hidden_character_refusal();
    }
    if (holds_hidden_character(url, Controls::Refused))
        return hidden_character_refusal();
    auto const colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0]))
        return Error::denied(std::string(refused_scheme_text));
    std::string normalized(url);
    for (std::size_t index = 0; index < colon; ++index) {
        if (!is_scheme_character(url[index]))
            return Error::denied(std::string(refused_scheme_text));
        normalized[index] = ascii_lower(url[index]);
    }
    std::string_view const scheme = std::string_view(normalized).substr(0, colon);
    bool known = false;
    for (auto openable : openable_schemes)
        known = known || scheme == openable;
    if (!known)
        return Error::denied(std::string(refused_scheme_text));

    // Each part's escapes are checked together with the bytes written around them, so a byte
    // that is no UTF-8 could complete an escaped sequence; the text itself must be UTF-8 too.
    if (!address_is_well_formed(normalized) || bytes_to_text_lossy(normalized) != normalized)
        return Error::denied("refused to open the link: it is not a well-formed address");
    // The handler decodes escapes, a browser in the host as well: what they decode to is held
    // to the same rule. Controls stay allowed past the host, where "%0D%0A" is how a mail
    // body breaks its lines.
    if (holds_hidden_character(percent_decoded(normalized), Controls::Allowed)
        || holds_hidden_character(percent_decoded(split_address(normalized).authority), Controls::Refused))
        return hidden_character_refusal();
    if (scheme == "http" || scheme == "https") {
        // A browser reads a backslash as a slash and takes the host after the last "@";
        // refusing both keeps the host it visits the host the scope was checked against.
        if (normalized.find('\\') != std::string::npos)
            return Error::denied("refused to open the link: it holds a backslash");
        auto const parts = split_address(normalized);
        if (!parts.hierarchical || parts.authority.empty())
            return Error::denied("refused to open the link: it names no host");
        if (parts.authority.find('@') != std::string::npos)
            return Error::denied("refused to open the link: it carries a user name");
    }
    return normalized;
}

Result<void> open_with_default_handler(std::string const& url)
{
    auto checked = check_openable_url(url);
    if (checked.is_error())
        return checked.release_error();
    return open_address_with_default_handler(checked.value());
}

Result<void> reveal_item_in_dir(std::filesystem::path const& path)
{
    if (!path.is_absolute())
        return Error::invalid_args("the path to reveal must be absolute");
    return show_in_file_manager(path);
}

}
