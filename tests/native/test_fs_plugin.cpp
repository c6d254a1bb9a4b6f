/*
 * Tests the filesystem plugin's commands against granted scopes. The fixture builds a temporary
 * tree with res/, a sibling outside/, data/ and, where the platform allows, symbolic links, and
 * maps "$RESOURCE", "$APPDATA" and "$HOME" onto it. Each test calls `run(command, args, scopes)`
 * and checks whether the call is refused or what value it returns; `GrantedScopes` carries command
 * and global allow and deny lists. The line reader keeps state between calls under the id its
 * opening call returns. Separate tests check how the base-directory variables are built from XDG
 * settings on Linux and from known folders.
 */
#include "plugins/fs/fs_plugin.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace fs = std::filesystem;
using shell::Json;

namespace {

// The cross compiler's std::filesystem cannot make symbolic links on Windows, so the rows
// that need one run on Linux alone.
#ifdef _WIN32
constexpr bool with_symlinks = false;
#else
// Cases marked as needing symbolic links are skipped when this is false.
constexpr bool with_symlinks = true;
#endif

// `base_directory_variable` maps this and `app_data_dir` to "$RESOURCE" and "$APPDATA", as the XDG
// test checks.
constexpr int resource_dir = 11;
constexpr int app_data_dir = 14;

// Binary mode keeps "\r\n" exactly as written, which the line reader test depends on.
void write_text(fs::path const& file, std::string const& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Builds `{"path": ..., "options": {"baseDir": n}}`; passing no base leaves "options" out, the
// form the absolute-path cases use.
Json at(std::string path, std::optional<int> base = resource_dir)
{
    Json args { { "path", std::move(path) } };
    if (base)
        args["options"] = { { "baseDir", *base } };
    return args;
}

// Fills only the command's lists; the global lists stay empty.
shell::GrantedScopes scopes(std::vector<Json> allow, std::vector<Json> deny = {})
{
    shell::GrantedScopes out;
    out.command.allow = std::move(allow);
    out.command.deny = std::move(deny);
    return out;
}

// res/ is the resource folder; outside/ sits beside it, reachable only by tricks.
class FsPluginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // a.txt mixes a CRLF line, an LF line and a last line without a newline.
        write_text(res() / "a.txt", "line one\r\nline two\nlast");
        write_text(res() / "sub" / "deep.txt", "deep");
        write_text(outside() / "secret.txt", "secret");
        // A real folder literally named "%2e%2e", to show that such a name is not read as "..".
        write_text(res() / "%2e%2e" / "placeholder", "");
        if (with_symlinks) {
            // Link targets are relative to the link's own folder, so these two lead out of res/
            // and the third stays inside.
            fs::create_symlink("../outside/secret.txt", res() / "link-out");
            fs::create_symlink("../outside", res() / "dir-link");
            fs::create_symlink("a.txt", res() / "link-in");
        }
        fs::create_directories(dir.path / "data");
    }

    fs::path res() const { return dir.path / "res"; }
    fs::path outside() const { return dir.path / "outside"; }

    shell::FsPlugin plugin() const
    {
        // "$HOME" is the temporary root itself, the parent of both res/ and outside/.
        return shell::FsPlugin({ { "$RESOURCE", res() }, { "$APPDATA", dir.path / "data" }, { "$HOME", dir.path } });
    }

    TempDir dir;
};

}

// The grant the program compiles in: `exists` on "$RESOURCE/*".
TEST_F(FsPluginTest, PathsStayInsideTheirScope)
{
    auto fs_plugin = plugin();
    // "*" admits direct entries of the resource folder only.
    auto const granted = scopes({ Json { { "path", "$RESOURCE/*" } } });

    struct Case {
        std::string label;
        Json args;
        std::optional<bool> exists; // nothing: refused
        bool needs_symlinks = false;
    };
    // The percent-encoded case names one file that does not exist, so it is answered false rather
    // than refused; the NUL case keeps the NUL, being built with an explicit length of 20.
    Case const cases[] = {
        { "a direct entry", at("a.txt"), true },
        { "a missing direct entry", at("missing.txt"), false },
        { "the absolute form", at((res() / "a.txt").string(), std::nullopt), true },
        { "a symlink that stays inside", at("link-in"), true, true },
        { "a folder below the direct entries", at("sub/deep.txt"), std::nullopt },
        { "the folder itself", at("."), std::nullopt },
        { "dot-dot out", at("../outside/secret.txt"), std::nullopt },
        { "dot-dot through a subfolder", at("sub/../../outside/secret.txt"), std::nullopt },
        { "dot-dot back in", at("sub/../a.txt"), true },
        { "a symlink out", at("link-out"), std::nullopt, true },
        { "through a symlinked folder", at("dir-link/secret.txt"), std::nullopt, true },
        { "percent-encoding is a plain name", at("%2e%2e%2foutside%2fsecret.txt"), false },
        { "a folder named %2e%2e", at("%2e%2e/placeholder"), std::nullopt },
        { "an absolute path elsewhere", at((outside() / "secret.txt").string(), std::nullopt), std::nullopt },
        { "a system file", at("/etc/passwd", std::nullopt), std::nullopt },
        { "an absolute path under a base folder", at((res() / "a.txt").string()), std::nullopt },
        { "a relative path without a base folder", at("a.txt", std::nullopt), std::nullopt },
        { "an unknown base folder", at("a.txt", 99), std::nullopt },
        { "another base folder", at("a.txt", app_data_dir), std::nullopt },
        { "an embedded NUL", at(std::string("a.txt\0/../../outside", 20)), std::nullopt },
        { "no path", Json::object(), std::nullopt },
    };
    for (auto const& entry : cases) {
        if (entry.needs_symlinks && !with_symlinks)
            continue;
        SCOPED_TRACE(entry.label);
        auto answer = fs_plugin.run("exists", entry.args, granted);
        // A call must be refused exactly when the case expects no value.
        ASSERT_EQ(answer.is_error(), !entry.exists.has_value()) << (answer.is_error() ? answer.error().message : answer.value().dump());
        if (entry.exists) {
            EXPECT_EQ(answer.value(), Json(*entry.exists));
        }
    }
}

TEST_F(FsPluginTest, ScopesDecideForEveryCommand)
{
    auto fs_plugin = plugin();
    // "**" admits entries at any depth below the resource folder.
    auto const recursive = scopes({ Json { { "path", "$RESOURCE/**" } } });

    // Unscoped grants, as the default set gives them, reach nothing.
    for (auto command : { "exists", "read_file", "read_text_file", "read_dir", "read_text_file_lines", "mkdir" }) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(fs_plugin.run(command, at("a.txt"), {}).is_error());
    }

    auto text = fs_plugin.run("read_text_file", at("sub/deep.txt"), recursive);
    ASSERT_FALSE(text.is_error()) << text.error().message;
    EXPECT_EQ(text.value(), "deep");
    auto bytes = fs_plugin.run("read_file", at("sub/deep.txt"), recursive);
    ASSERT_FALSE(bytes.is_error());
    // `read_file` answers with the bytes as a JSON array of numbers.
    EXPECT_EQ(bytes.value(), Json::array({ 'd', 'e', 'e', 'p' }));
    if (with_symlinks) {
        EXPECT_TRUE(fs_plugin.run("read_text_file", at("link-out"), recursive).is_error());
        EXPECT_TRUE(fs_plugin.run("read_file", at("dir-link/secret.txt"), recursive).is_error());
    }

    // A deny entry, from the command or the plugin's global scope, wins.
    auto denied = recursive;
    // Denying the subfolder globally overrides the command's recursive allow for paths inside it
    // only.
    denied.global.deny.push_back(Json { { "path", "$RESOURCE/sub/**" } });
    EXPECT_TRUE(fs_plugin.run("read_text_file", at("sub/deep.txt"), denied).is_error());
    EXPECT_FALSE(fs_plugin.run("read_text_file", at("a.txt"), denied).is_error());
    // ...and the global allow list counts as much as the command's.
    shell::GrantedScopes global_only;
    // The global allow entry is a bare string rather than an object with "path", and it is still
    // honoured.
    global_only.global.allow.push_back("$RESOURCE/*");
    EXPECT_FALSE(fs_plugin.run("read_text_file", at("a.txt"), global_only).is_error());

    // A scope naming the folder itself allows listing it.
    auto listing = fs_plugin.run("read_dir", at("."), scopes({ Json { { "path", "$RESOURCE" } } }));
    ASSERT_FALSE(listing.is_error()) << listing.error().message;
    std::vector<std::string> names;
    for (auto const& item : listing.value())
        names.push_back(item["name"].get<std::string>());
    if (with_symlinks) {
        // The expected listing is ordered by name.
        EXPECT_EQ(names, (std::vector<std::string> { "%2e%2e", "a.txt", "dir-link", "link-in", "link-out", "sub" }));
        // The entry at index 2 is dir-link: a directory, because the link is followed, and flagged
        // as a symlink.
        EXPECT_EQ(listing.value()[2], (Json { { "name", "dir-link" }, { "isDirectory", true }, { "isFile", false }, { "isSymlink", true } }));
        // Listing through the link is refused even under the recursive grant, since its target is
        // outside.
        EXPECT_TRUE(fs_plugin.run("read_dir", at("dir-link"), recursive).is_error());
    } else {
        EXPECT_EQ(names, (std::vector<std::string> { "%2e%2e", "a.txt", "sub" }));
    }
}

TEST_F(FsPluginTest, MkdirCreatesOnlyInsideItsScope)
{
    auto fs_plugin = plugin();
    auto const granted = scopes({ Json { { "path", "$APPDATA/**" } } });
    auto args = at("cache/images", app_data_dir);
    // `recursive` creates the missing "cache" parent along with "images".
    args["options"]["recursive"] = true;
    auto made = fs_plugin.run("mkdir", args, granted);
    ASSERT_FALSE(made.is_error()) << made.error().message;
    EXPECT_TRUE(fs::is_directory(dir.path / "data" / "cache" / "images"));
    // Without `recursive`, creating a folder that already exists is an error.
    EXPECT_TRUE(fs_plugin.run("mkdir", at("cache", app_data_dir), granted).is_error()); // exists already

    auto escape = at("../escaped", app_data_dir);
    escape["options"]["recursive"] = true;
    EXPECT_TRUE(fs_plugin.run("mkdir", escape, granted).is_error());
    // The refused escape leaves nothing behind on disk.
    EXPECT_FALSE(fs::exists(dir.path / "escaped"));
}

TEST_F(FsPluginTest, ReadsLinesOneAtATime)
{
    auto fs_plugin = plugin();
    auto opened = fs_plugin.run("read_text_file_lines", at("a.txt"), scopes({ Json { { "path", "$RESOURCE/*" } } }));
    ASSERT_FALSE(opened.is_error()) << opened.error().message;
    Json const rid { { "rid", opened.value() } };
    std::vector<Json> lines;
    // Four calls: three lines with any "\r" removed, then a null line with `done` true.
    for (int i = 0; i < 4; ++i) {
        auto next = fs_plugin.run("read_text_file_lines_next", rid, {});
        ASSERT_FALSE(next.is_error()) << next.error().message;
        lines.push_back(next.value());
    }
    EXPECT_EQ(lines, (std::vector<Json> { { { "line", "line one" }, { "done", false } }, { { "line", "line two" }, { "done", false } },
                         { { "line", "last" }, { "done", false } }, { { "line", nullptr }, { "done", true } } }));
    // A finished reader is gone.
    EXPECT_TRUE(fs_plugin.run("read_text_file_lines_next", rid, {}).is_error());
    // An id that was never handed out is refused.
    EXPECT_TRUE(fs_plugin.run("read_text_file_lines_next", Json { { "rid", 12345 } }, {}).is_error());
    for (auto const& [id, detail] : std::vector<std::pair<Json, std::string>> {
             { Json("1"), "invalid type: string \"1\"" }, { Json(std::uint64_t { 1 } << 32), "invalid value: integer `4294967296`" } }) {
        auto refused = fs_plugin.run("read_text_file_lines_next", Json { { "rid", id } }, {});
        ASSERT_TRUE(refused.is_error());
        EXPECT_EQ(refused.error().message, "invalid args `rid` for command `read_text_file_lines_next`: " + detail + ", expected a whole number from 0 to 4294967295");
    }
}

TEST_F(FsPluginTest, HandleAnswersThroughTheResponderAndLeavesUnknownCommands)
{
    auto fs_plugin = plugin();
    shell::CommandCall unknown;
    unknown.args = at("a.txt");
    // `handle` returns false for commands it does not serve, and leaves the call's arguments
    // untouched.
    EXPECT_FALSE(fs_plugin.handle("write_file", unknown, {}));
    EXPECT_EQ(unknown.args, at("a.txt"));

    std::promise<shell::Answer> answered;
    shell::CommandCall call;
    call.args = at("a.txt");
    call.responder = shell::Responder([&](shell::Answer answer) { answered.set_value(std::move(answer)); });
    // A served command answers through the call's responder, here with the JSON text "true".
    ASSERT_TRUE(fs_plugin.handle("exists", call, scopes({ Json { { "path", "$RESOURCE/*" } } })));
    auto answer = answered.get_future().get();
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "true");
}

// The XDG rules are Linux's; Windows has its own known folders.
#ifndef _WIN32
TEST(FsBaseDirectories, FollowXdg)
{
    TempDir config;
    // Covers a "$HOME"-relative entry, an absolute one and a relative one, which must be ignored.
    write_text(config.path / "user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Tải xuống\"\nXDG_MUSIC_DIR=\"/srv/music\"\nXDG_VIDEOS_DIR=\"relative\"\n");
    // XDG_CACHE_HOME is not absolute, so the cache folder falls back to "$HOME/.cache", as the
    // expectations show.
    std::map<std::string, std::string> const env {
        { "HOME", "/home/player" }, { "XDG_CONFIG_HOME", config.path.string() }, { "XDG_CACHE_HOME", "not/absolute" }, { "TMPDIR", "/var/tmp" },
    };
    shell::AppPaths paths { "/opt/velmora", "/home/player/.local/share/com.kuv.client", "/home/player/.local/share/com.kuv.client/logs" };
    // The lookup returns null for any name not in `env`, which is how an unset variable looks.
    auto dirs = shell::linux_base_directories(paths, "com.kuv.client", [&](char const* name) -> char const* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });

    // "$APPCONFIG" is XDG_CONFIG_HOME plus the identifier, "$APPLOCALDATA" equals "$APPDATA", and
    // "$TEMP" comes from TMPDIR.
    std::map<std::string, fs::path> const expected {
        { "$RESOURCE", "/opt/velmora" },
        { "$APPDATA", "/home/player/.local/share/com.kuv.client" },
        { "$APPLOCALDATA", "/home/player/.local/share/com.kuv.client" },
        { "$APPLOG", "/home/player/.local/share/com.kuv.client/logs" },
        { "$APPCONFIG", config.path / "com.kuv.client" },
        { "$APPCACHE", "/home/player/.cache/com.kuv.client" },
        { "$DATA", "/home/player/.local/share" },
        { "$HOME", "/home/player" },
        { "$TEMP", "/var/tmp" },
        { "$DOWNLOAD", "/home/player/Tải xuống" },
        { "$AUDIO", "/srv/music" },
    };
    for (auto const& [variable, folder] : expected) {
        SCOPED_TRACE(variable);
        ASSERT_TRUE(dirs.contains(variable));
        EXPECT_EQ(dirs.at(variable), folder);
    }
    // No runtime folder in this environment, and a relative user folder is ignored.
    EXPECT_FALSE(dirs.contains("$RUNTIME"));
    EXPECT_FALSE(dirs.contains("$VIDEO"));

    EXPECT_EQ(shell::base_directory_variable(resource_dir), "$RESOURCE");
    EXPECT_EQ(shell::base_directory_variable(app_data_dir), "$APPDATA");
    // Numbers with no base folder, such as 0 and 24, have no variable.
    EXPECT_FALSE(shell::base_directory_variable(0).has_value());
    EXPECT_FALSE(shell::base_directory_variable(24).has_value());
}
#endif

TEST(FsBaseDirectories, KnownFoldersWithTheProgramsOwnBesideThem)
{
    // Paths are built with `fs::path` so the test runs on any host, not only Windows.
    fs::path const roaming = fs::path("C:") / "Users" / "Zoë" / "AppData" / "Roaming";
    fs::path const local = fs::path("C:") / "Users" / "Zoë" / "AppData" / "Local";
    shell::BaseDirectories const known {
        { "$HOME", fs::path("C:") / "Users" / "Zoë" }, { "$CONFIG", roaming }, { "$DATA", roaming }, { "$LOCALDATA", local }, { "$CACHE", local },
        { "$DOCUMENT", fs::path("D:") / "Docs" }, { "$TEMP", local / "Temp" },
    };
    shell::AppPaths paths { fs::path("C:") / "Velmora" / "resources", local / "com.kuv.client", local / "com.kuv.client" / "logs" };
    auto dirs = shell::known_base_directories(paths, "com.kuv.client", known);

    auto expected = known;
    // None of these keys is among the known folders, so `insert` adds all six: "$APPCONFIG" is
    // "$CONFIG" plus the identifier, and "$APPCACHE" is "$CACHE" plus it.
    expected.insert({ { "$APPCONFIG", roaming / "com.kuv.client" }, { "$APPCACHE", local / "com.kuv.client" }, { "$APPDATA", paths.local_data_dir },
        { "$APPLOCALDATA", paths.local_data_dir }, { "$APPLOG", paths.log_dir }, { "$RESOURCE", paths.resource_dir } });
    // Equality with the whole map also checks that no extra variable was added.
    EXPECT_EQ(dirs, expected) << "nothing the system does not name is made up";
}

// Several "**" against a deep path once meant trying every split of the path between them.
TEST_F(FsPluginTest, ManyAnyDepthPartsAgainstADeepPath)
{
    auto fs_plugin = plugin();
    std::string deep;
    // The path is "a/" repeated 120 times, 240 characters deep.
    for (int i = 0; i < 120; ++i)
        deep += "a/";
    struct Case {
        std::string pattern;
        std::string path;
        bool admitted;
    };
    // The first pattern needs a final "b" and the path ends in "c"; the second matches; the third
    // needs only two "a" parts; no part of the path is "x".
    std::vector<Case> const cases {
        { "$RESOURCE/**/a/**/a/**/a/**/a/**/a/**/a/**/b", deep + "c", false },
        { "$RESOURCE/**/a/**/a/**/a/**/a/**/a/**/a/**/b", deep + "b", true },
        { "$RESOURCE/**/a/**/a/**", deep + "c", true },
        { "$RESOURCE/**/x/**", deep + "c", false },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.pattern);
        auto answer = fs_plugin.run("exists", at(entry.path), scopes({ Json { { "path", entry.pattern } } }));
        // `exists` answers false for a missing file without error, so admission is judged by the
        // absence of an error alone.
        EXPECT_EQ(!answer.is_error(), entry.admitted) << (answer.is_error() ? answer.error().message : answer.value().dump());
    }
}
