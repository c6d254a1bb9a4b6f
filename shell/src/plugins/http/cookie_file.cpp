#include "plugins/http/cookie_file.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {

namespace {

constexpr std::string_view file_header = "# Netscape HTTP Cookie File\n# Written by Velmora Client; edits are lost on the next save.\n";
constexpr std::string_view http_only_mark = "#HttpOnly_";
// A jar this large is not one we wrote.
constexpr std::size_t max_file_bytes = 8 * 1024 * 1024;

struct FileDescriptor {
    int fd { -1 };
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

Result<std::string> read_whole(std::filesystem::path const& file)
{
    FileDescriptor handle { ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) };
    if (handle.fd < 0)
        return Error::from_errno(errno);
    struct stat info {};
    if (::fstat(handle.fd, &info) != 0)
        return Error::from_errno(errno);
    if (!S_ISREG(info.st_mode))
        return Error::io("not a regular file");
    if (static_cast<std::size_t>(info.st_size) > max_file_bytes)
        return Error::io("larger than any cookie jar");
    std::string text;
    char buffer[16384];
    for (;;) {
        auto got = ::read(handle.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return Error::from_errno(errno);
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > max_file_bytes)
            return Error::io("larger than any cookie jar");
    }
    return text;
}

bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        auto written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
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
    auto const prefix = file.filename().string() + ".";
    auto const now = fs::file_time_type::clock::now();
    std::size_t removed = 0;
    std::error_code error;
    fs::directory_iterator it(file.parent_path(), error);
    if (error)
        return 0;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        auto name = it->path().filename().string();
        // The name mkostemp makes from "<jar>.XXXXXX".
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)
            || !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](unsigned char c) { return std::isalnum(c) != 0; }))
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
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error)
        return Error::io(error.message());

    std::string text(file_header);
    for (auto const& line : lines)
        text.append(line).append("\n");

    std::string temporary = file.string() + ".XXXXXX";
    // mkstemp creates the file with mode 0600: the jar holds the session.
    FileDescriptor handle { ::mkostemp(temporary.data(), O_CLOEXEC) };
    if (handle.fd < 0)
        return Error::from_errno(errno);
    bool written = ::fchmod(handle.fd, S_IRUSR | S_IWUSR) == 0 && write_all(handle.fd, text) && ::fsync(handle.fd) == 0;
    int saved_errno = errno;
    if (::close(handle.fd) != 0 && written) {
        written = false;
        saved_errno = errno;
    }
    handle.fd = -1;
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
        if (written)
            saved_errno = errno;
        ::unlink(temporary.c_str());
        return Error::from_errno(saved_errno);
    }
    return {};
}

}
