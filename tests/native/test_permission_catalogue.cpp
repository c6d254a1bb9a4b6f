#include "core/grants.hpp"

#include <build_settings.hpp>

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using shell::Json;

namespace {

std::vector<std::string> texts(shell::TextList list)
{
    return { list.begin(), list.end() };
}

std::vector<Json> parsed(shell::TextList list)
{
    std::vector<Json> out;
    for (auto text : list)
        out.push_back(Json::parse(text));
    return out;
}

shell::Permission const& permission(std::string_view manifest, std::string_view identifier)
{
    auto const* found = shell::find_manifest(shell::compiled_catalogue(), manifest);
    if (!found || !found->find_permission(identifier))
        throw std::runtime_error("no permission " + std::string(manifest) + ":" + std::string(identifier));
    return *found->find_permission(identifier);
}

shell::GrantTable resolve(std::vector<std::string> identifiers)
{
    shell::Capability capability;
    capability.windows = { "main" };
    for (auto& identifier : identifiers)
        capability.permissions.push_back({ std::move(identifier), std::nullopt });
    auto table = shell::resolve_capability(shell::compiled_catalogue(), capability);
    if (table.is_error())
        throw std::runtime_error(table.error().message);
    return table.release_value();
}

std::set<std::string> names(shell::GrantMap const& map)
{
    std::set<std::string> out;
    for (auto const& [name, grants] : map)
        out.insert(name);
    return out;
}

std::string hyphenated(std::string_view command)
{
    std::string out(command);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

std::vector<Json> paths(std::vector<std::string> const& values)
{
    std::vector<Json> out;
    for (auto const& value : values)
        out.push_back(Json { { "path", value } });
    return out;
}

std::vector<Json> const default_urls { { { "url", "mailto:*" } }, { { "url", "tel:*" } }, { { "url", "http://*" } }, { { "url", "https://*" } } };

}

TEST(PermissionCatalogue, ManifestsInNameOrderWithTheirSizes)
{
    struct Expected {
        std::string_view name;
        std::size_t permissions;
        std::size_t sets;
    };
    Expected const expected[] = {
        { "core", 0, 0 }, { "core:app", 28, 0 }, { "core:event", 8, 0 }, { "core:image", 10, 0 },
        { "core:menu", 44, 0 }, { "core:path", 16, 0 }, { "core:resources", 2, 0 }, { "core:tray", 22, 0 },
        { "core:webview", 36, 0 }, { "core:window", 152, 0 }, { "fs", 136, 151 }, { "http", 8, 0 },
        { "log", 2, 0 }, { "opener", 7, 0 },
    };
    auto catalogue = shell::compiled_catalogue();
    ASSERT_EQ(catalogue.size(), std::size(expected));
    std::size_t permissions = 0, sets = 0;
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        auto const& manifest = catalogue[i];
        EXPECT_EQ(manifest.name, expected[i].name);
        EXPECT_EQ(manifest.permissions.size(), expected[i].permissions);
        EXPECT_EQ(manifest.sets.size(), expected[i].sets);
        EXPECT_TRUE(manifest.default_set.has_value());
        // Lookups search by identifier, so the order is load-bearing.
        auto by_id = [](auto const& a, auto const& b) { return a.identifier < b.identifier; };
        EXPECT_TRUE(std::is_sorted(manifest.permissions.begin(), manifest.permissions.end(), by_id));
        EXPECT_TRUE(std::is_sorted(manifest.sets.begin(), manifest.sets.end(), by_id));
        permissions += manifest.permissions.size();
        sets += manifest.sets.size();
    }
    EXPECT_EQ(permissions, 471u);
    EXPECT_EQ(sets, 151u);
}

TEST(PermissionCatalogue, CommandPermissionsFollowTheNamingRule)
{
    // The only allow permissions that allow more than their own command.
    std::map<std::string, std::vector<std::string>> const wider {
        { "fs:allow-read-text-file-lines", { "read_text_file_lines", "read_text_file_lines_next" } },
        { "fs:allow-write-file", { "write_file", "open", "write" } },
    };
    std::size_t rule_permissions = 0;
    for (auto const& manifest : shell::compiled_catalogue()) {
        for (auto const& permission : manifest.permissions) {
            std::string id(permission.identifier);
            SCOPED_TRACE(std::string(manifest.name) + ":" + id);
            if (id.starts_with("deny-") && !permission.deny_commands.empty()) {
                ASSERT_EQ(permission.deny_commands.size(), 1u);
                EXPECT_EQ("deny-" + hyphenated(permission.deny_commands[0]), id);
                EXPECT_TRUE(permission.allow_commands.empty());
                ++rule_permissions;
                // Its allow twin exists and allows the same command first.
                auto const* twin = manifest.find_permission("allow-" + id.substr(5));
                ASSERT_NE(twin, nullptr);
                ASSERT_FALSE(twin->allow_commands.empty());
                EXPECT_EQ(twin->allow_commands[0], permission.deny_commands[0]);
                auto key = std::string(manifest.name) + ":" + std::string(twin->identifier);
                if (auto it = wider.find(key); it != wider.end())
                    EXPECT_EQ(texts(twin->allow_commands), it->second);
                else
                    EXPECT_EQ(twin->allow_commands.size(), 1u);
            }
        }
    }
    // Two per command: 159 shell commands, 25 file, 4 fetch, 1 log, 3 opener.
    EXPECT_EQ(rule_permissions, 159u + 25 + 4 + 1 + 3);
}

TEST(PermissionCatalogue, FileScopePermissionsAndSets)
{
    EXPECT_EQ(parsed(*permission("fs", "scope-resource").allow_scope), paths({ "$RESOURCE", "$RESOURCE/*" }));
    EXPECT_EQ(parsed(*permission("fs", "scope-home-recursive").allow_scope), paths({ "$HOME", "$HOME/**" }));
    EXPECT_EQ(parsed(*permission("fs", "scope-applocaldata-index").allow_scope), paths({ "$APPLOCALDATA" }));
    EXPECT_EQ(parsed(*permission("fs", "scope-app").allow_scope),
        paths({ "$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA", "$APPLOCALDATA/*", "$APPCACHE",
            "$APPCACHE/*", "$APPLOG", "$APPLOG/*" }));
    EXPECT_TRUE(permission("fs", "scope-app").allow_commands.empty());

    auto const* fs_manifest = shell::find_manifest(shell::compiled_catalogue(), "fs");
    ASSERT_NE(fs_manifest, nullptr);
    struct SetCase {
        std::string_view identifier;
        std::vector<std::string> members;
    };
    for (auto const& entry : {
             SetCase { "allow-resource-read-recursive", { "read-all", "scope-resource-recursive" } },
             SetCase { "allow-appcache-meta", { "read-meta", "scope-appcache-index" } },
             SetCase { "allow-video-write", { "write-all", "scope-video" } },
             SetCase { "deny-default", { "deny-webview-data-linux", "deny-webview-data-windows" } },
             SetCase { "default", { "create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default" } },
         }) {
        SCOPED_TRACE(entry.identifier);
        auto const* set = fs_manifest->find_set(entry.identifier);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(texts(set->members), entry.members);
    }
    EXPECT_EQ(texts(permission("fs", "create-app-specific-dirs").allow_commands), (std::vector<std::string> { "mkdir", "scope-app-index" }));
    EXPECT_EQ(parsed(*permission("opener", "allow-default-urls").allow_scope), default_urls);
}

TEST(PermissionCatalogue, DefaultSetsResolveAsTheShellExpects)
{
    auto core = resolve({ "core:default" });
    std::map<std::string, std::size_t> per_plugin;
    for (auto const& name : names(core.allowed))
        ++per_plugin[name.substr(0, name.find('|'))];
    EXPECT_EQ(per_plugin,
        (std::map<std::string, std::size_t> { { "plugin:app", 7 }, { "plugin:event", 4 }, { "plugin:image", 5 }, { "plugin:menu", 22 },
            { "plugin:path", 8 }, { "plugin:resources", 1 }, { "plugin:tray", 11 }, { "plugin:webview", 4 }, { "plugin:window", 26 } }));
    EXPECT_EQ(core.allowed.size(), 88u);
    EXPECT_TRUE(core.allowed.contains("plugin:app|shell_version"));
    EXPECT_FALSE(core.allowed.contains("plugin:window|close"));

    auto files = resolve({ "fs:default" });
    EXPECT_EQ(names(files.allowed),
        (std::set<std::string> { "plugin:fs|mkdir", "plugin:fs|read_dir", "plugin:fs|read_file", "plugin:fs|read_text_file",
            "plugin:fs|read_text_file_lines", "plugin:fs|read_text_file_lines_next", "plugin:fs|exists", "plugin:fs|scope-app-index",
            "plugin:fs|scope-app-recursive" }));
    EXPECT_TRUE(files.command_scopes.empty());
    EXPECT_TRUE(files.denied.empty());
    ASSERT_TRUE(files.global_scopes.contains("fs"));
    EXPECT_TRUE(files.global_scopes.at("fs").allow.empty());
    EXPECT_TRUE(files.global_scopes.at("fs").deny.empty());

    auto opener = resolve({ "opener:default" });
    EXPECT_EQ(names(opener.allowed), (std::set<std::string> { "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir" }));
    ASSERT_TRUE(opener.global_scopes.contains("opener"));
    EXPECT_EQ(opener.global_scopes.at("opener").allow, default_urls);

    auto empty = resolve({ "fs:deny-webview-data-windows" });
    EXPECT_TRUE(empty.allowed.empty());
    EXPECT_TRUE(empty.denied.empty());
    EXPECT_TRUE(empty.global_scopes.at("fs").allow.empty());
    EXPECT_TRUE(empty.global_scopes.at("fs").deny.empty());

    // A deny permission lands in the denied map, not the allowed one.
    auto denied = resolve({ "core:window:deny-close" });
    EXPECT_EQ(names(denied.denied), (std::set<std::string> { "plugin:window|close" }));
    EXPECT_TRUE(denied.allowed.empty());
}

TEST(PermissionCatalogue, ReachingACommandAgainAddsAGrantOnlyForANewScope)
{
    // "read-dirs" and "read-meta" share four commands; "fs:default" repeats itself.
    auto overlapping = resolve({ "fs:read-dirs", "fs:read-meta", "fs:default", "fs:default" });
    EXPECT_EQ(overlapping.grant_count(), overlapping.allowed.size());
    EXPECT_EQ(overlapping.allowed.at("plugin:fs|exists").size(), 1u);

    shell::Capability capability;
    capability.windows = { "main" };
    shell::ScopeSet const resource { { Json { { "path", "$RESOURCE/*" } } }, {} };
    shell::ScopeSet const home { { Json { { "path", "$HOME/*" } } }, {} };
    capability.permissions = { { "fs:allow-exists", resource }, { "fs:allow-exists", resource }, { "fs:allow-exists", home }, { "fs:read-dirs", std::nullopt } };
    auto table = shell::resolve_capability(shell::compiled_catalogue(), capability);
    ASSERT_FALSE(table.is_error()) << table.error().message;
    auto const& exists = table.value().allowed.at("plugin:fs|exists");
    ASSERT_EQ(exists.size(), 3u);
    ASSERT_TRUE(exists[0].scope && exists[1].scope);
    EXPECT_EQ(table.value().command_scopes.at(*exists[0].scope).allow, resource.allow);
    EXPECT_EQ(table.value().command_scopes.at(*exists[1].scope).allow, home.allow);
    EXPECT_FALSE(exists[2].scope.has_value());
    EXPECT_EQ(table.value().command_scopes.size(), 2u);
}

TEST(GrantTable, CompiledGrantsOfTheMainWindow)
{
    auto built = shell::build_grant_table(shell::compiled_grant_data());
    ASSERT_FALSE(built.is_error()) << built.error().message;
    auto const& table = built.value();

    EXPECT_FALSE(table.checks_own_commands);
    EXPECT_EQ(table.allowed.size(), 104u);
    EXPECT_EQ(table.grant_count(), 105u);
    EXPECT_TRUE(table.denied.empty());
    for (auto const& [name, grants] : table.allowed) {
        for (auto const& grant : grants) {
            SCOPED_TRACE(name);
            EXPECT_EQ(grant.page_origin, shell::PageOrigin::Local);
            ASSERT_EQ(grant.windows.size(), 1u);
            EXPECT_EQ(grant.windows[0].pattern(), "main");
            EXPECT_TRUE(grant.webviews.empty());
        }
    }

    Json const origin = std::string(velmora::settings::service_origin);
    std::map<std::uint64_t, std::string> scoped;
    for (auto const& [name, grants] : table.allowed) {
        for (auto const& grant : grants) {
            if (grant.scope)
                scoped[*grant.scope] = name;
        }
    }
    EXPECT_EQ(scoped,
        (std::map<std::uint64_t, std::string> { { 1, "plugin:http|fetch" }, { 2, "plugin:http|fetch_cancel" }, { 3, "plugin:http|fetch_read_body" },
            { 4, "plugin:http|fetch_send" }, { 5, "plugin:fs|exists" } }));
    ASSERT_EQ(table.command_scopes.size(), 5u);
    for (std::uint64_t number = 1; number <= 4; ++number) {
        SCOPED_TRACE(number);
        EXPECT_EQ(table.command_scopes.at(number).allow, std::vector<Json> { origin });
        EXPECT_TRUE(table.command_scopes.at(number).deny.empty());
    }
    EXPECT_EQ(table.command_scopes.at(5).allow, paths({ "$RESOURCE/*" }));

    auto const& exists = table.allowed.at("plugin:fs|exists");
    ASSERT_EQ(exists.size(), 2u);
    EXPECT_NE(exists[0].scope.has_value(), exists[1].scope.has_value());

    EXPECT_EQ(names(table.allowed).count("plugin:log|log"), 1u);
    std::set<std::string> globals;
    for (auto const& [plugin, scope] : table.global_scopes)
        globals.insert(plugin);
    EXPECT_EQ(globals, (std::set<std::string> { "fs", "opener" }));
    EXPECT_EQ(table.global_scopes.at("opener").allow, default_urls);
    EXPECT_TRUE(table.global_scopes.at("fs").allow.empty());
}

namespace {

struct Run {
    int exit_code { -1 };
    std::string errors;
};

// Runs the generator from its argument vector, no shell in between, collecting standard error.
Run run_generator(std::vector<std::string> args)
{
    args.insert(args.begin(), VELMORA_GEN_GRANTS_EXE);
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return {};
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    Run run;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        run.errors.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

void write_text(fs::path const& file, std::string const& text)
{
    std::ofstream(file, std::ios::binary) << text;
}

}

TEST(GrantGenerator, FailsOnWhatResolvesToNothing)
{
    TempDir dir;
    auto const output = (dir.path / "grants.cpp").string();
    auto const origin = std::string(velmora::settings::service_origin);

    // The real inputs build, so a failure below comes from the broken piece alone.
    auto good = run_generator({ "--permissions", VELMORA_PERMISSIONS_DIR, "--capability", VELMORA_CAPABILITY_FILE, "--service-origin", origin, "--output", output });
    ASSERT_EQ(good.exit_code, 0) << good.errors;
    EXPECT_TRUE(fs::exists(output));

    struct Case {
        std::string_view label;
        std::string permissions;
        std::string expected_in_message;
        std::string origin;
    };
    auto capability = [](std::string const& entries) {
        return "{ \"windows\": [\"main\"], \"pages\": \"local\", \"permissions\": [" + entries + "] }";
    };
    Case const cases[] = {
        { "unknown permission", "\"core:default\", \"fs:allow-exist\"", "fs:allow-exist", origin },
        { "unknown manifest", "\"core:windows:default\"", "core:windows", origin },
        { "no manifest named", "\"default\"", "default", origin },
        { "unknown placeholder", "{ \"identifier\": \"http:default\", \"allow\": [\"${SERVICE_URL}\"] }", "SERVICE_URL", origin },
        { "misspelt key", "{ \"identifier\": \"http:default\", \"alow\": [\"x\"] }", "alow", origin },
        { "origin with a path", "\"http:default\"", "service origin", origin + "/" },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.label);
        auto file = dir.path / "capability.json";
        write_text(file, capability(entry.permissions));
        fs::remove(output);
        auto run = run_generator({ "--permissions", VELMORA_PERMISSIONS_DIR, "--capability", file.string(), "--service-origin", entry.origin, "--output", output });
        EXPECT_NE(run.exit_code, 0);
        EXPECT_NE(run.errors.find(entry.expected_in_message), std::string::npos) << run.errors;
        EXPECT_FALSE(fs::exists(output));
    }

    // A set member that names nothing fails even when no capability reaches the set.
    auto broken = dir.path / "permissions";
    fs::copy(VELMORA_PERMISSIONS_DIR, broken);
    write_text(broken / "extra.json", R"({ "manifest": "extra", "sets": [{ "identifier": "s", "members": ["allow-logs"] }] })");
    auto run = run_generator({ "--permissions", broken.string(), "--capability", VELMORA_CAPABILITY_FILE, "--service-origin", origin, "--output", output });
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.errors.find("allow-logs"), std::string::npos) << run.errors;
}
