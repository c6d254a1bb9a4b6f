#pragma once

// The permission catalogue and the window grants, as the build generator resolves them and
// the program carries them. The catalogue types are views: the generated code points them
// at its constant arrays, the generator at its own storage.

#include <shell/plugin.hpp>
#include <shell/result.hpp>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

using TextList = std::span<std::string_view const>;

struct Permission {
    std::string_view identifier;
    TextList allow_commands;
    TextList deny_commands;
    // Each scope entry is the JSON text of one value; absent and empty differ only in form.
    std::optional<TextList> allow_scope;
    std::optional<TextList> deny_scope;
};

struct PermissionSet {
    std::string_view identifier;
    // Identifiers in this manifest, or "MANIFEST:IDENTIFIER" references into another.
    TextList members;
};

struct Manifest {
    std::string_view name;
    std::optional<PermissionSet> default_set;
    std::span<Permission const> permissions; // ordered by identifier, byte-wise
    std::span<PermissionSet const> sets;     // ordered the same way

    Permission const* find_permission(std::string_view identifier) const;
    // "default" names the default set.
    PermissionSet const* find_set(std::string_view identifier) const;
};

using Catalogue = std::span<Manifest const>;

// Manifests are ordered by name.
Manifest const* find_manifest(Catalogue catalogue, std::string_view name);

// "core:window" serves the commands "plugin:window|...".
std::string_view plugin_of_manifest(std::string_view manifest_name);

// Window and web view label patterns: "*" any run, "?" one character, "[...]" a class
// ("[!...]" negated, "a-z" ranges), "\" escapes the next character.
// A scope's rule for every plugin: deny entries first, from the command's scope and the
// plugin's global scope alike, then allow entries; what no allow entry matches is refused.
template<typename Entry, typename Matches>
bool deny_then_allow(std::span<std::vector<Entry> const* const> deny, std::span<std::vector<Entry> const* const> allow,
    Matches const& matches)
{
    auto any = [&](std::span<std::vector<Entry> const* const> lists) {
        for (auto const* list : lists) {
            for (auto const& entry : *list) {
                if (matches(entry))
                    return true;
            }
        }
        return false;
    };
    return !any(deny) && any(allow);
}

template<typename Entry, typename Matches>
bool deny_then_allow(std::initializer_list<std::vector<Entry> const*> deny,
    std::initializer_list<std::vector<Entry> const*> allow, Matches const& matches)
{
    return deny_then_allow(std::span<std::vector<Entry> const* const>(deny.begin(), deny.size()),
        std::span<std::vector<Entry> const* const>(allow.begin(), allow.size()), matches);
}

class Glob {
public:
    static Result<Glob> compile(std::string_view pattern);
    bool matches(std::string_view text) const;
    std::string const& pattern() const { return m_pattern; }

private:
    explicit Glob(std::string pattern)
        : m_pattern(std::move(pattern))
    {
    }
    std::string m_pattern;
};

enum class PageOrigin {
    // Pages the program serves from its own asset table.
    Local,
    // Pages at given URL patterns; this shell compiles none in.
    Remote,
};

struct CommandGrant {
    PageOrigin page_origin { PageOrigin::Local };
    std::vector<Glob> windows;
    std::vector<Glob> webviews;
    std::optional<std::uint64_t> scope;
};

using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct GrantTable {
    bool checks_own_commands { false };
    GrantMap allowed;
    GrantMap denied;
    std::map<std::uint64_t, ScopeSet> command_scopes;
    std::map<std::string, ScopeSet, std::less<>> global_scopes;

    std::size_t grant_count() const;
};

// One permission of a capability, optionally carrying scope entries of its own.
struct CapabilityPermission {
    std::string identifier;
    std::optional<ScopeSet> scope;
};

struct Capability {
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::vector<CapabilityPermission> permissions;
};

// Resolves a capability for the program's own pages against the catalogue. An identifier or
// set member that names nothing, and a set that contains itself, are errors.
Result<GrantTable> resolve_capability(Catalogue catalogue, Capability const& capability);

// The table as constant rows, the form in which the generator writes it out.
struct GrantRow {
    std::string_view command;
    PageOrigin page_origin;
    TextList windows;
    TextList webviews;
    std::optional<std::uint64_t> scope;
};

struct ScopeRow {
    std::uint64_t number;
    TextList allow;
    TextList deny;
};

struct GlobalScopeRow {
    std::string_view plugin;
    TextList allow;
    TextList deny;
};

struct GrantTableData {
    bool checks_own_commands;
    std::span<GrantRow const> allowed; // by command, grants of one command in table order
    std::span<GrantRow const> denied;
    std::span<ScopeRow const> command_scopes;
    std::span<GlobalScopeRow const> global_scopes;
};

// Compiles the window patterns and parses the scope texts.
Result<GrantTable> build_grant_table(GrantTableData const& data);

// Defined by the generated grants source.
Catalogue compiled_catalogue();
GrantTableData const& compiled_grant_data();

}
