#include "plugins/http/cookie_file.hpp"

#include <shell/platform.hpp>

#include <algorithm>
#include <chrono>

namespace shell {

namespace {

constexpr std::string_view file_header = "# Netscape HTTP Cookie File\n# Written by Velmora Client; edits are lost on the next save.\n";
constexpr std::string_view http_only_mark = "#HttpOnly_";
// A jar this large is not one we wrote.
constexpr std::size_t max_file_bytes = 8 * 1024 * 1024;

Result<std::string> read_whole(std::filesystem::path const& file)
{
    auto text = read_file_no_follow(file, max_file_bytes);
    if (text.is_error() && text.error().message.starts_with("the file is larger than"))
        return Error::io("larger than any cookie jar");
    return text;
}

}

bool is_cookie_line(std::string_view line)
{
    if (line.starts_with(http_only_mark))
        line.remove_prefix(http_only_mark.size());
    else if (line.starts_with('#'))
        return false;
    for (unsigned char c : line) {
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    }
    std::vector<std::string_view> fields;
    while (fields.size() < 7) {
        auto tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos)
            break;
        line.remove_prefix(tab + 1);
    }
    if (fields.size() != 7 || line.find('\t') != std::string_view::npos)
        return false;
    auto is_flag = [](std::string_view field) { return field == "TRUE" || field == "FALSE"; };
    auto const& expires = fields[4];
    // libcurl keeps "." as a cookie for no host and writes it back with an empty domain.
    auto domain = fields[0];
    if (domain.starts_with('.'))
        domain.remove_prefix(1);
    return !domain.empty() && !domain.starts_with('.') && is_flag(fields[1]) && is_flag(fields[3]) && !expires.empty()
        && std::all_of(expires.begin(), expires.end(), [](char c) { return c >= '0' && c <= '9'; });
}

LoadedCookies load_cookie_file(std::filesystem::path const& file)
{
    LoadedCookies loaded;
    std::error_code missing;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, missing)))
        return loaded;
    auto text = read_whole(file);
    if (text.is_error()) {
        loaded.damaged = true;
        loaded.problem = text.error().message;
        return loaded;
    }
    std::string_view rest = text.value();
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty())
            continue;
        if (is_cookie_line(line)) {
            loaded.lines.emplace_back(line);
            continue;
        }
        if (line.starts_with('#') && !line.starts_with(http_only_mark)
            && std::none_of(line.begin(), line.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
            continue;
        ++loaded.dropped;
    }
    return loaded;
}

std::size_t remove_stale_cookie_temporaries(std::filesystem::path const& file)
{
    namespace fs = std::filesystem;
    auto const now = fs::file_time_type::clock::now();
    std::size_t removed = 0;
    std::error_code error;
    fs::directory_iterator it(file.parent_path(), error);
    if (error)
        return 0;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        if (!is_replacement_temporary(file, it->path()))
            continue;
        std::error_code ignored;
        if (!fs::is_regular_file(it->symlink_status(ignored)))
            continue;
        auto changed = fs::last_write_time(it->path(), ignored);
        if (ignored || now - changed < std::chrono::minutes(1))
            continue;
        if (fs::remove(it->path(), ignored))
            ++removed;
    }
    return removed;
}

Result<void> save_cookie_file(std::filesystem::path const& file, std::vector<std::string> const& lines)
{
    if (auto made = create_private_folders(file.parent_path()); made.is_error())
        return made.error();

    std::string text(file_header);
    for (auto const& line : lines)
        text.append(line).append("\n");

    // Owner only: the jar holds the session.
    return replace_file_owner_only(file, text);
}

}
