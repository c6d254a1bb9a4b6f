/*
 * Checks and splits addresses with plain string work: address_is_well_formed takes the scheme up
 * to the first colon, then an optional authority after "//" up to the first "/", "?" or "#", then
 * the fragment, query and path, and holds each to decodes_cleanly. The authority is split further
 * into user part, host and port, and a bracketed host must be an IPv6 literal with an optional
 * "%25" zone. percent_decoded and split_address let callers recheck the decoded text and the
 * authority exactly as this file cut them.
 */
#include "plugins/opener/address_syntax.hpp"

#include <shell/text.hpp>

namespace shell {

namespace {

bool is_hex(char c)
{
    return hex_digit_value(c) >= 0;
}

// Every "%" starts a two-digit escape, and the decoded text is UTF-8 without a NUL: a
// handler decodes what it is given, and must not read something other than what was checked.
bool decodes_cleanly(std::string_view part)
{
    // The next search starts one past each "%", so "%%41" fails on the second "%" as a digit; "%4"
    // fails because percent + 2 reaches the size.
    for (auto percent = part.find('%'); percent != std::string_view::npos; percent = part.find('%', percent + 1)) {
        if (percent + 2 >= part.size() || !is_hex(part[percent + 1]) || !is_hex(part[percent + 2]))
            return false;
    }
    auto const decoded = percent_decoded(part);
    return decoded.find('\0') == std::string::npos && bytes_to_text_lossy(decoded) == decoded;
}

// A dotted quad, each part one to three digits up to 255; "1.2.3" ends with three parts and
// "1.2.3.4." fails on an empty fifth part.
bool is_ipv4(std::string_view text)
{
    int parts = 0;
    while (true) {
        std::size_t digits = 0;
        unsigned value = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[digits] - '0');
            // Stopping at a fourth digit keeps value from overflowing and rejects "1234".
            if (++digits > 3)
                return false;
        }
        if (digits == 0 || value > 255)
            return false;
        ++parts;
        text.remove_prefix(digits);
        if (text.empty())
            return parts == 4;
        if (text.front() != '.' || parts == 4)
            return false;
        text.remove_prefix(1);
    }
}

// Up to eight groups of one to four hex digits with at most one "::", where a final IPv4 part
// counts as two groups.
bool is_ipv6(std::string_view text)
{
    int groups = 0;
    bool compressed = false;
    if (text.starts_with("::")) {
        compressed = true;
        text.remove_prefix(2);
        if (text.empty())
            return true;
    } else if (text.starts_with(":")) {
        return false;
    }
    while (true) {
        auto const end = text.find(':');
        auto const group = text.substr(0, end);
        if (end == std::string_view::npos && group.find('.') != std::string_view::npos)
            return is_ipv4(group) && groups + 2 <= (compressed ? 7 : 8) && (compressed || groups + 2 == 8);
        if (group.empty() || group.size() > 4)
            return false;
        for (char c : group) {
            if (!is_hex(c))
                return false;
        }
        ++groups;
        if (end == std::string_view::npos)
            return compressed ? groups <= 7 : groups == 8;
        text.remove_prefix(end + 1);
        // A colon right after the separator makes "::"; a trailing one, as in "1::", ends the
        // text.
        if (text.starts_with(":")) {
            if (compressed)
                return false;
            compressed = true;
            text.remove_prefix(1);
            if (text.empty())
                return groups <= 7;
        } else if (text.empty()) {
            // A single trailing colon, as in "1:", is refused.
            return false;
        }
        if (groups >= 8)
            return false;
    }
}

bool is_port(std::string_view port)
{
    // The five-digit cap keeps value from overflowing before the check against 65535.
    if (port.empty() || port.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

bool authority_is_well_formed(std::string_view authority)
{
    // The last "@" splits off the user part, so in "a@b@host" the user part is "a@b".
    auto const at = authority.rfind('@');
    if (at != std::string_view::npos) {
        if (!decodes_cleanly(authority.substr(0, at)))
            return false;
        authority.remove_prefix(at + 1);
    }
    std::string_view port;
    bool has_port = false;
    if (authority.starts_with("[")) {
        auto const close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        auto literal = authority.substr(1, close - 1);
        // A zone after the address, its "%" written as "%25" (RFC 6874).
        if (auto const zone = literal.find('%'); zone != std::string_view::npos) {
            auto const name = literal.substr(zone);
            // The zone must be "%25" followed by at least one character, as in "fe80::1%25eth0".
            if (!name.starts_with("%25") || name.size() == 3 || !decodes_cleanly(name.substr(3)))
                return false;
            literal = literal.substr(0, zone);
        }
        if (!is_ipv6(literal))
            return false;
        auto const after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return false;
            has_port = true;
            port = after.substr(1);
        }
    } else {
        // The first colon starts the port, so "host:1:2" gives port "1:2", which is_port refuses.
        auto const colon = authority.find(':');
        if (colon != std::string_view::npos) {
            has_port = true;
            port = authority.substr(colon + 1);
            authority = authority.substr(0, colon);
        }
        if (!decodes_cleanly(authority))
            return false;
    }
    // A colon with no digits after it, as in "host:", is accepted.
    return !has_port || port.empty() || is_port(port);
}

}

bool address_is_well_formed(std::string_view address)
{
    // The scheme's characters are not checked here, only that it is not empty.
    auto const colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    auto rest = address.substr(colon + 1);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto const end = rest.find_first_of("/?#");
        if (!authority_is_well_formed(rest.substr(0, end)))
            return false;
        // The rest keeps its leading "/", "?" or "#" so the path and query splits below still find
        // them.
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end);
    }
    // Path, query and fragment: what a handler reads after decoding each.
    auto const hash = rest.find('#');
    if (hash != std::string_view::npos && !decodes_cleanly(rest.substr(hash + 1)))
        return false;
    auto const before_hash = rest.substr(0, hash);
    auto const question = before_hash.find('?');
    if (question != std::string_view::npos && !decodes_cleanly(before_hash.substr(question + 1)))
        return false;
    return decodes_cleanly(before_hash.substr(0, question));
}

std::string percent_decoded(std::string_view part)
{
    std::string decoded;
    decoded.reserve(part.size());
    for (std::size_t index = 0; index < part.size(); ++index) {
        // A malformed escape is copied unchanged: "100%" and "%4g" stay as written.
        if (part[index] == '%' && index + 2 < part.size() && is_hex(part[index + 1]) && is_hex(part[index + 2])) {
            // "%41" gives 4 * 16 + 1 = 65, the byte for "A".
            decoded.push_back(static_cast<char>(hex_digit_value(part[index + 1]) * 16 + hex_digit_value(part[index + 2])));
            index += 2;
        } else {
            decoded.push_back(part[index]);
        }
    }
    return decoded;
}

// Without a colon or without "//" after it, the defaults come back; the authority is a view into
// address, which must outlive the result.
AddressParts split_address(std::string_view address)
{
    AddressParts parts;
    auto const colon = address.find(':');
    if (colon == std::string_view::npos)
        return parts;
    auto rest = address.substr(colon + 1);
    if (!rest.starts_with("//"))
        return parts;
    parts.hierarchical = true;
    rest.remove_prefix(2);
    parts.authority = rest.substr(0, rest.find_first_of("/?#"));
    return parts;
}

}
