/*
 * Decides whether a URL falls inside a scope made of URL patterns, under either the fetch rules or
 * the opener rules. For fetch, the URL and each pattern's host go through libcurl, and the results
 * are normalised so that spellings of one address compare alike. For the opener, the text is only
 * split where the authority ends. `UrlPattern::read_address` reads a URL once, and `matches` then
 * compares that address with any number of patterns. `CompiledUrlEntries` holds one scope's deny
 * and allow patterns. `UrlScope` joins a command's scope with its plugin's global scope, reusing
 * parts compiled earlier when their rules agree.
 */
#include "plugins/http/url_scope.hpp"

#include "core/grants.hpp"
#include "plugins/http/curl_url.hpp"

#include <shell/text.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace shell {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The scheme and the rest after its ':', or nothing when the text starts with no scheme.
std::optional<std::pair<std::string, std::string_view>> split_scheme(std::string_view text, bool allow_star)
{
    // Only pattern parsing passes allow_star, so a pattern may begin with "*:" to take any scheme;
    // the star is returned as written.
    if (allow_star && text.starts_with("*:"))
        return std::pair { std::string("*"), text.substr(2) };
    if (text.empty() || !is_alpha(text[0]))
        return std::nullopt;
    std::size_t i = 1;
    // RFC 3986 scheme syntax: a letter, then letters, digits, "+", "-" or ".", as in "svn+ssh:". A
    // "/" ends the loop before any ':', so "a/b:c" has no scheme.
    while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
        ++i;
    if (i == text.size() || text[i] != ':')
        return std::nullopt;
    // The second part is a view into `text`, so the caller must keep `text` alive while using it;
    // only the scheme is copied and lower-cased.
    return std::pair { ascii_lowercase(text.substr(0, i)), text.substr(i + 1) };
}


bool is_unreserved(char c)
{
    // The RFC 3986 unreserved set: escapes of these characters never change what a URL means.
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// RFC 3986 dot-segment removal, so "/a/./b/../c" and "/a/c" compare alike.
std::string remove_dot_segments(std::string_view input)
{
    std::string output;
    // Each branch removes at least one character from `input`, so the loop always ends.
    while (!input.empty()) {
        // Leading "../" and "./" can only appear at the start of a relative input; they are
        // dropped without touching `output`.
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            auto slash = output.rfind('/');
            // When `output` holds no slash, everything in it goes, so ".." never climbs above the
            // root.
            output.erase(slash == std::string::npos ? 0 : slash);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // The search starts at 1 so that the segment's own leading slash is copied with it.
            auto next = input.find('/', 1);
            if (next == std::string_view::npos)
                next = input.size();
            output.append(input.substr(0, next));
            input.remove_prefix(next);
        }
    }
    return output;
}

// Escapes of unreserved characters mean the characters themselves, and an escaped slash or
// backslash counts as a separator, since servers differ on both; the rest keep one spelling.
std::string normalise_path(std::string_view path)
{
    std::string decoded;
    decoded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Only a '%' followed by two hex digits is an escape; any other '%' is copied as it
        // stands.
        if (path[i] == '%' && i + 2 < path.size() && hex_digit_value(path[i + 1]) >= 0 && hex_digit_value(path[i + 2]) >= 0) {
            // For example, "%7e" becomes "~", "%2F" becomes "/", and "%3a" is written again as
            // "%3A", so that "%3a" and "%3A" compare alike.
            char c = static_cast<char>(hex_digit_value(path[i + 1]) * 16 + hex_digit_value(path[i + 2]));
            if (is_unreserved(c)) {
                decoded.push_back(c);
            } else if (c == '/' || c == '\\') {
                decoded.push_back('/');
            } else {
                static constexpr char digits[] = "0123456789ABCDEF";
                decoded.push_back('%');
                decoded.push_back(digits[(static_cast<unsigned char>(c) >> 4) & 0xF]);
                decoded.push_back(digits[static_cast<unsigned char>(c) & 0xF]);
            }
            i += 2;
            continue;
        }
        decoded.push_back(path[i]);
    }
    // Dot segments are removed after decoding, so "%2E%2E" acts as ".." here, just as it would on
    // a server that decodes it.
    auto normal = remove_dot_segments(decoded);
    // A path that reduces to nothing, such as "/.." or "", becomes "/".
    return normal.empty() ? std::string("/") : normal;
}

bool valid_host(std::string_view host)
{
    if (host.empty())
        return false;
    // A bracketed IPv6 literal needs at least one character inside and holds only hex digits, ':'
    // and '.', the dots allowing an embedded IPv4 part.
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return false;
        return std::all_of(host.begin() + 1, host.end() - 1, [](char c) { return hex_digit_value(c) >= 0 || c == ':' || c == '.'; });
    }
    // A name is limited to ASCII letters, digits, '-', '.' and '_', so bytes outside ASCII are
    // refused.
    return std::all_of(host.begin(), host.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_'; });
}

bool is_hierarchical(std::string_view scheme)
{
    // For these schemes a URL without "//" is refused rather than read as opaque.
    for (auto known : { "http", "https", "ws", "wss", "ftp", "ftps", "file" }) {
        if (scheme == known)
            return true;
    }
    return false;
}

bool has_forbidden_byte(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        // Bytes up to 0x20 cover space and every control character, 0x7F is DEL, and the backslash
        // is refused too. Bytes of 0x80 and above pass.
        return byte <= 0x20 || byte == 0x7F || c == '\\';
    });
}

Result<CurlUrl> parse_with_curl(std::string const& text)
{
    CurlUrl handle(curl_url());
    if (!handle)
        return Error::generic("out of memory");
    // CURLU_NON_SUPPORT_SCHEME lets libcurl accept schemes it cannot fetch, so scopes may name any
    // scheme.
    auto code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK)
        return Error::invalid_args(std::string("the URL ") + text + " does not parse: " + curl_url_strerror(code));
    return handle;
}

// The scheme's default port as the parser knows it; empty for a scheme it does not know.
std::string default_port(std::string const& scheme)
{
    auto handle = parse_with_curl(scheme + "://localhost/");
    if (handle.is_error())
        return {};
    return url_part(handle.value().get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
}

std::string strip_leading_zeros(std::string_view port)
{
    // "0080" gives "80", "000" gives "0" and "" stays empty, so a pattern's port compares with the
    // parser's spelling of it.
    auto first = port.find_first_not_of('0');
    if (first == std::string_view::npos)
        return port.empty() ? std::string() : std::string("0");
    return std::string(port.substr(first));
}

// As glob_match, but a single "*" before the end of the pattern stops at "/", "**" does
// not, and "**/" also stands for no segment at all, so "/a/**/b" takes "/a/b". Two kinds of
// star defeat the two-pointer walk, so the text is read once while every pattern position it
// could have reached is kept: no backtracking, whatever the pattern.
bool path_glob(std::string_view pattern, std::string_view text)
{
    enum class Kind { Char, One, Segment, Any, Dirs };
    struct Token {
        Kind kind;
        char c;
    };
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern.substr(i).starts_with("**/")) {
            // Any run that ends in "/", or nothing: the "/" token may be skipped with it.
            tokens.push_back({ Kind::Dirs, 0 });
            tokens.push_back({ Kind::Char, '/' });
            i += 3;
        } else if (pattern.substr(i).starts_with("**")) {
            tokens.push_back({ Kind::Any, 0 });
            i += 2;
        } else if (pattern[i] == '*') {
            tokens.push_back({ i + 1 == pattern.size() ? Kind::Any : Kind::Segment, 0 });
            ++i;
        } else {
            tokens.push_back({ pattern[i] == '?' ? Kind::One : Kind::Char, pattern[i] });
            ++i;
        }
    }
    auto const end = tokens.size();
    // One flag per token position, plus position `end`, which means the whole pattern was
    // consumed.
    std::vector<char> now(end + 1, 0);
    std::vector<char> next(end + 1, 0);
    // Stars may match nothing; those moves only go forward, so one pass closes the set.
    auto close = [&](std::vector<char>& states) {
        // Positions are visited in rising order, so a skip from k to k+1 is seen later in the same
        // pass, and chains of stars close in one loop.
        for (std::size_t k = 0; k < end; ++k) {
            if (!states[k])
                continue;
            auto kind = tokens[k].kind;
            if (kind == Kind::Segment || kind == Kind::Any || kind == Kind::Dirs)
                states[k + 1] = 1;
            if (kind == Kind::Dirs)
                states[k + 2] = 1;
        }
    };
    now[0] = 1;
    close(now);
    for (char c : text) {
        std::fill(next.begin(), next.end(), 0);
        bool alive = false;
        for (std::size_t k = 0; k < end; ++k) {
            if (!now[k])
                continue;
            auto const& token = tokens[k];
            switch (token.kind) {
            case Kind::Char:
                if (token.c == c)
                    next[k + 1] = 1, alive = true;
                break;
            case Kind::One:
                if (c != '/')
                    next[k + 1] = 1, alive = true;
                break;
            case Kind::Segment:
                // On a '/' a Segment state dies; the closure has already put the token after it in
                // the set.
                if (c != '/')
                    next[k] = 1, alive = true;
                break;
            case Kind::Any:
            case Kind::Dirs:
                next[k] = 1, alive = true;
                break;
            }
        }
        // Once no state advanced, no later character can revive one, so the walk stops early.
        if (!alive)
            return false;
        close(next);
        now.swap(next);
    }
    return now[end] != 0;
}

}

// Two pointers: on a mismatch only the last star takes one more character, so the work
// stays proportional to text times pattern.
bool glob_match(std::string_view pattern, std::string_view text)
{
    // `star` is the last '*' seen in the pattern, and `star_text` is where the text stood when
    // that star last took a character.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t star_text = 0;
    while (t < text.size()) {
        // A star first matches nothing; the walk goes on with the pattern character after it.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    // Stars left over at the end of the pattern match the empty rest.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// Returns libcurl's own spelling of the whole URL after parsing it.
Result<std::string> normalised_url(std::string_view url)
{
    auto handle = parse_with_curl(std::string(url));
    if (handle.is_error())
        return Error::invalid_args("invalid URL \"" + std::string(url) + "\": " + handle.error().message);
    auto text = url_part(handle.value().get(), CURLUPART_URL);
    if (!text)
        return Error::invalid_args("invalid URL \"" + std::string(url) + "\"");
    return *text;
}

Result<ScopeUrl> parse_scope_url(std::string_view url)
{
    // The raw text is checked before parsing, so libcurl never gets to normalise these bytes away.
    if (has_forbidden_byte(url))
        return Error::invalid_args("the URL holds a backslash, white space or a control character");
    auto scheme = split_scheme(url, false);
    if (!scheme)
        return Error::invalid_args("the URL has no scheme");

    ScopeUrl out;
    out.scheme = scheme->first;
    // An opaque URL is kept as written after "scheme:", neither lower-cased nor decoded.
    if (!scheme->second.starts_with("//")) {
        // The HTTP client reads "http:/host" as an address with a host; never guess which.
        if (is_hierarchical(out.scheme))
            return Error::invalid_args("the URL has no \"//\" after its scheme");
        out.opaque = std::string(scheme->second);
        return out;
    }

    auto handle = parse_with_curl(std::string(url));
    if (handle.is_error())
        return handle.release_error();
    auto* h = handle.value().get();
    // `url_part` gives a value only when the part is present, so any user name, password or login
    // options at all refuse the URL.
    if (url_part(h, CURLUPART_USER) || url_part(h, CURLUPART_PASSWORD) || url_part(h, CURLUPART_OPTIONS))
        return Error::invalid_args("the URL carries user information");
    // A zone, as in "[fe80::1%25eth0]", is refused.
    if (url_part(h, CURLUPART_ZONEID))
        return Error::invalid_args("the URL names an interface zone");

    // libcurl's scheme is preferred, and the split result is used only when it has none.
    out.scheme = ascii_lowercase(url_part(h, CURLUPART_SCHEME).value_or(out.scheme));
    out.host = ascii_lowercase(url_part(h, CURLUPART_HOST).value_or(""));
    // "host." names the same host as "host" but would slip past a deny entry written without the dot.
    if (out.host.ends_with('.'))
        return Error::invalid_args("the URL's host ends in a dot");
    if (!valid_host(out.host))
        return Error::invalid_args("the URL's host is not a plain name or address");
    out.port = url_part(h, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    out.path = normalise_path(url_part(h, CURLUPART_PATH).value_or("/"));
    out.query = url_part(h, CURLUPART_QUERY);
    out.fragment = url_part(h, CURLUPART_FRAGMENT);
    return out;
}

namespace {

// The opener's reading: cut where the host ends, so that a "*" meant for the host can never
// reach into the path ("https://*.velmora.example/*" must not admit
// "https://evil.example/.velmora.example/").
UrlPattern::Address split_as_written(std::string_view url)
{
    // The fetch part stays empty; only the opener fields are filled in.
    UrlPattern::Address parts { UrlRules::Opener, {}, {}, false, {}, {} };
    auto const colon = url.find(':');
    // Without a ':' the whole text becomes the rest, with an empty scheme, and the URL counts as
    // not hierarchical.
    if (colon == std::string_view::npos) {
        parts.rest = url;
        return parts;
    }
    parts.scheme = ascii_lowercase(url.substr(0, colon));
    auto after_scheme = url.substr(colon + 1);
    if (!after_scheme.starts_with("//")) {
        parts.rest = after_scheme;
        return parts;
    }
    parts.hierarchical = true;
    after_scheme.remove_prefix(2);
    auto const authority_end = after_scheme.find_first_of("/?#");
    parts.authority = ascii_lowercase(after_scheme.substr(0, authority_end));
    if (authority_end != std::string_view::npos)
        parts.rest = after_scheme.substr(authority_end);
    if (parts.rest.empty() || parts.rest.front() != '/')
        parts.rest.insert(0, "/");
    return parts;
}

}

Result<UrlPattern> UrlPattern::parse(std::string_view pattern, UrlRules rules)
{
    // Opener patterns are not validated beyond being non-empty: any text is taken as a glob.
    if (rules == UrlRules::Opener) {
        if (pattern.empty())
            return Error::invalid_args("the URL pattern is empty");
        auto parts = split_as_written(pattern);
        UrlPattern out;
        out.m_rules = rules;
        out.m_scheme = std::move(parts.scheme);
        out.m_hierarchical = parts.hierarchical;
        out.m_host = std::move(parts.authority);
        out.m_path = std::move(parts.rest);
        auto const separator = pattern.find("//");
        out.m_has_path = separator == std::string_view::npos || pattern.find_first_of("/?#", separator + 2) != std::string_view::npos;
        return out;
    }

    if (has_forbidden_byte(pattern))
        return Error::invalid_args("the URL pattern holds a backslash, white space or a control character");
    auto scheme = split_scheme(pattern, true);
    if (!scheme)
        return Error::invalid_args("the URL pattern " + std::string(pattern) + " has no scheme");

    UrlPattern out;
    out.m_scheme = scheme->first;
    auto rest = scheme->second;
    if (!rest.starts_with("//")) {
        out.m_opaque = std::string(rest);
        return out;
    }
    rest.remove_prefix(2);

    auto authority_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view {} : rest.substr(authority_end);
    // An '@' anywhere in the authority is refused, rather than splitting it into user and host.
    if (authority.find('@') != std::string_view::npos)
        return Error::invalid_args("the URL pattern " + std::string(pattern) + " carries user information");

    if (authority == "*") {
        out.m_host = "*";
        out.m_port = "*";
    } else {
        std::string_view host = authority;
        std::optional<std::string_view> port;
        auto close = authority.rfind(']');
        auto colon = authority.rfind(':');
        // A ':' counts as a port separator only after any ']', so "[::1]:8080" gives the host
        // "[::1]" and the port "8080", while "[::1]" has no port.
        if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        if (host.empty())
            return Error::invalid_args("the URL pattern " + std::string(pattern) + " has no host");

        if (host == "*") {
            out.m_host = "*";
        } else if (host.starts_with("*.")) {
            out.m_host = ascii_lowercase(host);
            if (!valid_host(std::string_view(out.m_host).substr(2)))
                return Error::invalid_args("the URL pattern " + std::string(pattern) + " has an invalid host");
        } else {
            // The host goes through the same parser as the addresses it is compared with.
            auto handle = parse_with_curl("http://" + std::string(host) + "/");
            if (handle.is_error())
                return Error::invalid_args("the URL pattern " + std::string(pattern) + " has an invalid host");
            out.m_host = ascii_lowercase(url_part(handle.value().get(), CURLUPART_HOST).value_or(""));
            if (!valid_host(out.m_host))
                return Error::invalid_args("the URL pattern " + std::string(pattern) + " has an invalid host");
        }

        if (port && *port == "*") {
            out.m_port = "*";
        } else if (port) {
            // One to five digits; "*" has already been handled, and an empty port such as "host:"
            // is refused.
            if (port->empty() || !std::all_of(port->begin(), port->end(), is_digit) || port->size() > 5)
                return Error::invalid_args("the URL pattern " + std::string(pattern) + " has an invalid port");
            out.m_port = strip_leading_zeros(*port);
        } else {
            // Without a port, a named scheme takes its default ("https" gives "443"), while any
            // scheme takes any port.
            out.m_port = out.m_scheme == "*" ? std::string("*") : default_port(out.m_scheme);
        }
    }

    auto query_start = rest.find_first_of("?#");
    auto path = rest.substr(0, query_start);
    // An empty path or "/" leaves `m_path` empty, which admits any path.
    if (!path.empty() && path != "/")
        out.m_path = normalise_path(remove_dot_segments(path));
    if (query_start != std::string_view::npos) {
        rest = rest.substr(query_start);
        if (rest.front() == '?') {
            auto hash = rest.find('#');
            // For "?a=1#f", `hash` is 4, so the query is "a=1" and the remaining "#f" gives the
            // fragment "f".
            out.m_query = std::string(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
            rest = hash == std::string_view::npos ? std::string_view {} : rest.substr(hash);
        }
        if (!rest.empty() && rest.front() == '#')
            out.m_fragment = std::string(rest.substr(1));
    }
    return out;
}

std::optional<UrlPattern::Address> UrlPattern::read_address(std::string_view url, UrlRules rules)
{
    // Opener addresses never fail to read: any text splits.
    if (rules == UrlRules::Opener)
        return split_as_written(url);
    auto parsed = parse_scope_url(url);
    if (parsed.is_error())
        return std::nullopt;
    // Only the fetch field is filled; the opener fields stay empty.
    Address address { rules, parsed.release_value(), {}, false, {}, {} };
    return address;
}

bool UrlPattern::matches(Address const& address) const
{
    // A pattern never matches an address read under the other rules.
    if (m_rules != address.rules)
        return false;
    if (m_rules == UrlRules::Fetch)
        return matches(address.fetch);
    if (!glob_match(m_scheme, address.scheme) || m_hierarchical != address.hierarchical)
        return false;
    // Without an authority, the pattern's path glob is matched against everything after "scheme:".
    if (!m_hierarchical)
        return glob_match(m_path, address.rest);
    if (!glob_match(m_host, address.authority))
        return false;
    return !m_has_path || glob_match(m_path, address.rest);
}

bool UrlPattern::matches(ScopeUrl const& url) const
{
    if (m_rules != UrlRules::Fetch)
        return false;
    // An opener pattern never matches a parsed fetch URL.
    if (m_scheme != "*" && m_scheme != url.scheme)
        return false;
    // An opaque pattern matches only an opaque URL, and the other way round.
    if (m_opaque || url.opaque)
        return m_opaque && url.opaque && glob_match(*m_opaque, *url.opaque);

    if (m_host == "*") {
    } else if (m_host.starts_with("*.")) {
        // The suffix keeps its dot: "*.example.com" needs a host such as "a.example.com", longer
        // than ".example.com", so "example.com" itself is refused.
        auto suffix = std::string_view(m_host).substr(1);
        if (url.host.size() <= suffix.size() || !url.host.ends_with(suffix))
            return false;
    } else if (m_host != url.host) {
        return false;
    }
    // Both ports carry the default when none was written, so they compare as plain text.
    if (m_port != "*" && m_port != url.port)
        return false;
    if (!m_path.empty() && !path_glob(m_path, url.path))
        return false;
    // A URL without a query is matched as an empty one.
    if (!m_query.empty() && !glob_match(m_query, url.query.value_or("")))
        return false;
    if (!m_fragment.empty() && !glob_match(m_fragment, url.fragment.value_or("")))
        return false;
    return true;
}

std::optional<UrlPattern> url_pattern_of_entry(Json const& entry, UrlRules rules)
{
    // Entries that are not text, have no "url" text, or do not parse are skipped rather than
    // rejecting the scope.
    std::string text;
    if (entry.is_string()) {
        text = entry.get<std::string>();
    } else if (entry.is_object()) {
        auto url = entry.find("url");
        if (url == entry.end() || !url->is_string())
            return std::nullopt;
        text = url->get<std::string>();
    } else {
        return std::nullopt;
    }
    auto pattern = UrlPattern::parse(text, rules);
    if (pattern.is_error())
        return std::nullopt;
    return pattern.release_value();
}

CompiledUrlEntries::CompiledUrlEntries(ScopeSet const& scope, UrlRules rules)
    : rules(rules)
{
    // Both lists keep the order of the entries.
    for (auto const& entry : scope.deny) {
        if (auto pattern = url_pattern_of_entry(entry, rules))
            deny.push_back(std::move(*pattern));
    }
    for (auto const& entry : scope.allow) {
        if (auto pattern = url_pattern_of_entry(entry, rules))
            allow.push_back(std::move(*pattern));
    }
}

std::shared_ptr<CompiledScope const> compile_url_entries(ScopeSet const& scope, UrlRules rules)
{
    return std::make_shared<CompiledUrlEntries const>(scope, rules);
}

UrlScope UrlScope::compile(ScopeSet const& command, ScopeSet const& global, UrlRules rules)
{
    UrlScope out;
    out.m_rules = rules;
    // The command's parts come first, then the global ones.
    for (auto const* scope : { &command, &global }) {
        std::vector<std::shared_ptr<CompiledUrlEntries const>> parts;
        for (auto const& compiled : scope->compiled) {
            auto part = std::dynamic_pointer_cast<CompiledUrlEntries const>(compiled);
            // A single part of another type or under other rules discards every compiled part of
            // this scope, and the scope is then compiled again from its entries.
            if (!part || part->rules != rules) {
                parts.clear();
                break;
            }
            parts.push_back(std::move(part));
        }
        // A scope with no entries adds no part.
        if (parts.empty() && !(scope->allow.empty() && scope->deny.empty()))
            parts.push_back(std::make_shared<CompiledUrlEntries const>(*scope, rules));
        out.m_parts.insert(out.m_parts.end(), parts.begin(), parts.end());
    }
    return out;
}

bool UrlScope::admits(std::string_view url) const
{
    // The URL is read once, and that one address is compared with every pattern.
    auto address = UrlPattern::read_address(url, m_rules);
    if (!address)
        return false;
    auto matches = [&](UrlPattern const& pattern) { return pattern.matches(*address); };
    std::vector<std::vector<UrlPattern> const*> deny;
    std::vector<std::vector<UrlPattern> const*> allow;
    // The lists are gathered in the same order as `m_parts`, command before global.
    for (auto const& part : m_parts) {
        deny.push_back(&part->deny);
        allow.push_back(&part->allow);
    }
    using Lists = std::span<std::vector<UrlPattern> const* const>;
    return deny_then_allow<UrlPattern>(Lists(deny), Lists(allow), matches);
}

bool url_in_scope(std::string_view url, ScopeSet const& command, ScopeSet const& global)
{
    // Compiles both scopes again on every call.
    return UrlScope::compile(command, global, UrlRules::Fetch).admits(url);
}

}
