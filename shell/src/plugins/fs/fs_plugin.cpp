/*
 * Serves filesystem commands for pages, checking each call against the granted path scopes and
 * running it on a blocking worker thread. setup fills a table of named base folders, taken either
 * from the platform's known user folders or from XDG environment variables. That table does two
 * jobs: it resolves a request's numeric baseDir, and it expands "$NAME" prefixes in scope
 * patterns. A requested path is made absolute, resolved through symlinks, split into components
 * and matched against compiled patterns before any file is touched. Reading a file line by line
 * hands out a numeric id for an open file kept in a mutex-guarded map, and each later call by that
 * id reads one line.
 */
#include "plugins/fs/fs_plugin.hpp"

#include "core/grants.hpp"

#include <shell/platform.hpp>
#include <shell/runtime.hpp>
#include <shell/text.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <vector>

namespace shell {

namespace fs = std::filesystem;

namespace {

// Command names this plugin claims; knows looks names up here, and run must have a branch for each
// one.
constexpr std::array<std::string_view, 7> commands {
    "exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
};

// Position matters: a request's numeric baseDir picks entry number minus one, so 1 is "$AUDIO" and
// 23 is "$TEMPLATE".
constexpr std::array<std::string_view, 23> base_directory_variables {
    "$AUDIO", "$CACHE", "$CONFIG", "$DATA", "$LOCALDATA", "$DOCUMENT", "$DOWNLOAD", "$PICTURE",
    "$PUBLIC", "$VIDEO", "$RESOURCE", "$TEMP", "$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE",
    "$APPLOG", "$DESKTOP", "$EXE", "$FONT", "$HOME", "$RUNTIME", "$TEMPLATE",
};

// Yields nothing for an unset, empty or relative value, so callers can fall back to a default.
std::optional<fs::path> absolute_env(EnvironmentLookup const& environment, char const* name)
{
    char const* value = environment(name);
    if (!value || !*value)
        return std::nullopt;
    fs::path path(value);
    // XDG: a relative value is invalid and ignored.
    if (!path.is_absolute())
        return std::nullopt;
    return path;
}

// XDG_xxx_DIR="$HOME/yyy" lines of user-dirs.dirs.
std::map<std::string, fs::path> read_user_dirs(fs::path const& config_home, fs::path const& home)
{
    // A missing or unreadable file leaves the stream failed, so the loop never runs and the map
    // comes back empty.
    std::map<std::string, fs::path> dirs;
    std::ifstream in(config_home / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("XDG_"))
            continue;
        auto equals = line.find('=');
        // Needs at least one character after the opening quote and a line that ends in a quote, so
        // a bare XDG_X= or unquoted values are skipped.
        if (equals == std::string::npos || equals + 2 >= line.size() || line[equals + 1] != '"' || line.back() != '"')
            continue;
        // For XDG_MUSIC_DIR="$HOME/Music" the '=' sits at 13, so the key is "MUSIC_DIR" and the
        // value, read from 15 for 11 characters, is "$HOME/Music", which becomes home/"Music"
        // under key "MUSIC".
        auto key = line.substr(4, equals - 4);
        auto value = line.substr(equals + 2, line.size() - equals - 3);
        fs::path path;
        if (value.starts_with("$HOME/"))
            path = home / value.substr(6);
        else if (value == "$HOME")
            path = home;
        else if (!value.empty() && value.front() == '/')
            path = value;
        else
            continue;
        // Keys without the _DIR suffix are dropped even when their value parsed.
        if (key.ends_with("_DIR"))
            dirs[key.substr(0, key.size() - 4)] = path;
    }
    return dirs;
}

std::string errno_text(int code)
{
    return Error::from_errno(code).message;
}

// Wraps the text in double quotes for error messages, without escaping anything inside.
std::string display(std::string_view text)
{
    return "\"" + std::string(text) + "\"";
}

// One component of a path pattern: literal text from a base folder, or a glob the page's
// scope wrote.
struct PatternPart {
    // Only Literal fills literal and only Glob fills glob; AnyDepth is "**" and carries neither.
    enum class Kind { Literal, Glob, AnyDepth } kind;
    std::string literal;
    std::optional<Glob> glob;
};

using PathPattern = std::vector<PatternPart>;

// Root, "." and the empty element a trailing slash yields are skipped, so "/home/u/" gives just
// "home" and "u".
std::vector<std::string> components(fs::path const& path)
{
    std::vector<std::string> out;
    for (auto const& part : path) {
        auto text = part.string();
        if (text.empty() || text == "/" || text == ".")
            continue;
        out.push_back(text);
    }
    return out;
}

// Base folders are resolved like requested paths, so a symlinked folder still matches itself.
fs::path resolved(fs::path const& path)
{
    std::error_code error;
    // weakly_canonical resolves symlinks in the existing prefix of the path; if that fails, a
    // purely lexical normalization is used instead.
    auto out = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : out;
}

// Accepts a bare string or an object with a string "path"; any other entry, an empty text or an
// embedded NUL compiles to nothing, which never matches.
std::optional<PathPattern> compile_path_pattern(Json const& entry, BaseDirectories const& directories)
{
    std::string text;
    if (entry.is_string())
        text = entry.get<std::string>();
    else if (entry.is_object() && entry.contains("path") && entry["path"].is_string())
        text = entry["path"].get<std::string>();
    else
        return std::nullopt;
    if (text.empty() || text.find('\0') != std::string::npos)
        return std::nullopt;

    PathPattern pattern;
    std::string_view rest = text;
    if (rest.front() == '$') {
        auto end = rest.find('/');
        auto variable = rest.substr(0, end);
        auto folder = directories.find(variable);
        if (folder == directories.end())
            return std::nullopt;
        for (auto& part : components(resolved(folder->second)))
            pattern.push_back({ PatternPart::Kind::Literal, std::move(part), std::nullopt });
        // With no slash, as in "$HOME", rest is empty and the pattern matches only that folder
        // itself.
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end);
    } else if (rest.front() != '/') {
        return std::nullopt;
    }

    std::size_t start = 0;
    while (start <= rest.size()) {
        auto end = rest.find('/', start);
        auto part = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? rest.size() + 1 : end + 1;
        if (part.empty() || part == ".")
            continue;
        // A pattern that climbs is a mistake in the grants; it matches nothing rather than guess.
        if (part == "..")
            return std::nullopt;
        if (part == "**") {
            pattern.push_back({ PatternPart::Kind::AnyDepth, {}, std::nullopt });
            continue;
        }
        auto glob = Glob::compile(part);
        if (glob.is_error())
            return std::nullopt;
        pattern.push_back({ PatternPart::Kind::Glob, {}, glob.release_value() });
    }
    return pattern;
}

// Reads the path once, keeping every pattern position it could have reached, so patterns
// with several "**" never backtrack.
bool pattern_matches(PathPattern const& pattern, std::vector<std::string> const& path)
{
    auto const end = pattern.size();
    // now[k] means pattern position k is reachable after the components read so far; slot end
    // means the whole pattern has matched.
    std::vector<char> now(end + 1, 0);
    std::vector<char> next(end + 1, 0);
    // Lets every "**" match zero components by also marking the position after it; rising k lets
    // consecutive "**" chain in one pass.
    auto close = [&](std::vector<char>& states) {
        for (std::size_t k = 0; k < end; ++k) {
            if (states[k] && pattern[k].kind == PatternPart::Kind::AnyDepth)
                states[k + 1] = 1;
        }
    };
    now[0] = 1;
    close(now);
    for (auto const& component : path) {
        std::fill(next.begin(), next.end(), 0);
        for (std::size_t k = 0; k < end; ++k) {
            if (!now[k])
                continue;
            auto const& part = pattern[k];
            if (part.kind == PatternPart::Kind::AnyDepth)
                next[k] = 1;
            else if (part.kind == PatternPart::Kind::Literal ? part.literal == component : part.glob->matches(component))
                next[k + 1] = 1;
        }
        close(next);
        now.swap(next);
    }
    // The full pattern must be consumed exactly when the path ends, so a pattern for a folder does
    // not match files inside it unless it ends with "**".
    return now[end] != 0;
}

// Returns null when options are absent or not an object, which callers treat as no options at all.
Json const* options_of(Json const& args)
{
    auto it = args.find("options");
    if (it == args.end() || !it->is_object())
        return nullptr;
    return &*it;
}

Result<std::string> read_path_arg(std::string_view command, Json const& args)
{
    auto it = args.find("path");
    if (it == args.end())
        return Error::invalid_args(argument_error_text(command, "path", "missing required key path"));
    if (!it->is_string())
        return Error::invalid_args(argument_error_text(command, "path", "invalid type: " + describe_json_value(*it) + ", expected a string"));
    return it->get<std::string>();
}

Result<std::vector<std::uint8_t>> read_all(fs::path const& path)
{
    // The path was resolved and checked; refusing a symlink here keeps a swapped-in link out.
    auto text = read_file_no_follow(path);
    if (text.is_error())
        return text.release_error();
    auto const& bytes = text.value();
    // Copies the file's bytes into the byte vector the commands return.
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

Result<void> make_directories(fs::path const& path, bool recursive, unsigned mode)
{
    // Non-recursive creation makes only the last folder, so it fails when the parent is missing or
    // the folder exists.
    if (!recursive)
        return create_folder(path, mode);
    fs::path current;
    // Walks the path from the root, building each prefix in turn; for "/a/b" the root "/" is
    // skipped, then "/a" and "/a/b" are created.
    for (auto const& part : path) {
        current /= part;
        if (current == current.root_path())
            continue;
        auto created = create_folder(current, mode);
        if (created.is_error()) {
            std::error_code ignored;
            // A prefix that already exists as a directory counts as done; a failure where no
            // directory exists is returned.
            if (fs::is_directory(current, ignored))
                continue;
            return created;
        }
    }
    return {};
}

}

// Owns one open file for line reading and closes it when the reader is destroyed.
struct FsPlugin::LineReader {
    std::FILE* file { nullptr };
    ~LineReader()
    {
        if (file)
            std::fclose(file);
    }
};

namespace {

// Empty program paths leave their variables unset; both $APPDATA and $APPLOCALDATA point at the
// local data folder.
void add_program_folders(BaseDirectories& dirs, AppPaths const& paths)
{
    if (!paths.local_data_dir.empty()) {
        dirs["$APPDATA"] = paths.local_data_dir;
        dirs["$APPLOCALDATA"] = paths.local_data_dir;
    }
    if (!paths.log_dir.empty())
        dirs["$APPLOG"] = paths.log_dir;
    if (!paths.resource_dir.empty())
        dirs["$RESOURCE"] = paths.resource_dir;
}

}

// Starts from the platform's folder table, adds app-specific cache and config folders named by the
// identifier, then lets the program's own folders override.
BaseDirectories known_base_directories(AppPaths const& paths, std::string_view identifier, BaseDirectories known)
{
    auto dirs = std::move(known);
    std::string const id(identifier);
    if (auto cache = dirs.find("$CACHE"); cache != dirs.end())
        dirs["$APPCACHE"] = cache->second / id;
    if (auto config = dirs.find("$CONFIG"); config != dirs.end())
        dirs["$APPCONFIG"] = config->second / id;
    add_program_folders(dirs, paths);
    return dirs;
}

BaseDirectories linux_base_directories(AppPaths const& paths, std::string_view identifier, EnvironmentLookup const& environment)
{
    BaseDirectories dirs;
    auto home = absolute_env(environment, "HOME");
    // Prefers an absolute XDG variable, otherwise HOME plus the fallback; with HOME=/home/u and
    // XDG_CACHE_HOME unset, cache is /home/u/.cache and $APPCACHE is /home/u/.cache/<identifier>.
    auto under_home = [&](char const* variable, char const* fallback) -> std::optional<fs::path> {
        if (auto path = absolute_env(environment, variable))
            return path;
        if (home)
            return *home / fallback;
        return std::nullopt;
    };
    auto cache = under_home("XDG_CACHE_HOME", ".cache");
    auto config = under_home("XDG_CONFIG_HOME", ".config");
    auto data = under_home("XDG_DATA_HOME", ".local/share");
    auto state = under_home("XDG_STATE_HOME", ".local/state");
    auto bin = under_home("XDG_BIN_HOME", ".local/bin");
    std::string const id(identifier);

    if (home)
        dirs["$HOME"] = *home;
    if (cache) {
        dirs["$CACHE"] = *cache;
        dirs["$APPCACHE"] = *cache / id;
    }
    if (config) {
        dirs["$CONFIG"] = *config;
        dirs["$APPCONFIG"] = *config / id;
    }
    if (data) {
        dirs["$DATA"] = *data;
        dirs["$LOCALDATA"] = *data;
        dirs["$FONT"] = *data / "fonts";
    }
    // The user's own logs belong in the XDG state folder.
    if (state)
        dirs["$LOG"] = *state;
    if (bin)
        dirs["$EXE"] = *bin;
    // Added after the XDG folders so the program's own folders replace any same-named entries.
    add_program_folders(dirs, paths);
    // An unset or relative TMPDIR falls back to /tmp, so $TEMP is always present.
    dirs["$TEMP"] = absolute_env(environment, "TMPDIR").value_or(fs::path("/tmp"));
    if (auto runtime = absolute_env(environment, "XDG_RUNTIME_DIR"))
        dirs["$RUNTIME"] = *runtime;

    // Reads user-dirs.dirs only when both config and home are known; folders it doesn't list stay
    // unset.
    if (config && home) {
        static constexpr std::pair<char const*, char const*> user_dirs[] = {
            { "MUSIC", "$AUDIO" }, { "DESKTOP", "$DESKTOP" }, { "DOCUMENTS", "$DOCUMENT" }, { "DOWNLOAD", "$DOWNLOAD" },
            { "PICTURES", "$PICTURE" }, { "PUBLICSHARE", "$PUBLIC" }, { "TEMPLATES", "$TEMPLATE" }, { "VIDEOS", "$VIDEO" },
        };
        auto found = read_user_dirs(*config, *home);
        for (auto const& [key, variable] : user_dirs) {
            if (auto it = found.find(key); it != found.end())
                dirs[variable] = it->second;
        }
    }
    return dirs;
}

// Numbers outside 1 to 23 give nothing, which the caller reports as an unknown baseDir.
std::optional<std::string_view> base_directory_variable(std::int64_t number)
{
    if (number < 1 || number > static_cast<std::int64_t>(base_directory_variables.size()))
        return std::nullopt;
    return base_directory_variables[static_cast<std::size_t>(number - 1)];
}

FsPlugin::FsPlugin(BaseDirectories directories)
    : m_directories(std::move(directories))
{
}

FsPlugin::FsPlugin() = default;

FsPlugin::~FsPlugin() = default;

Result<void> FsPlugin::setup(App& app)
{
    // A table given to the constructor is kept as it is; only the default-built plugin looks up
    // folders here.
    if (!m_directories.empty())
        return {};
    auto const& identifier = app.context().config.identifier;
    // The platform's known folders win when it reports any; otherwise the table comes from XDG
    // environment variables and the real process environment.
    if (auto known = known_user_folders(); !known.empty())
        m_directories = known_base_directories(app.paths(), identifier, std::move(known));
    else
        m_directories = linux_base_directories(app.paths(), identifier, [](char const* name) { return std::getenv(name); });
    return {};
}

bool FsPlugin::knows(std::string_view command)
{
    return std::find(commands.begin(), commands.end(), command) != commands.end();
}

bool FsPlugin::handle(std::string_view command, CommandCall& call, GrantedScopes const& scopes)
{
    if (!knows(command))
        return false;
    // The work and its reply both run off the caller's thread; args are moved out of the call and
    // scopes are copied, while this is captured, so the plugin must outlive the task.
    Runtime::shared().spawn_blocking<Result<Json>>(
        [this, command = std::string(command), args = std::move(call.args), scopes]() { return run(command, args, scopes); },
        [responder = std::move(call.responder)](Result<Json> outcome) mutable { responder.settle(std::move(outcome)); });
    return true;
}

// Turns the path argument into an absolute, symlink-resolved path and returns it only if the
// scopes accept it; the returned path, not the raw text, is what the commands open.
Result<fs::path> FsPlugin::resolve_in_scope(std::string_view command, Json const& args, GrantedScopes const& scopes) const
{
    auto text = read_path_arg(command, args);
    if (text.is_error())
        return text.release_error();
    auto const& raw = text.value();
    if (raw.empty() || raw.find('\0') != std::string::npos)
        return Error::invalid_args("invalid path " + display(raw));

    fs::path path(raw);
    auto const* options = options_of(args);
    if (options && options->contains("baseDir") && !(*options)["baseDir"].is_null()) {
        auto const& base = (*options)["baseDir"];
        // baseDir must be an integer naming a variable; a string or out-of-range number fails here
        // before any lookup.
        auto variable = base.is_number_integer() ? base_directory_variable(base.get<std::int64_t>()) : std::nullopt;
        if (!variable)
            return Error::invalid_args(argument_error_text(command, "options", "unknown baseDir " + describe_json_value(base)));
        auto folder = m_directories.find(*variable);
        if (folder == m_directories.end())
            return Error::not_found("the base directory " + std::string(*variable) + " is not available");
        // Joining an absolute path would silently drop the base directory.
        if (path.is_absolute())
            return Error::invalid_args("the path " + display(raw) + " must be relative to its base directory");
        path = folder->second / path;
    } else if (!path.is_absolute()) {
        return Error::invalid_args("the path " + display(raw) + " is relative and no base directory is given");
    }

    // Matching is done on the resolved path, so a symlink is judged by where it leads.
    auto real = resolved(path);
    auto parts = components(real);
    // Each scope entry is compiled anew on every call; an entry that fails to compile simply never
    // matches.
    auto matches = [&](Json const& entry) {
        auto pattern = compile_path_pattern(entry, m_directories);
        return pattern && pattern_matches(*pattern, parts);
    };
    // Passes the command's deny and allow lists before the global ones, with the same matcher for
    // both.
    if (!deny_then_allow({ &scopes.command.deny, &scopes.global.deny }, { &scopes.command.allow, &scopes.global.allow }, matches))
        return Error::denied("forbidden path: " + raw);
    return real;
}

Result<Json> FsPlugin::run(std::string_view command, Json const& args, GrantedScopes const& scopes)
{
    if (!args.is_object())
        return Error::invalid_args(argument_error_text(command, "args", "expected a map"));
    // Skips the scope check because the id names a file opened by read_text_file_lines after its
    // path was checked.
    if (command == "read_text_file_lines_next")
        return next_line(command, args);

    auto checked = resolve_in_scope(command, args, scopes);
    if (checked.is_error())
        return checked.release_error();
    auto const& path = checked.value();
    std::error_code error;

    if (command == "exists") {
        bool found = fs::exists(path, error);
        if (error)
            return Error::io(error.message());
        return Json(found);
    }

    if (command == "mkdir") {
        bool recursive = false;
        unsigned mode = 0777;
        if (auto const* options = options_of(args)) {
            if (auto it = options->find("recursive"); it != options->end() && it->is_boolean())
                recursive = it->get<bool>();
            if (auto it = options->find("mode"); it != options->end() && it->is_number_unsigned())
                mode = it->get<std::uint32_t>() & 07777;
        }
        auto made = make_directories(path, recursive, mode);
        // Error messages quote the path as the caller wrote it, not the resolved one.
        if (made.is_error())
            return Error::io("failed to create directory " + display(args["path"].get<std::string>()) + ": " + made.error().message);
        return Json(nullptr);
    }

    if (command == "read_dir") {
        Json entries = Json::array();
        std::vector<std::pair<std::string, Json>> sorted;
        // The loop stops at the first iteration error, which is reported below instead of a
        // partial list.
        for (auto it = fs::directory_iterator(path, error); !error && it != fs::directory_iterator(); it.increment(error)) {
            std::error_code status_error;
            // A failed status check is not reported; it leaves that entry's type flags false and
            // the listing goes on.
            auto link = it->symlink_status(status_error);
            auto target = it->status(status_error);
            auto name = it->path().filename().string();
            sorted.emplace_back(name, Json { { "name", bytes_to_text_lossy(name) }, { "isDirectory", fs::is_directory(target) }, { "isFile", fs::is_regular_file(target) }, { "isSymlink", fs::is_symlink(link) } });
        }
        if (error)
            return Error::io("failed to read directory " + display(args["path"].get<std::string>()) + ": " + error.message());
        // Entries are ordered by raw name bytes before the lossy text conversion.
        std::sort(sorted.begin(), sorted.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
        for (auto& [name, entry] : sorted)
            entries.push_back(std::move(entry));
        return entries;
    }

    if (command == "read_file" || command == "read_text_file") {
        auto bytes = read_all(path);
        if (bytes.is_error())
            return Error::io("failed to open file " + display(args["path"].get<std::string>()) + ": " + bytes.error().message);
        if (command == "read_file")
            return Json(bytes.release_value());
        return Json(bytes_to_text_lossy(std::span<std::uint8_t const>(bytes.value())));
    }

    if (command == "read_text_file_lines") {
        auto opened = open_for_reading_no_follow(path);
        if (opened.is_error())
            return Error::io("failed to open file " + display(args["path"].get<std::string>()) + ": " + opened.error().message);
        auto reader = std::make_unique<LineReader>();
        // The reader takes ownership of the raw FILE pointer, so it closes when the reader is
        // destroyed.
        reader->file = opened.release_value().release();
        std::lock_guard lock(m_readers_mutex);
        // Ids grow by one under the lock, so concurrent opens never share an id.
        auto id = ++m_last_reader;
        m_readers.emplace(id, std::move(reader));
        return Json(id);
    }

    return Error::unsupported("Command plugin:fs|" + std::string(command) + " is not supported by this shell");
}

Result<Json> FsPlugin::next_line(std::string_view command, Json const& args)
{
    auto it = args.find("rid");
    // rid must be a non-negative integer of at most 32 bits; a missing key and a wrong type get
    // different messages.
    if (it == args.end() || !it->is_number_unsigned())
        return Error::invalid_args(argument_error_text(command, "rid", it == args.end() ? "missing required key rid" : "invalid type: " + describe_json_value(*it) + ", expected " + std::string(whole_number_32_text)));
    if (it->get<std::uint64_t>() > 0xffffffffu)
        return Error::invalid_args(argument_error_text(command, "rid", "invalid value: integer `" + std::to_string(it->get<std::uint64_t>()) + "`, expected " + std::string(whole_number_32_text)));
    auto id = it->get<std::uint64_t>();

    std::unique_ptr<LineReader> reader;
    {
        std::lock_guard lock(m_readers_mutex);
        auto found = m_readers.find(id);
        if (found == m_readers.end())
            return Error::not_found("resource id " + std::to_string(id) + " is invalid");
        // Taken out while reading, so a slow read never holds the lock.
        reader = std::move(found->second);
        m_readers.erase(found);
    }

    std::string line;
    bool got_any = false;
    // Reads one byte at a time up to and including '\n'; a last line without a newline is still
    // returned, and the next call reports done.
    for (int c; (c = std::fgetc(reader->file)) != EOF;) {
        got_any = true;
        if (c == '\n')
            break;
        line.push_back(static_cast<char>(c));
    }
    // On a read error the reader is not returned to the map, so its file closes and the id stops
    // working.
    if (std::ferror(reader->file))
        return Error::io("failed to read line: " + errno_text(errno));
    // At end of file the reader is likewise dropped, so after done the id is invalid.
    if (!got_any)
        return Json { { "line", nullptr }, { "done", true } };
    // Strips the '\r' of a CRLF ending, so "a\r\n" yields "a".
    if (!line.empty() && line.back() == '\r')
        line.pop_back();

    std::lock_guard lock(m_readers_mutex);
    // Only a line that was read puts the reader back under the same id for the next call.
    m_readers.emplace(id, std::move(reader));
    return Json { { "line", bytes_to_text_lossy(line) }, { "done", false } };
}

}
