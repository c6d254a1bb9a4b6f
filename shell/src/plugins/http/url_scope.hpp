#pragma once

#include <shell/plugin.hpp>
#include <shell/plugins/http.hpp>
#include <shell/result.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// How a URL pattern reads. The fetch layer and the opener grant different things, so the
// one engine has two sets of rules, side by side:
//
//                   Fetch                                   Opener
//  address          parsed as the HTTP client parses it:    compared as written, cut where
//                   scheme and host lower-case, default     the authority ends; scheme and
//                   port filled in, dot segments removed,   authority lower-case
//                   unreserved escapes decoded
//  scheme           "*" or one scheme                       a glob
//  host and port    "*", "*.suffix" or one host; the port   one glob over "host:port" as
//                   "*", a number or the scheme's default   written
//  path             "*" within a segment except at the      a glob in which "*" crosses
//                   end, "**" across segments, "**/" also   "/"; a pattern without a path
//                   none; no path or "/" means any path     admits any path
//  query, fragment  globs; none or empty means any          part of the path's glob
//  without "//"     "scheme:" and a glob of the rest        the same
//
// In both, a glob's "*" is any run and "?" one character (one that is not "/" in a fetch
// path), and matching is linear: no pattern makes it backtrack.
enum class UrlRules { Fetch, Opener };

// "*" any run, "?" one character, by the two-pointer walk.
bool glob_match(std::string_view pattern, std::string_view text);

// One scope entry, read as a URL pattern under one set of rules.
class UrlPattern {
public:
    static Result<UrlPattern> parse(std::string_view pattern, UrlRules rules = UrlRules::Fetch);
    // The address, parsed once under the same rules, for any number of patterns.
    struct Address;
    static std::optional<Address> read_address(std::string_view url, UrlRules rules);
    bool matches(Address const& address) const;
    bool matches(ScopeUrl const& url) const;

private:
    UrlRules m_rules { UrlRules::Fetch };
    std::string m_scheme;
    std::string m_host;
    std::string m_port;
    std::string m_path;
    std::string m_query;
    std::string m_fragment;
    std::optional<std::string> m_opaque;
    // Opener rules: the authority glob, the rest's glob, and whether the pattern has a path.
    bool m_hierarchical { false };
    bool m_has_path { false };
};

// The address as each set of rules reads it.
struct UrlPattern::Address {
    UrlRules rules;
    ScopeUrl fetch;
    std::string scheme;
    bool hierarchical { false };
    std::string authority;
    std::string rest;
};

// An entry is a text or an object with a "url" text; other entries, and texts that are no
// URL pattern, match nothing.
std::optional<UrlPattern> url_pattern_of_entry(Json const& entry, UrlRules rules = UrlRules::Fetch);

// The entries of one scope read as URL patterns, as the permission authority keeps them.
class CompiledUrlEntries final : public CompiledScope {
public:
    CompiledUrlEntries(ScopeSet const& scope, UrlRules rules);
    UrlRules rules;
    std::vector<UrlPattern> deny;
    std::vector<UrlPattern> allow;
};

// What the authority is given to compile the HTTP plugin's and the opener's scopes once.
std::shared_ptr<CompiledScope const> compile_url_entries(ScopeSet const& scope, UrlRules rules);

// A command's scope and its plugin's global scope together. Their compiled forms are taken
// when the authority made them under the same rules; other entries are compiled here.
class UrlScope {
public:
    static UrlScope compile(ScopeSet const& command, ScopeSet const& global, UrlRules rules);
    // Deny entries first, then allow entries; an address no allow entry matches is refused,
    // and so is one that does not parse.
    bool admits(std::string_view url) const;

private:
    UrlRules m_rules { UrlRules::Fetch };
    std::vector<std::shared_ptr<CompiledUrlEntries const>> m_parts;
};

bool url_in_scope(std::string_view url, ScopeSet const& command, ScopeSet const& global);

}
