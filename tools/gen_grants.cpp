// Builds the permission catalogue from the rules and lists in config/permissions, resolves the
// window's capability against it, and writes both out as constants of a C++ source.
//
//   velmora_gen_grants --permissions DIR --capability FILE --service-origin ORIGIN --output FILE
//
// Any identifier that resolves to nothing, an unknown key in a data file, or a placeholder
// other than ${SERVICE_ORIGIN} fails the run with a message, so a typo fails the build.

#include "core/grants.hpp"
#include "generator_support.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

using velmora::tools::fail;
using velmora::tools::Failure;
using velmora::tools::string_literal;

// One permission, with strings owned here that CatalogueViews later points into.
struct OwnedPermission {
    std::string identifier;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    // Each scope entry is kept as compact JSON text. nullopt means the key was absent, which is
    // distinct from an empty list.
    std::optional<std::vector<std::string>> allow_scope; // JSON texts
    std::optional<std::vector<std::string>> deny_scope;
};

struct OwnedSet {
    std::string identifier;
    std::vector<std::string> members;
};

// The source path is kept only so that a manifest name defined twice can name both files.
struct OwnedManifest {
    std::string name;
    fs::path source;
    std::vector<OwnedPermission> permissions;
    std::vector<OwnedSet> sets;
    std::optional<OwnedSet> default_set;
};

Json read_json(fs::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        fail("cannot read " + file.string());
    // Passing false disables parse exceptions, so bad JSON comes back as a discarded value instead
    // of throwing.
    auto value = Json::parse(in, nullptr, false);
    if (value.is_discarded())
        fail(file.string() + " is not valid JSON");
    return value;
}

void check_keys(Json const& object, std::set<std::string> const& known, std::string const& where)
{
    if (!object.is_object())
        fail(where + " must be an object");
    for (auto const& [key, value] : object.items()) {
        if (!known.contains(key))
            fail(where + " has the unknown key \"" + key + "\"");
    }
}

// A missing key gives an empty list. A present key must hold an array of strings only, or the run
// fails.
std::vector<std::string> text_list(Json const& object, char const* key, std::string const& where)
{
    std::vector<std::string> out;
    auto it = object.find(key);
    if (it == object.end())
        return out;
    if (!it->is_array())
        fail(where + ": \"" + key + "\" must be a list of texts");
    for (auto const& item : *it) {
        if (!item.is_string())
            fail(where + ": \"" + key + "\" must be a list of texts");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Unlike text_list, entries may be of any JSON kind; each is stored as its dump. A missing key
// gives nullopt rather than an empty list.
std::optional<std::vector<std::string>> scope_texts(Json const& object, char const* key, std::string const& where)
{
    auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (!it->is_array())
        fail(where + ": \"" + key + "\" must be a list of scope entries");
    std::vector<std::string> out;
    for (auto const& entry : *it)
        out.push_back(entry.dump());
    return out;
}

// Underscores become hyphens, so "read_file" gives "read-file".
std::string permission_name(std::string_view command)
{
    std::string name(command);
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // scanned again. For example, "read-{family}" with "{family}" replaced by "data" gives
    // "read-data".
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string upper(std::string text)
{
    // The char is cast to unsigned char first, because toupper on a negative char value is
    // undefined.
    for (auto& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

void expand_scope_families(OwnedManifest& manifest, Json const& rules, std::string const& where)
{
    check_keys(rules, { "families", "variables", "permissions", "sets" }, where + " scope_families");
    auto families = text_list(rules, "families", where + " scope_families");
    Json variables = rules.value("variables", Json::object());
    // Variables given for a family that is not listed would otherwise be silently ignored.
    for (auto const& [family, list] : variables.items()) {
        if (std::find(families.begin(), families.end(), family) == families.end())
            fail(where + ": variables are given for the unknown family \"" + family + "\"");
    }

    for (auto const& family : families) {
        auto family_where = where + " family " + family;
        std::vector<std::string> vars { "$" + upper(family) };
        if (variables.contains(family))
            vars = text_list(variables, family.c_str(), family_where);

        for (auto const& rule : rules.value("permissions", Json::array())) {
            check_keys(rule, { "identifier", "paths" }, family_where + " permission rule");
            OwnedPermission permission;
            permission.identifier = replace_all(rule.at("identifier").get<std::string>(), "{family}", family);
            // The scope is created even when there are no paths, so the permission has an empty
            // allow scope rather than none.
            permission.allow_scope.emplace();
            for (auto const& var : vars) {
                for (auto const& suffix : text_list(rule, "paths", family_where))
                    permission.allow_scope->push_back(Json { { "path", var + suffix } }.dump());
            }
            manifest.permissions.push_back(std::move(permission));
        }
        for (auto const& rule : rules.value("sets", Json::array())) {
            check_keys(rule, { "identifier", "members" }, family_where + " set rule");
            OwnedSet set;
            set.identifier = replace_all(rule.at("identifier").get<std::string>(), "{family}", family);
            for (auto const& member : text_list(rule, "members", family_where))
                set.members.push_back(replace_all(member, "{family}", family));
            manifest.sets.push_back(std::move(set));
        }
    }
}

// Builds one manifest from a file in a fixed order. First come the generated allow/deny pairs for
// commands, then explicit permissions, then family expansions, then sets and the default set.
// Finally everything is sorted and checked for duplicate identifiers.
OwnedManifest load_manifest(fs::path const& file)
{
    auto data = read_json(file);
    auto where = file.filename().string();
    check_keys(data, { "manifest", "commands", "allow_also", "permissions", "scope_families", "sets", "default" }, where);
    if (!data.contains("manifest") || !data["manifest"].is_string())
        fail(where + " names no manifest");

    OwnedManifest manifest;
    manifest.name = data["manifest"].get<std::string>();
    manifest.source = file;

    // Naming rule: each command C gives "allow-C" and "deny-C", underscores as hyphens.
    auto commands = text_list(data, "commands", where);
    Json also = data.value("allow_also", Json::object());
    // Every allow_also key must be a listed command; extras given for an unknown command would
    // otherwise be dropped silently.
    for (auto const& [command, extra] : also.items()) {
        if (std::find(commands.begin(), commands.end(), command) == commands.end())
            fail(where + ": allow_also names the unknown command \"" + command + "\"");
    }
    for (auto const& command : commands) {
        // Command "read_file" gives "allow-read-file", which allows read_file plus any allow_also
        // extras. It also gives "deny-read-file", which denies read_file alone.
        OwnedPermission allow { "allow-" + permission_name(command), { command }, {}, {}, {} };
        if (also.contains(command)) {
            for (auto const& extra : text_list(also, command.c_str(), where))
                allow.allow.push_back(extra);
        }
        manifest.permissions.push_back(std::move(allow));
        manifest.permissions.push_back({ "deny-" + permission_name(command), {}, { command }, {}, {} });
    }

    for (auto const& entry : data.value("permissions", Json::array())) {
        check_keys(entry, { "identifier", "allow", "deny", "allow_scope", "deny_scope" }, where + " permission");
        // The "?" appears only in messages. A missing identifier then fails in at() with a JSON
        // library exception, which main reports.
        auto id_where = where + " permission " + entry.value("identifier", std::string("?"));
        manifest.permissions.push_back({
            entry.at("identifier").get<std::string>(),
            text_list(entry, "allow", id_where),
            text_list(entry, "deny", id_where),
            scope_texts(entry, "allow_scope", id_where),
            scope_texts(entry, "deny_scope", id_where),
        });
    }

    if (data.contains("scope_families"))
        expand_scope_families(manifest, data["scope_families"], where);

    for (auto const& entry : data.value("sets", Json::array())) {
        check_keys(entry, { "identifier", "members" }, where + " set");
        manifest.sets.push_back({ entry.at("identifier").get<std::string>(), text_list(entry, "members", where + " set") });
    }
    if (data.contains("default"))
        manifest.default_set = OwnedSet { "default", text_list(data, "default", where + " default set") };

    // Sorting by identifier makes the output independent of the order the JSON lists things in,
    // and puts duplicates next to each other for the check below.
    auto by_identifier = [](auto const& a, auto const& b) { return a.identifier < b.identifier; };
    std::sort(manifest.permissions.begin(), manifest.permissions.end(), by_identifier);
    std::sort(manifest.sets.begin(), manifest.sets.end(), by_identifier);

    // Permissions and sets share one identifier space. "default" is reserved in it for the default
    // set.
    std::set<std::string> seen { "default" };
    for (auto const& permission : manifest.permissions) {
        if (!seen.insert(permission.identifier).second)
            fail(where + ": the identifier \"" + permission.identifier + "\" occurs twice");
    }
    for (auto const& set : manifest.sets) {
        if (!seen.insert(set.identifier).second)
            fail(where + ": the identifier \"" + set.identifier + "\" occurs twice");
    }
    return manifest;
}

// Views over the owned catalogue, in the shape the program uses. The owned data must not move
// once these are built.
class CatalogueViews {
public:
    // The first loop fills one permission vector and one set vector per manifest, in the same
    // index order as `owned`. The second loop then builds the manifests over them. The deques keep
    // each vector at a fixed address, and the string views point into `owned`, so `owned` must
    // stay unchanged while this object is in use.
    explicit CatalogueViews(std::vector<OwnedManifest> const& owned)
    {
        for (auto const& manifest : owned) {
            auto& permissions = m_permissions.emplace_back();
            for (auto const& permission : manifest.permissions) {
                shell::Permission view;
                view.identifier = permission.identifier;
                view.allow_commands = list(permission.allow);
                view.deny_commands = list(permission.deny);
                if (permission.allow_scope)
                    view.allow_scope = list(*permission.allow_scope);
                if (permission.deny_scope)
                    view.deny_scope = list(*permission.deny_scope);
                permissions.push_back(view);
            }
            auto& sets = m_sets.emplace_back();
            for (auto const& set : manifest.sets)
                sets.push_back({ set.identifier, list(set.members) });
        }
        for (std::size_t i = 0; i < owned.size(); ++i) {
            shell::Manifest view;
            view.name = owned[i].name;
            if (owned[i].default_set)
                view.default_set = shell::PermissionSet { "default", list(owned[i].default_set->members) };
            view.permissions = m_permissions[i];
            view.sets = m_sets[i];
            m_manifests.push_back(view);
        }
    }

    // The catalogue refers to m_manifests, so it must not be used after this object is gone.
    shell::Catalogue catalogue() const { return m_manifests; }

private:
    // Stores one vector of views over the given strings and returns a TextList built from it. Each
    // call appends a new entry, so earlier lists stay where they are.
    shell::TextList list(std::vector<std::string> const& texts)
    {
        auto& views = m_texts.emplace_back();
        for (auto const& text : texts)
            views.emplace_back(text);
        return views;
    }

    // Deques keep element addresses stable as they grow.
    std::deque<std::vector<std::string_view>> m_texts;
    std::deque<std::vector<shell::Permission>> m_permissions;
    std::deque<std::vector<shell::PermissionSet>> m_sets;
    std::vector<shell::Manifest> m_manifests;
};

// A member is either "manifest:identifier" or a bare identifier, which is looked up in the set's
// own manifest. It is split at the last colon, so "fs:allow-read" gives manifest "fs" and
// identifier "allow-read". The member may name a permission or another set; anything else fails
// the run.
void check_set_members(shell::Catalogue catalogue)
{
    for (auto const& manifest : catalogue) {
        auto check = [&](shell::PermissionSet const& set) {
            for (auto member : set.members) {
                auto colon = member.rfind(':');
                auto manifest_name = colon == std::string_view::npos ? manifest.name : member.substr(0, colon);
                auto identifier = colon == std::string_view::npos ? member : member.substr(colon + 1);
                auto const* target = shell::find_manifest(catalogue, manifest_name);
                if (!target || (!target->find_permission(identifier) && !target->find_set(identifier)))
                    fail("the set " + std::string(manifest.name) + ":" + std::string(set.identifier) + " has the member \"" + std::string(member) + "\", which resolves to nothing");
            }
        };
        if (manifest.default_set)
            check(*manifest.default_set);
        for (auto const& set : manifest.sets)
            check(set);
    }
}

void check_origin(std::string const& origin)
{
    // The scheme is lowercase and the host part allows letters, digits, dots, hyphens, brackets
    // and colons, which cover IPv6 literals and ports. '/', '@' and '?' are outside that set, so a
    // path, user information or trailing slash fails the match.
    static std::regex const shape(R"(^[a-z][a-z0-9+.-]*://[A-Za-z0-9.\-\[\]:]+$)");
    if (!std::regex_match(origin, shape))
        fail("the service origin \"" + origin + "\" must be scheme://host[:port], with no path, user information or trailing slash");
}

// Walks arrays and objects recursively and substitutes in string values only; object keys and
// other scalars pass through unchanged. Any "${" left after replacing ${SERVICE_ORIGIN} fails the
// run, so a misspelled placeholder cannot reach the output.
Json substitute(Json const& value, std::string const& origin, std::string const& where)
{
    if (value.is_string()) {
        auto text = replace_all(value.get<std::string>(), "${SERVICE_ORIGIN}", origin);
        if (text.find("${") != std::string::npos)
            fail(where + ": unknown placeholder in \"" + value.get<std::string>() + "\"");
        return text;
    }
    if (value.is_array() || value.is_object()) {
        Json out = value;
        for (auto& [key, item] : out.items())
            item = substitute(item, origin, where);
        return out;
    }
    return value;
}

shell::Capability load_capability(fs::path const& file, std::string const& origin)
{
    auto data = read_json(file);
    auto where = file.filename().string();
    check_keys(data, { "identifier", "description", "windows", "webviews", "pages", "permissions" }, where);
    // A missing "pages" compares as the empty string and also fails.
    if (data.value("pages", std::string()) != "local")
        fail(where + ": \"pages\" must be \"local\": this shell grants nothing to remote pages");

    shell::Capability capability;
    capability.windows = text_list(data, "windows", where);
    capability.webviews = text_list(data, "webviews", where);
    if (!data.contains("permissions") || !data["permissions"].is_array())
        fail(where + " lists no permissions");
    // An entry is either a bare identifier string or an object with an identifier plus optional
    // allow and deny scope values. The origin is substituted into those scope values.
    for (auto const& entry : data["permissions"]) {
        shell::CapabilityPermission permission;
        if (entry.is_string()) {
            permission.identifier = entry.get<std::string>();
        } else {
            check_keys(entry, { "identifier", "allow", "deny" }, where + " permission");
            if (!entry.contains("identifier") || !entry["identifier"].is_string())
                fail(where + ": a permission entry has no identifier");
            permission.identifier = entry["identifier"].get<std::string>();
            auto entry_where = where + " permission " + permission.identifier;
            shell::ScopeSet scope;
            for (auto const& value : entry.value("allow", Json::array()))
                scope.allow.push_back(substitute(value, origin, entry_where));
            for (auto const& value : entry.value("deny", Json::array()))
                scope.deny.push_back(substitute(value, origin, entry_where));
            permission.scope = std::move(scope);
        }
        capability.permissions.push_back(std::move(permission));
    }
    return capability;
}

// Collects the C++ text in two parts. The head holds the interned string arrays and the body holds
// everything that refers to them. text() puts the head first, so every array is declared before it
// is used.
class Writer {
public:
    // Interns a list of texts as one constant array; equal lists share it.
    std::string list(std::vector<std::string> const& texts)
    {
        // An empty list gets no array, since C++ has no zero-length arrays.
        if (texts.empty())
            return "TextList {}";
        // The name's number is the map's size before insertion. Names are therefore unique and
        // numbered in first-use order, which keeps the output the same for the same input.
        auto [it, inserted] = m_lists.try_emplace(texts, "texts_" + std::to_string(m_lists.size()));
        if (inserted) {
            m_head << "constexpr std::string_view " << it->second << "[] = {";
            for (std::size_t i = 0; i < texts.size(); ++i)
                m_head << (i ? ", " : " ") << string_literal(texts[i]);
            m_head << " };\n";
        }
        return "TextList(" + it->second + ")";
    }

    // The views are copied into strings so that lists equal in content share one map key and one
    // array.
    std::string list(shell::TextList texts)
    {
        return list(std::vector<std::string>(texts.begin(), texts.end()));
    }

    std::ostringstream& body() { return m_body; }
    std::string text() const { return m_head.str() + "\n" + m_body.str(); }

private:
    std::map<std::vector<std::string>, std::string> m_lists;
    std::ostringstream m_head;
    std::ostringstream m_body;
};

std::vector<std::string> dumped(std::vector<Json> const& values)
{
    std::vector<std::string> out;
    for (auto const& value : values)
        out.push_back(value.dump());
    return out;
}

// An absent scope is written as std::nullopt, while an empty one becomes an optional holding an
// empty TextList, so the two stay distinct.
std::string optional_list(Writer& writer, std::optional<shell::TextList> const& texts)
{
    return texts ? "std::optional<TextList>(" + writer.list(*texts) + ")" : std::string("std::nullopt");
}

// Per-manifest arrays are named by the manifest's index m and skipped when empty; the manifests
// table then refers to them by name or writes {}.
std::string write_source(shell::Catalogue catalogue, shell::GrantTable const& table)
{
    Writer writer;
    auto& out = writer.body();

    for (std::size_t m = 0; m < catalogue.size(); ++m) {
        auto const& manifest = catalogue[m];
        if (!manifest.permissions.empty()) {
            out << "constexpr Permission permissions_" << m << "[] = {\n";
            for (auto const& permission : manifest.permissions) {
                out << "    { " << string_literal(permission.identifier) << ", " << writer.list(permission.allow_commands) << ", "
                    << writer.list(permission.deny_commands) << ", " << optional_list(writer, permission.allow_scope) << ", "
                    << optional_list(writer, permission.deny_scope) << " },\n";
            }
            out << "};\n";
        }
        if (!manifest.sets.empty()) {
            out << "constexpr PermissionSet sets_" << m << "[] = {\n";
            for (auto const& set : manifest.sets)
                out << "    { " << string_literal(set.identifier) << ", " << writer.list(set.members) << " },\n";
            out << "};\n";
        }
    }
    out << "\nconstexpr Manifest manifests[] = {\n";
    for (std::size_t m = 0; m < catalogue.size(); ++m) {
        auto const& manifest = catalogue[m];
        out << "    { " << string_literal(manifest.name) << ", ";
        if (manifest.default_set)
            out << "PermissionSet { \"default\", " << writer.list(manifest.default_set->members) << " }, ";
        else
            out << "std::nullopt, ";
        out << (manifest.permissions.empty() ? std::string("{}") : "permissions_" + std::to_string(m)) << ", "
            << (manifest.sets.empty() ? std::string("{}") : "sets_" + std::to_string(m)) << " },\n";
    }
    out << "};\n\n";

    // Writes one row per grant: the command, the local page origin (load_capability accepts
    // nothing else), the window and webview glob patterns, and an optional scope number. It
    // returns the array's name, or "{}" when the map is empty.
    auto write_grants = [&](char const* name, shell::GrantMap const& map) {
        if (map.empty())
            return std::string("{}");
        out << "constexpr GrantRow " << name << "[] = {\n";
        for (auto const& [command, grants] : map) {
            for (auto const& grant : grants) {
                std::vector<std::string> windows, webviews;
                for (auto const& glob : grant.windows)
                    windows.push_back(glob.pattern());
                for (auto const& glob : grant.webviews)
                    webviews.push_back(glob.pattern());
                out << "    { " << string_literal(command) << ", PageOrigin::Local, " << writer.list(windows) << ", " << writer.list(webviews) << ", "
                    << (grant.scope ? "std::optional<std::uint64_t>(" + std::to_string(*grant.scope) + ")" : std::string("std::nullopt")) << " },\n";
            }
        }
        out << "};\n";
        return std::string(name);
    };
    auto allowed = write_grants("allowed_rows", table.allowed);
    auto denied = write_grants("denied_rows", table.denied);

    std::string scopes = "{}";
    if (!table.command_scopes.empty()) {
        out << "constexpr ScopeRow scope_rows[] = {\n";
        for (auto const& [number, scope] : table.command_scopes)
            out << "    { " << number << ", " << writer.list(dumped(scope.allow)) << ", " << writer.list(dumped(scope.deny)) << " },\n";
        out << "};\n";
        scopes = "scope_rows";
    }
    std::string globals = "{}";
    if (!table.global_scopes.empty()) {
        out << "constexpr GlobalScopeRow global_rows[] = {\n";
        for (auto const& [plugin, scope] : table.global_scopes)
            out << "    { " << string_literal(plugin) << ", " << writer.list(dumped(scope.allow)) << ", " << writer.list(dumped(scope.deny)) << " },\n";
        out << "};\n";
        globals = "global_rows";
    }
    // The fields follow GrantTableData's declaration order, with empty tables written as {}.
    out << "\nconstexpr GrantTableData grant_data { " << (table.checks_own_commands ? "true" : "false") << ", " << allowed << ", "
        << denied << ", " << scopes << ", " << globals << " };\n";

    std::string source;
    source += "// Generated by velmora_gen_grants from config/permissions and config/capabilities; edits are overwritten.\n\n";
    source += "#include \"core/authority.hpp\"\n#include \"core/grants.hpp\"\n\n#include <shell/fatal.hpp>\n\n#include <cstdint>\n#include <optional>\n#include <string_view>\n\n";
    source += "namespace shell {\n\nnamespace {\n\n";
    source += writer.text();
    source += "\n}\n\n";
    source += "Catalogue compiled_catalogue()\n{\n    return manifests;\n}\n\n";
    source += "GrantTableData const& compiled_grant_data()\n{\n    return grant_data;\n}\n\n";
    // The generated factory rebuilds the grant table from grant_data at run time and calls fatal
    // if that build fails.
    source += "std::unique_ptr<PermissionAuthority> make_permission_authority(ScopeCompilers const& compilers)\n{\n"
              "    auto table = build_grant_table(grant_data);\n"
              "    if (table.is_error())\n"
              "        fatal(\"a step expected to succeed failed: \" + table.error().message);\n"
              "    return std::make_unique<GrantAuthority>(compiled_catalogue(), table.release_value(), compilers);\n}\n\n";
    source += "}\n";
    return source;
}

struct Options {
    fs::path permissions;
    fs::path capability;
    std::string origin;
    fs::path output;
};

Options parse_options(int argc, char** argv)
{
    Options options;
    bool have_origin = false;
    // Each flag takes the next argument as its value. A repeated flag overrides the earlier one.
    for (int i = 1; i < argc; ++i) {
        std::string_view flag = argv[i];
        // This catches a final flag with nothing after it before argv is read past its end.
        if (i + 1 >= argc)
            fail("the option " + std::string(flag) + " needs a value");
        std::string value = argv[++i];
        if (flag == "--permissions")
            options.permissions = value;
        else if (flag == "--capability")
            options.capability = value;
        else if (flag == "--service-origin")
            options.origin = value, have_origin = true;
        else if (flag == "--output")
            options.output = value;
        else
            fail("unknown option " + std::string(flag));
    }
    if (options.permissions.empty() || options.capability.empty() || !have_origin || options.output.empty())
        fail("usage: velmora_gen_grants --permissions DIR --capability FILE --service-origin ORIGIN --output FILE");
    return options;
}

}

int main(int argc, char** argv)
{
    try {
        auto options = parse_options(argc, argv);
        check_origin(options.origin);

        std::vector<fs::path> files;
        std::error_code error;
        // The error_code overload reports a missing or unreadable folder through `error` instead
        // of throwing. Only .json files directly in that folder are read.
        for (auto const& entry : fs::directory_iterator(options.permissions, error)) {
            if (entry.path().extension() == ".json")
                files.push_back(entry.path());
        }
        if (error)
            fail("cannot list " + options.permissions.string() + ": " + error.message());
        // Files are loaded in sorted order so that duplicate-name messages come out the same on
        // every run.
        std::sort(files.begin(), files.end());

        std::vector<OwnedManifest> owned;
        for (auto const& file : files)
            owned.push_back(load_manifest(file));
        // Sorting by manifest name puts equal names next to each other, and it also fixes the
        // manifest index used in the generated array names.
        std::sort(owned.begin(), owned.end(), [](auto const& a, auto const& b) { return a.name < b.name; });
        for (std::size_t i = 1; i < owned.size(); ++i) {
            if (owned[i].name == owned[i - 1].name)
                fail("the manifest \"" + owned[i].name + "\" is defined by both " + owned[i - 1].source.string() + " and " + owned[i].source.string());
        }

        // `owned` is not changed after this point, as the views require.
        CatalogueViews views(owned);
        check_set_members(views.catalogue());

        auto capability = load_capability(options.capability, options.origin);
        auto table = shell::resolve_capability(views.catalogue(), capability);
        if (table.is_error())
            fail(options.capability.filename().string() + ": " + table.error().message);

        velmora::tools::replace_file(options.output, write_source(views.catalogue(), table.value()));
        return 0;
    } catch (Failure const& failure) {
        std::fprintf(stderr, "velmora_gen_grants: error: %s\n", failure.message.c_str());
    } catch (std::exception const& exception) {
        // nlohmann's type errors: a data file with a value of the wrong kind.
        std::fprintf(stderr, "velmora_gen_grants: error: %s\n", exception.what());
    }
    // Both catch branches fall through to here, so any failure exits with status 1.
    return 1;
}
