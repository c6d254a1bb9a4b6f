#pragma once

#include <shell/plugin.hpp>
#include <shell/result.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace shell {

// A URL reduced to the parts a scope compares: scheme and host lower-case, the port always
// given (the scheme's default filled in), the path with dot segments removed and escapes of
// unreserved characters decoded. `opaque` holds what follows "scheme:" in a URL without an
// authority ("mailto:..."), whose other parts are then empty.
struct ScopeUrl {
    std::string scheme;
    std::string host;
    std::string port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    std::optional<std::string> opaque;
};

// Refuses what a scope must never have to guess about: user information, backslashes,
// white space and control characters, a host that is not a plain name or address.
Result<ScopeUrl> parse_scope_url(std::string_view url);

// One scope entry, read as a URL pattern. "*" stands for any scheme, host or port; a host
// may also start with "*." for any subdomain. A missing path or "/" means any path; a path
// "*" stays within a segment except at the end, "**" crosses segments. A missing or empty
// query or fragment means any. An authority of "*" alone ("http://*") means any host on any
// port.
class UrlPattern {
public:
    static Result<UrlPattern> parse(std::string_view pattern);
    bool matches(ScopeUrl const& url) const;

private:
    std::string m_scheme;
    std::string m_host;
    std::string m_port;
    std::string m_path;
    std::string m_query;
    std::string m_fragment;
    std::optional<std::string> m_opaque;
};

// An entry is a text or an object with a "url" text; other entries, and texts that are no
// URL pattern, match nothing.
std::optional<UrlPattern> url_pattern_of_entry(Json const& entry);

// Deny entries first, then allow entries, from the command's scope and the plugin's global
// scope together; an address no allow entry matches is refused.
bool url_in_scope(std::string_view url, ScopeSet const& command, ScopeSet const& global);

}
