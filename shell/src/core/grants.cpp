/*
 * Builds the table that decides which commands a page may call. resolve_capability walks each
 * permission reference of a capability, "MANIFEST:IDENTIFIER", through nested permission sets to
 * single permissions. A permission listing no commands widens its plugin's global scopes;
 * otherwise each command becomes a grant keyed "plugin:P|COMMAND" carrying the capability's window
 * and web-view globs and, where scopes apply, a number into command_scopes. build_grant_table
 * rebuilds a table from rows already resolved. Window and web-view patterns are globs with *, ?,
 * [...] classes and backslash escapes.
 */
#include "core/grants.hpp"

#include <algorithm>

namespace shell {

namespace {

constexpr std::string_view core_prefix = "core:";
// Sets nest a few levels at most; anything deeper is a loop the stack check missed.
constexpr std::size_t max_set_depth = 64;

// Binary search, so entries must already be sorted by identifier.
template<typename Entry>
Entry const* find_by_identifier(std::span<Entry const> entries, std::string_view identifier)
{
    auto it = std::lower_bound(entries.begin(), entries.end(), identifier,
        [](Entry const& entry, std::string_view key) { return entry.identifier < key; });
    if (it == entries.end() || it->identifier != identifier)
        return nullptr;
    return &*it;
}

// Splits at the last ':', so "core:app:default" names "default" in "core:app".
std::pair<std::string_view, std::string_view> split_reference(std::string_view reference)
{
    // A reference with no colon, such as "default", comes back with an empty manifest part.
    auto colon = reference.rfind(':');
    if (colon == std::string_view::npos)
        return { {}, reference };
    return { reference.substr(0, colon), reference.substr(colon + 1) };
}

struct ClassMatch {
    bool matched { false };
    std::size_t end { 0 }; // index just past the closing ']'
};

// Reads "[...]" starting at `open`; end is 0 when the class is not closed.
ClassMatch match_class(std::string_view pattern, std::size_t open, char c)
{
    std::size_t i = open + 1;
    // A leading '!' or '^' negates the class.
    bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
    if (negated)
        ++i;
    bool matched = false;
    bool first = true;
    // A ']' first in the class is a member, not the end: "[]a]" matches ']' and 'a'.
    while (i < pattern.size() && (pattern[i] != ']' || first)) {
        first = false;
        char low = pattern[i];
        if (low == '\\' && i + 1 < pattern.size())
            low = pattern[++i];
        char high = low;
        // A range needs something other than ']' after the '-', so "[a-]" holds 'a' and '-' as
        // single members.
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            i += 2;
            high = pattern[i];
            if (high == '\\' && i + 1 < pattern.size())
                high = pattern[++i];
        }
        if (c >= low && c <= high)
            matched = true;
        ++i;
    }
    // Unclosed class: end stays 0, which callers read as no class.
    if (i >= pattern.size())
        return {};
    return { matched != negated, i + 1 };
}

// Backtracks to the most recent '*' only, without recursion. "*b" against "ab": the star is noted,
// 'b' fails on 'a', the star absorbs 'a', then 'b' matches and the pattern ends.
bool glob_match(std::string_view pattern, std::string_view text)
{
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size()) {
            char c = pattern[p];
            if (c == '*') {
                while (p < pattern.size() && pattern[p] == '*')
                    ++p;
                star = p;
                star_text = t;
                continue;
            }
            if (c == '?') {
                ++p;
                ++t;
                continue;
            }
            if (c == '[') {
                auto cls = match_class(pattern, p, text[t]);
                // An unclosed or unmatched class falls through to backtracking; an unclosed '[' is
                // never read as a literal character.
                if (cls.end != 0 && cls.matched) {
                    p = cls.end;
                    ++t;
                    continue;
                }
            } else {
                // A backslash makes the next pattern character literal, so "\*" matches only '*'.
                if (c == '\\' && p + 1 < pattern.size())
                    c = pattern[++p];
                if (c == text[t]) {
                    ++p;
                    ++t;
                    continue;
                }
            }
        }
        if (star == std::string_view::npos)
            return false;
        p = star;
        // No match at this position: the last star absorbs one more character of text and matching
        // restarts after the star.
        t = ++star_text;
    }
    // Trailing stars match an empty rest.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

Result<std::vector<Json>> parse_scope_texts(TextList texts, std::string_view owner)
{
    std::vector<Json> values;
    values.reserve(texts.size());
    for (auto text : texts) {
        // Parses without exceptions; a malformed entry becomes a discarded value and is reported
        // with its owner.
        auto value = Json::parse(text, nullptr, false);
        if (value.is_discarded())
            return Error::invalid_args("a scope entry of " + std::string(owner) + " is not JSON: " + std::string(text));
        values.push_back(std::move(value));
    }
    return values;
}

// Linear search keeps the first-seen order and drops repeats.
void append_unique(std::vector<Json>& into, std::vector<Json> const& values)
{
    for (auto const& value : values) {
        if (std::find(into.begin(), into.end(), value) == into.end())
            into.push_back(value);
    }
}

bool same_scope(ScopeSet const& a, ScopeSet const& b)
{
    return a.allow == b.allow && a.deny == b.deny;
}

class Resolver {
public:
    Resolver(Catalogue catalogue, Capability const& capability)
        : m_catalogue(catalogue)
        , m_capability(capability)
    {
    }

    // Globs are compiled once here and copied into every grant the capability produces.
    Result<GrantTable> run()
    {
        for (auto const& window : m_capability.windows) {
            auto glob = Glob::compile(window);
            if (glob.is_error())
                return glob.release_error();
            m_windows.push_back(glob.release_value());
        }
        for (auto const& webview : m_capability.webviews) {
            auto glob = Glob::compile(webview);
            if (glob.is_error())
                return glob.release_error();
            m_webviews.push_back(glob.release_value());
        }
        for (auto const& entry : m_capability.permissions) {
            // Set before walking so contribute can merge the capability entry's own scope into
            // command grants.
            m_entry = &entry;
            auto [manifest_name, identifier] = split_reference(entry.identifier);
            // A top-level reference must name its manifest; only set members may omit it and
            // inherit their set's manifest.
            if (manifest_name.empty())
                return Error::not_found("permission " + entry.identifier + " names no manifest (expected MANIFEST:IDENTIFIER)");
            auto walked = walk(manifest_name, identifier, entry.identifier);
            if (walked.is_error())
                return walked.release_error();
        }
        return std::move(m_table);
    }

private:
    Result<void> walk(std::string_view manifest_name, std::string_view identifier, std::string_view reached_from)
    {
        auto const* manifest = find_manifest(m_catalogue, manifest_name);
        if (!manifest)
            return Error::not_found("permission " + std::string(reached_from) + " names the unknown manifest \"" + std::string(manifest_name) + "\"");

        // A permission is looked up before a set, so it wins when both share an identifier.
        if (auto const* permission = manifest->find_permission(identifier))
            return contribute(*manifest, *permission);

        auto const* set = manifest->find_set(identifier);
        if (!set)
            return Error::not_found("permission " + std::string(reached_from) + " resolves to nothing: \"" + std::string(manifest_name) + "\" has no permission or set \"" + std::string(identifier) + "\"");

        std::string key = std::string(manifest_name) + ":" + std::string(identifier);
        // m_stack holds the sets being expanded; meeting one again, or nesting past max_set_depth,
        // is reported as a set containing itself.
        if (std::find(m_stack.begin(), m_stack.end(), key) != m_stack.end() || m_stack.size() >= max_set_depth)
            return Error::invalid_args("permission set " + key + " contains itself");
        m_stack.push_back(key);
        for (auto member : set->members) {
            auto [member_manifest, member_identifier] = split_reference(member);
            if (member_manifest.empty())
                member_manifest = manifest_name;
            auto walked = walk(member_manifest, member_identifier, key + " member " + std::string(member));
            if (walked.is_error())
                return walked;
        }
        m_stack.pop_back();
        return {};
    }

    Result<void> contribute(Manifest const& manifest, Permission const& permission)
    {
        // "core:app" contributes to plugin "app"; other manifest names are the plugin name as they
        // are.
        auto plugin = plugin_of_manifest(manifest.name);
        ScopeSet own;
        if (permission.allow_scope) {
            auto values = parse_scope_texts(*permission.allow_scope, permission.identifier);
            if (values.is_error())
                return values.release_error();
            own.allow = values.release_value();
        }
        if (permission.deny_scope) {
            auto values = parse_scope_texts(*permission.deny_scope, permission.identifier);
            if (values.is_error())
                return values.release_error();
            own.deny = values.release_value();
        }

        // With no commands the permission only widens the plugin's global scope; the capability
        // entry's scope does not reach the global table.
        if (permission.allow_commands.empty() && permission.deny_commands.empty()) {
            auto& global = m_table.global_scopes[std::string(plugin)];
            append_unique(global.allow, own.allow);
            append_unique(global.deny, own.deny);
            return {};
        }

        std::optional<ScopeSet> scope;
        // Grants stay unscoped unless the entry or the permission brings a scope; the combined set
        // starts from the entry's scope and adds the permission's entries.
        if (m_entry->scope || permission.allow_scope || permission.deny_scope) {
            ScopeSet combined = m_entry->scope.value_or(ScopeSet {});
            append_unique(combined.allow, own.allow);
            append_unique(combined.deny, own.deny);
            scope = std::move(combined);
        }
        for (auto command : permission.allow_commands)
            add_grant(m_table.allowed, plugin, command, scope);
        for (auto command : permission.deny_commands)
            add_grant(m_table.denied, plugin, command, scope);
        return {};
    }

    void add_grant(GrantMap& map, std::string_view plugin, std::string_view command, std::optional<ScopeSet> const& scope)
    {
        // For plugin "fs" and command "read_file" the key is "plugin:fs|read_file".
        std::string name = "plugin:" + std::string(plugin) + "|" + std::string(command);
        auto& grants = map[name];
        // A grant equal to one already present, both unscoped or both with the same allow and deny
        // lists, is skipped so repeats through overlapping sets add nothing.
        for (auto const& existing : grants) {
            bool both_unscoped = !existing.scope && !scope;
            bool same_entries = existing.scope && scope && same_scope(m_table.command_scopes.at(*existing.scope), *scope);
            if (both_unscoped || same_entries)
                return;
        }
        CommandGrant grant;
        // Every grant built from a capability is for local pages and uses the capability's globs.
        grant.page_origin = PageOrigin::Local;
        grant.windows = m_windows;
        grant.webviews = m_webviews;
        if (scope) {
            // One number per command: the numbers are keys only, so grants never share one.
            auto number = ++m_last_scope;
            m_table.command_scopes.emplace(number, *scope);
            grant.scope = number;
        }
        grants.push_back(std::move(grant));
    }

    Catalogue m_catalogue;
    Capability const& m_capability;
    CapabilityPermission const* m_entry { nullptr };
    std::vector<Glob> m_windows;
    std::vector<Glob> m_webviews;
    std::vector<std::string> m_stack;
    std::uint64_t m_last_scope { 0 };
    GrantTable m_table;
};

Result<std::vector<Glob>> compile_all(TextList patterns)
{
    std::vector<Glob> globs;
    for (auto pattern : patterns) {
        auto glob = Glob::compile(pattern);
        if (glob.is_error())
            return glob.release_error();
        globs.push_back(glob.release_value());
    }
    return globs;
}

// Scope numbers are copied from the rows; they refer to command_scopes filled later by
// build_grant_table.
Result<void> fill_grants(GrantMap& map, std::span<GrantRow const> rows)
{
    for (auto const& row : rows) {
        CommandGrant grant;
        grant.page_origin = row.page_origin;
        auto windows = compile_all(row.windows);
        if (windows.is_error())
            return windows.release_error();
        grant.windows = windows.release_value();
        auto webviews = compile_all(row.webviews);
        if (webviews.is_error())
            return webviews.release_error();
        grant.webviews = webviews.release_value();
        grant.scope = row.scope;
        map[std::string(row.command)].push_back(std::move(grant));
    }
    return {};
}

Result<ScopeSet> scope_from_texts(TextList allow, TextList deny, std::string_view owner)
{
    ScopeSet scope;
    auto allowed = parse_scope_texts(allow, owner);
    if (allowed.is_error())
        return allowed.release_error();
    scope.allow = allowed.release_value();
    auto denied = parse_scope_texts(deny, owner);
    if (denied.is_error())
        return denied.release_error();
    scope.deny = denied.release_value();
    return scope;
}

}

Permission const* Manifest::find_permission(std::string_view identifier) const
{
    return find_by_identifier(permissions, identifier);
}

PermissionSet const* Manifest::find_set(std::string_view identifier) const
{
    // "default" names the manifest's default set, never an entry of the sorted sets list.
    if (identifier == "default")
        return default_set ? &*default_set : nullptr;
    return find_by_identifier(sets, identifier);
}

Manifest const* find_manifest(Catalogue catalogue, std::string_view name)
{
    // Requires the catalogue sorted by manifest name.
    auto it = std::lower_bound(catalogue.begin(), catalogue.end(), name,
        [](Manifest const& manifest, std::string_view key) { return manifest.name < key; });
    if (it == catalogue.end() || it->name != name)
        return nullptr;
    return &*it;
}

std::string_view plugin_of_manifest(std::string_view manifest_name)
{
    if (manifest_name.starts_with(core_prefix))
        return manifest_name.substr(core_prefix.size());
    return manifest_name;
}

Result<Glob> Glob::compile(std::string_view pattern)
{
    // Only checks the pattern: a trailing backslash or an unclosed class is refused here, so
    // matching later never meets either.
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            if (i + 1 == pattern.size())
                return Error::invalid_args("the pattern \"" + std::string(pattern) + "\" ends in an escape");
            ++i;
        } else if (pattern[i] == '[') {
            // The '\0' character only lets match_class find where the class ends; its match result
            // is unused.
            auto cls = match_class(pattern, i, '\0');
            if (cls.end == 0)
                return Error::invalid_args("the pattern \"" + std::string(pattern) + "\" has an unclosed \"[\"");
            i = cls.end - 1;
        }
    }
    return Glob(std::string(pattern));
}

bool Glob::matches(std::string_view text) const
{
    return glob_match(m_pattern, text);
}

// Counts allowed grants only; denied entries are not included.
std::size_t GrantTable::grant_count() const
{
    std::size_t count = 0;
    for (auto const& [name, grants] : allowed)
        count += grants.size();
    return count;
}

Result<GrantTable> resolve_capability(Catalogue catalogue, Capability const& capability)
{
    // A capability that names no window or web view is refused before any permission is walked.
    if (capability.windows.empty() && capability.webviews.empty())
        return Error::invalid_args("the capability names no window or web view");
    return Resolver(catalogue, capability).run();
}

Result<GrantTable> build_grant_table(GrantTableData const& data)
{
    GrantTable table;
    table.checks_own_commands = data.checks_own_commands;
    if (auto filled = fill_grants(table.allowed, data.allowed); filled.is_error())
        return filled.release_error();
    if (auto filled = fill_grants(table.denied, data.denied); filled.is_error())
        return filled.release_error();
    for (auto const& row : data.command_scopes) {
        auto scope = scope_from_texts(row.allow, row.deny, "scope " + std::to_string(row.number));
        if (scope.is_error())
            return scope.release_error();
        table.command_scopes.emplace(row.number, scope.release_value());
    }
    for (auto const& row : data.global_scopes) {
        auto scope = scope_from_texts(row.allow, row.deny, row.plugin);
        if (scope.is_error())
            return scope.release_error();
        table.global_scopes.emplace(std::string(row.plugin), scope.release_value());
    }
    return table;
}

}
