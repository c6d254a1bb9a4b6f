/*
 * Decides whether an address falls inside a plugin's URL scope. parse_scope_url refuses risky
 * address text and splits off opaque addresses by hand. It hands the rest to libcurl's URL parser,
 * then lowers the case, fills in the default port and normalises the path. UrlPattern::parse reads
 * a scope entry into the same shape, sending a literal host through the same parser so that both
 * sides compare alike. UrlPattern::matches compares field by field, using glob rules for path,
 * query and fragment. url_in_scope parses the address once and checks the deny entries of both
 * scope sets before any allow entry.
 */
#include "core/url_scope.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace shell {

namespace {

// Lets a unique_ptr own a libcurl URL handle and release it with curl_url_cleanup on every return
// path.
struct UrlHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// Owns text that libcurl allocated for a URL part; curl_free runs when it leaves scope, early
// returns included.
struct CurlText {
    char* text { nullptr };
    ~CurlText() { curl_free(text); }
};

// Copies one part of a parsed URL; an absent part, a libcurl error or a null result all come back
// as nullopt, which callers also use to test whether a part is present at all.
std::optional<std::string> get_part(CURLU* handle, CURLUPart part, unsigned flags = 0)
{
    CurlText out;
    if (curl_url_get(handle, part, &out.text, flags) != CURLUE_OK || !out.text)
        return std::nullopt;
    return std::string(out.text);
}

// ASCII-only lowering that does not depend on the C locale, so scheme and host comparisons come
// out the same everywhere.
char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The scheme and the rest after its ':', or nothing when the text starts with no scheme.
std::optional<std::pair<std::string, std::string_view>> split_scheme(std::string_view text, bool allow_star)
{
    // A pattern may use "*:" for any scheme; the text after it is returned as it is.
    if (allow_star && text.starts_with("*:"))
        return std::pair { std::string("*"), text.substr(2) };
    if (text.empty() || !is_alpha(text[0]))
        return std::nullopt;
    // A scheme is a letter followed by letters, digits, '+', '-' or '.'; anything else before the
    // ':' means no scheme, as with "1http:" or "a b:".
    std::size_t i = 1;
    while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
        ++i;
    if (i == text.size() || text[i] != ':')
        return std::nullopt;
    return std::pair { lowered(text.substr(0, i)), text.substr(i + 1) };
}

// Gives the value of one hex digit in either case, or -1 for any other character, which callers
// test with >= 0.
int hex_value(char c)
{
    if (is_digit(c))
        return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool is_unreserved(char c)
{
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// RFC 3986 dot-segment removal, so "/a/./b/../c" and "/a/c" compare alike.
std::string remove_dot_segments(std::string_view input)
{
    std::string output;
    while (!input.empty()) {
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
            output.erase(slash == std::string::npos ? 0 : slash);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // Otherwise one segment is copied, its leading '/' included, up to the next '/'.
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
        // Only a full escape with two hex digits is read; a stray '%', or one too near the end, is
        // copied as it is.
        if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
            char c = static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
            if (is_unreserved(c)) {
                decoded.push_back(c);
            } else if (c == '/' || c == '\\') {
                decoded.push_back('/');
            } else {
                // Other escapes are rewritten with upper-case hex digits, so "%3a" and "%3A"
                // compare alike.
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
    auto normal = remove_dot_segments(decoded);
    // An empty result, as from "" or "..", becomes "/".
    return normal.empty() ? std::string("/") : normal;
}

// Accepts a bracketed IPv6 literal of hex digits, ':' and '.', or a name of letters, digits, '-',
// '.' and '_'; an empty host or "[]" is refused.
bool valid_host(std::string_view host)
{
    if (host.empty())
        return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return false;
        return std::all_of(host.begin() + 1, host.end() - 1, [](char c) { return hex_value(c) >= 0 || c == ':' || c == '.'; });
    }
    return std::all_of(host.begin(), host.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_'; });
}

// Schemes that must carry "//" after the colon; parse_scope_url refuses them without it rather
// than treat them as opaque.
bool is_hierarchical(std::string_view scheme)
{
    for (auto known : { "http", "https", "ws", "wss", "ftp", "ftps", "file" }) {
        if (scheme == known)
            return true;
    }
    return false;
}

// True for any byte up to and including space, for DEL and for a backslash; bytes above 0x7F pass.
bool has_forbidden_byte(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F || c == '\\';
    });
}

// Allows schemes libcurl does not support itself, so any scheme in a scope can be compared; a
// parse failure carries libcurl's own error text.
Result<UrlHandle> parse_with_curl(std::string const& text)
{
    UrlHandle handle(curl_url());
    if (!handle)
        return Error::generic("out of memory");
    auto code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK)
        return Error::invalid_args(std::string("the URL ") + text + " does not parse: " + curl_url_strerror(code));
    return handle;
}

// The scheme's default port as the parser knows it; empty for a scheme it does not know.
std::string default_port(std::string const& scheme)
{
    // Parses a throwaway address to ask for the default port: "https" gives "443", while an
    // unknown scheme leaves the port empty.
    auto handle = parse_with_curl(scheme + "://localhost/");
    if (handle.is_error())
        return {};
    return get_part(handle.value().get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
}

// "0080" gives "80", "000" gives "0", and "" stays empty, so the port compares as text with the
// parsed address's port.
std::string strip_leading_zeros(std::string_view port)
{
    auto first = port.find_first_not_of('0');
    if (first == std::string_view::npos)
        return port.empty() ? std::string() : std::string("0");
    return std::string(port.substr(first));
}

// "*" matches any run, "?" one character.
bool simple_glob(std::string_view pattern, std::string_view text)
{
    // Recursive backtracking: each '*' tries every split of the remaining text, shortest first.
    if (pattern.empty())
        return text.empty();
    if (pattern.front() == '*') {
        for (std::size_t skip = 0; skip <= text.size(); ++skip) {
            if (simple_glob(pattern.substr(1), text.substr(skip)))
                return true;
        }
        return false;
    }
    if (text.empty())
        return false;
    if (pattern.front() != '?' && pattern.front() != text.front())
        return false;
    return simple_glob(pattern.substr(1), text.substr(1));
}

// As simple_glob, but a single "*" before the end of the pattern stops at "/".
bool path_glob(std::string_view pattern, std::string_view text)
{
    if (pattern.empty())
        return text.empty();
    // "**/" also stands for no segment at all, so "/a/**/b" takes "/a/b".
    if (pattern.starts_with("**/") && path_glob(pattern.substr(3), text))
        return true;
    if (pattern.front() == '*') {
        bool crosses = pattern.starts_with("**") || pattern.size() == 1;
        auto rest = pattern.substr(pattern.starts_with("**") ? 2 : 1);
        for (std::size_t skip = 0; skip <= text.size(); ++skip) {
            if (path_glob(rest, text.substr(skip)))
                return true;
            // The split just before this '/' has already been tried; going further would put the
            // '/' inside the '*'.
            if (skip < text.size() && text[skip] == '/' && !crosses)
                return false;
        }
        return false;
    }
    if (text.empty())
        return false;
    // '?' matches one character other than '/'; any other pattern character must match exactly.
    if (pattern.front() == '?' ? text.front() == '/' : pattern.front() != text.front())
        return false;
    return path_glob(pattern.substr(1), text.substr(1));
}

}

// The checks run in order: forbidden bytes, then a scheme, then the "//" test, so an opaque
// address like "mailto:x" never reaches libcurl and keeps only its scheme and opaque text.
Result<ScopeUrl> parse_scope_url(std::string_view url)
{
    if (has_forbidden_byte(url))
        return Error::invalid_args("the URL holds a backslash, white space or a control character");
    auto scheme = split_scheme(url, false);
    if (!scheme)
        return Error::invalid_args("the URL has no scheme");

    ScopeUrl out;
    out.scheme = scheme->first;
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
    // An address that names a user, a password or login options is refused whatever the rest of it
    // says.
    if (get_part(h, CURLUPART_USER) || get_part(h, CURLUPART_PASSWORD) || get_part(h, CURLUPART_OPTIONS))
        return Error::invalid_args("the URL carries user information");
    if (get_part(h, CURLUPART_ZONEID))
        return Error::invalid_args("the URL names an interface zone");

    // libcurl's scheme is used when it reports one; the scheme split off by hand is the fallback.
    out.scheme = lowered(get_part(h, CURLUPART_SCHEME).value_or(out.scheme));
    out.host = lowered(get_part(h, CURLUPART_HOST).value_or(""));
    // "host." names the same host as "host" but would slip past a deny entry written without the dot.
    if (out.host.ends_with('.'))
        return Error::invalid_args("the URL's host ends in a dot");
    if (!valid_host(out.host))
        return Error::invalid_args("the URL's host is not a plain name or address");
    out.port = get_part(h, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    // An address without a path compares as "/".
    out.path = normalise_path(get_part(h, CURLUPART_PATH).value_or("/"));
    out.query = get_part(h, CURLUPART_QUERY);
    out.fragment = get_part(h, CURLUPART_FRAGMENT);
    return out;
}

// Reads the pattern by hand, since '*' in the scheme, host or port would not parse; only a literal
// host goes through libcurl.
Result<UrlPattern> UrlPattern::parse(std::string_view pattern)
{
    if (has_forbidden_byte(pattern))
        return Error::invalid_args("the URL pattern holds a backslash, white space or a control character");
    auto scheme = split_scheme(pattern, true);
    if (!scheme)
        return Error::invalid_args("the URL pattern " + std::string(pattern) + " has no scheme");

    UrlPattern out;
    out.m_scheme = scheme->first;
    auto rest = scheme->second;
    // Without "//" the rest becomes an opaque pattern, globbed against opaque addresses; unlike
    // parse_scope_url, this does not refuse hierarchical schemes.
    if (!rest.starts_with("//")) {
        out.m_opaque = std::string(rest);
        return out;
    }
    rest.remove_prefix(2);

    // The authority runs to the first '/', '?' or '#', or to the end.
    auto authority_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view {} : rest.substr(authority_end);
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
        // The port colon is the last ':' after any ']', so "[::1]" has no port and "[::1]:8080"
        // has port "8080".
        if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        if (host.empty())
            return Error::invalid_args("the URL pattern " + std::string(pattern) + " has no host");

        if (host == "*") {
            out.m_host = "*";
        } else if (host.starts_with("*.")) {
            out.m_host = lowered(host);
            if (!valid_host(std::string_view(out.m_host).substr(2)))
                return Error::invalid_args("the URL pattern " + std::string(pattern) + " has an invalid host");
        } else {
            // The host goes through the same parser as the addresses it is compared with.
            auto handle = parse_with_curl("http://" + std::string(host) + "/");
            if (handle.is_error())
                return Error::invalid_args("the URL pattern " + std::string(pattern) + " has an invalid host");
            out.m_host = lowered(get_part(handle.value().get(), CURLUPART_HOST).value_or(""));
            if (!valid_host(out.m_host))
                return Error::invalid_args("the URL pattern " + std::string(pattern) + " has an invalid host");
        }

        if (port && *port == "*") {
            out.m_port = "*";
        } else if (port) {
            // A port must be one to five digits.
            if (port->empty() || !std::all_of(port->begin(), port->end(), is_digit) || port->size() > 5)
                return Error::invalid_args("the URL pattern " + std::string(pattern) + " has an invalid port");
            out.m_port = strip_leading_zeros(*port);
        } else {
            out.m_port = out.m_scheme == "*" ? std::string("*") : default_port(out.m_scheme);
        }
    }

    auto query_start = rest.find_first_of("?#");
    auto path = rest.substr(0, query_start);
    // An empty path or "/" leaves m_path empty, which matches any path.
    if (!path.empty() && path != "/")
        out.m_path = normalise_path(remove_dot_segments(path));
    if (query_start != std::string_view::npos) {
        rest = rest.substr(query_start);
        if (rest.front() == '?') {
            auto hash = rest.find('#');
            // The query runs from after '?' to before '#': "?a=*#top" gives the query "a=*" and
            // the fragment "top".
            out.m_query = std::string(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
            rest = hash == std::string_view::npos ? std::string_view {} : rest.substr(hash);
        }
        if (!rest.empty() && rest.front() == '#')
            out.m_fragment = std::string(rest.substr(1));
    }
    return out;
}

bool UrlPattern::matches(ScopeUrl const& url) const
{
    if (m_scheme != "*" && m_scheme != url.scheme)
        return false;
    // An opaque pattern matches only an opaque address, and the reverse; only the opaque texts are
    // then globbed.
    if (m_opaque || url.opaque)
        return m_opaque && url.opaque && simple_glob(*m_opaque, *url.opaque);

    if (m_host == "*") {
    } else if (m_host.starts_with("*.")) {
        // The suffix keeps its leading dot: "*.example.com" takes "api.example.com" but not
        // "example.com" or "badexample.com".
        auto suffix = std::string_view(m_host).substr(1);
        if (url.host.size() <= suffix.size() || !url.host.ends_with(suffix))
            return false;
    } else if (m_host != url.host) {
        return false;
    }
    // Both ports have their defaults filled in, so they compare as plain text.
    if (m_port != "*" && m_port != url.port)
        return false;
    if (!m_path.empty() && !path_glob(m_path, url.path))
        return false;
    if (!m_query.empty() && !simple_glob(m_query, url.query.value_or("")))
        return false;
    if (!m_fragment.empty() && !simple_glob(m_fragment, url.fragment.value_or("")))
        return false;
    return true;
}

// A malformed entry yields nullopt rather than an error, so it matches nothing and never stops the
// other entries from being checked.
std::optional<UrlPattern> url_pattern_of_entry(Json const& entry)
{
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
    auto pattern = UrlPattern::parse(text);
    if (pattern.is_error())
        return std::nullopt;
    return pattern.release_value();
}

bool url_in_scope(std::string_view url, ScopeSet const& command, ScopeSet const& global)
{
    auto parsed = parse_scope_url(url);
    if (parsed.is_error())
        return false;
    // Each entry is parsed again on every check; nothing is cached between calls.
    auto any_match = [&](std::vector<Json> const& entries) {
        return std::any_of(entries.begin(), entries.end(), [&](Json const& entry) {
            auto pattern = url_pattern_of_entry(entry);
            return pattern && pattern->matches(parsed.value());
        });
    };
    // A deny match in either set wins over any allow match; an address that does not parse has
    // already been refused.
    if (any_match(command.deny) || any_match(global.deny))
        return false;
    return any_match(command.allow) || any_match(global.allow);
}

}
