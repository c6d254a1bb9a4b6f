#pragma once

// File access for the page, confined to the path scopes of each command's grant and the
// plugin's global scope. Commands ("plugin:fs|NAME") and their named arguments:
//
//   exists                     { path, options?: { baseDir? } }                       -> boolean
//   mkdir                      { path, options?: { baseDir?, recursive?, mode? } }    -> null
//   read_dir                   { path, options?: { baseDir? } }
//                                  -> [{ name, isDirectory, isFile, isSymlink }], by name
//   read_file                  { path, options?: { baseDir? } }                       -> [byte, ...]
//   read_text_file             { path, options?: { baseDir? } }                       -> text
//   read_text_file_lines       { path, options?: { baseDir? } }                       -> reader id
//   read_text_file_lines_next  { rid }               -> { line: text, done: false } or
//                                                       { line: null, done: true } (reader closed)
//
// `path` is absolute, or relative to `baseDir` when one is given. `baseDir` numbers a
// base directory: 1 audio, 2 cache, 3 config, 4 data, 5 local data, 6 document, 7 download,
// 8 picture, 9 public, 10 video, 11 resource, 12 temp, 13 app config, 14 app data,
// 15 app local data, 16 app cache, 17 app log, 18 desktop, 19 executables, 20 fonts,
// 21 home, 22 runtime, 23 template. `mode` is the POSIX mode of created folders (default
// 0777, less the umask). Texts are read as UTF-8, ill-formed bytes becoming U+FFFD.
//
// A scope entry is a path pattern, as text or {"path": text}: it may begin with a base
// directory variable ("$RESOURCE", "$APPDATA", ...), then "/"-separated components in which
// "*" and "?" stay within the component and "**" stands for any number of components.
// Requested paths are resolved (symlinks followed, "." and ".." removed) before they are
// matched, and the operation then works on the resolved path. Deny entries win; without a
// matching allow entry the path is refused.

#include <shell/app.hpp>
#include <shell/plugin.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// Folder of each base-directory variable ("$RESOURCE" -> ...); a variable missing here
// is unavailable on this machine, and scope entries naming it match nothing.
using BaseDirectories = std::map<std::string, std::filesystem::path, std::less<>>;

using EnvironmentLookup = std::function<char const*(char const*)>;

// The Linux folders, after XDG, for the program with these paths and identifier.
BaseDirectories linux_base_directories(AppPaths const& paths, std::string_view identifier, EnvironmentLookup const& environment);

// The folders of a system that names them itself (Windows' known folders), with the program's
// own beside them.
BaseDirectories known_base_directories(AppPaths const& paths, std::string_view identifier, BaseDirectories known);

// The variable that a `baseDir` number stands for, or nothing.
std::optional<std::string_view> base_directory_variable(std::int64_t number);

class FsPlugin final : public Plugin {
public:
    FsPlugin();
    explicit FsPlugin(BaseDirectories directories);
    ~FsPlugin() override;

    std::string_view name() const override { return "fs"; }
    Result<void> setup(App& app) override;
    bool handle(std::string_view command, CommandCall& call, GrantedScopes const& scopes) override;

    // The body of a command, run on the calling thread; `handle` runs it on the blocking pool.
    Result<Json> run(std::string_view command, Json const& args, GrantedScopes const& scopes);

    static bool knows(std::string_view command);

private:
    struct LineReader;

    Result<std::filesystem::path> resolve_in_scope(std::string_view command, Json const& args, GrantedScopes const& scopes) const;
    Result<Json> next_line(std::string_view command, Json const& args);

    BaseDirectories m_directories;
    std::mutex m_readers_mutex;
    std::map<std::uint64_t, std::unique_ptr<LineReader>> m_readers;
    std::uint64_t m_last_reader { 0 };
};

}
