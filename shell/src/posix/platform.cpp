#include <shell/platform.hpp>
#include <shell/text.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <gio/gio.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace shell {

namespace {

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using OwnedGError = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(char* text) const { g_free(text); }
};
using OwnedGString = std::unique_ptr<char, GFree>;

struct GObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};

class Descriptor {
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    {
    }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = other.release();
        }
        return *this;
    }
    int get() const { return m_fd; }
    // Hands the descriptor over so its close can be checked.
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

Error from_gerror(GError* raw, char const* fallback)
{
    OwnedGError error(raw);
    return Error::io(error ? error->message : fallback);
}

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

Result<void> show_items_over_dbus(char const* uri)
{
    GError* raw_error = nullptr;
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    if (!bus)
        return from_gerror(raw_error, "no session bus");
    char const* uris[] = { uri, nullptr };
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.FileManager1",
        "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
        g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw_error);
    if (!reply)
        return from_gerror(raw_error, "the file manager did not answer");
    g_variant_unref(reply);
    return {};
}

}

bool standard_stream_usable(StandardStream stream)
{
    int const fd = stream == StandardStream::Input ? STDIN_FILENO : stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
    return ::fcntl(fd, F_GETFD) != -1;
}

void open_missing_standard_streams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor is this one: those below it are open by now.
        int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

void ignore_broken_pipe_signal()
{
    std::signal(SIGPIPE, SIG_IGN);
}

namespace {

constexpr int termination_signals[] = { SIGTERM, SIGINT, SIGHUP };

// Written by the handler: lock-free, hence safe in a signal handler.
std::atomic<bool> termination_was_requested { false };
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void note_termination_request(int)
{
    termination_was_requested.store(true, std::memory_order_relaxed);
}

}

void catch_termination_requests()
{
    struct sigaction action {};
    action.sa_handler = note_termination_request;
    sigemptyset(&action.sa_mask);
    // A system call the signal interrupts goes on as if nothing came: the libraries that
    // start up meanwhile (the display connection among them) are not ready for EINTR.
    action.sa_flags = SA_RESTART;
    sigset_t caught;
    sigemptyset(&caught);
    for (int signal : termination_signals) {
        ::sigaction(signal, &action, nullptr);
        sigaddset(&caught, signal);
    }
    ::pthread_sigmask(SIG_UNBLOCK, &caught, nullptr);
}

bool termination_requested()
{
    return termination_was_requested.load(std::memory_order_relaxed);
}

void print_error_line(std::string_view line)
{
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line).push_back('\n');
    // Standard error is never a pipe we depend on; a failed write is dropped.
    write_all(STDERR_FILENO, text);
}

Result<void> open_address_with_default_handler(std::string const& address)
{
    GError* raw_error = nullptr;
    if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &raw_error))
        return {};
    return from_gerror(raw_error, "the system could not open the link");
}

Result<void> show_in_file_manager(std::filesystem::path const& item)
{
    if (!item.is_absolute())
        return Error::invalid_args("the path to show must be absolute");
    struct stat metadata;
    if (::stat(item.c_str(), &metadata) != 0)
        return Error::from_errno(errno);

    GError* raw_error = nullptr;
    OwnedGString uri(g_filename_to_uri(item.c_str(), nullptr, &raw_error));
    if (!uri)
        return Error::invalid_args(OwnedGError(raw_error)->message);
    if (!show_items_over_dbus(uri.get()).is_error())
        return {};

    // Without a file manager on the bus, the folder that holds the item is opened instead.
    OwnedGString folder_uri(g_filename_to_uri(item.parent_path().c_str(), nullptr, &raw_error));
    if (!folder_uri)
        return Error::invalid_args(OwnedGError(raw_error)->message);
    return open_address_with_default_handler(folder_uri.get());
}

Result<std::filesystem::path> program_folder()
{
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || exe.empty() || !exe.has_parent_path())
        return Error::not_found("unknown path");
    return exe.parent_path();
}

std::filesystem::path local_data_folder(std::string_view identifier)
{
    std::filesystem::path data_home;
    if (char const* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute())
        data_home = xdg;
    else if (char const* home = std::getenv("HOME"); home && *home)
        data_home = std::filesystem::path(home) / ".local" / "share";
    else
        data_home = std::filesystem::temp_directory_path();
    return data_home / std::string(identifier);
}

std::filesystem::path log_folder(std::string_view identifier)
{
    return local_data_folder(identifier) / "logs";
}

std::map<std::string, std::filesystem::path, std::less<>> known_user_folders()
{
    return {};
}

std::string path_to_text_lossy(std::filesystem::path const& path)
{
    return bytes_to_text_lossy(std::string_view(path.native()));
}

std::filesystem::path path_from_text(std::string_view text)
{
    return std::filesystem::path(std::string(text));
}

Result<void> replace_file_owner_only(std::filesystem::path const& file, std::string_view bytes)
{
    std::string temporary = file.string() + ".XXXXXX";
    // mkostemp creates the file with mode 0600, before any byte is in it.
    Descriptor handle(::mkostemp(temporary.data(), O_CLOEXEC));
    if (handle.get() < 0)
        return Error::from_errno(errno);
    bool written = ::fchmod(handle.get(), S_IRUSR | S_IWUSR) == 0 && write_all(handle.get(), bytes) && ::fsync(handle.get()) == 0;
    int saved_errno = errno;
    if (::close(handle.release()) != 0 && written) {
        written = false;
        saved_errno = errno;
    }
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
        if (written)
            saved_errno = errno;
        ::unlink(temporary.c_str());
        return Error::from_errno(saved_errno);
    }
    // The rename is durable only once the folder's entry is on disk.
    Descriptor folder(::open(file.parent_path().empty() ? "." : file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0)
        ::fsync(folder.get());
    return {};
}

bool is_replacement_temporary(std::filesystem::path const& file, std::filesystem::path const& candidate)
{
    // The name mkostemp makes from "<file>.XXXXXX".
    auto const prefix = file.filename().native() + ".";
    auto const name = candidate.filename().native();
    if (candidate.parent_path() != file.parent_path() || name.size() != prefix.size() + 6 || !name.starts_with(prefix))
        return false;
    for (std::size_t index = prefix.size(); index < name.size(); ++index) {
        char const c = name[index];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    }
    return true;
}

namespace {

// Opens `file` for reading unless it is a link, a folder or anything but a regular file; the
// size is the one the file had when it was opened. O_NONBLOCK keeps a FIFO put in the file's
// place from stalling the open.
Result<std::uintmax_t> open_regular_no_follow(std::filesystem::path const& file, Descriptor& handle)
{
    handle = Descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (handle.get() < 0)
        return Error::from_errno(errno);
    struct stat info {};
    if (::fstat(handle.get(), &info) != 0)
        return Error::from_errno(errno);
    if (S_ISDIR(info.st_mode))
        return Error::from_errno(EISDIR);
    if (!S_ISREG(info.st_mode))
        return Error::io("not a regular file");
    return static_cast<std::uintmax_t>(info.st_size);
}

}

Result<std::string> read_file_no_follow(std::filesystem::path const& file, std::size_t limit)
{
    Descriptor handle(-1);
    auto size = open_regular_no_follow(file, handle);
    if (size.is_error())
        return size.release_error();
    if (size.value() > limit)
        return Error::io("the file is larger than " + std::to_string(limit) + " bytes");
    std::string text;
    text.reserve(static_cast<std::size_t>(size.value()));
    char buffer[64 * 1024];
    for (;;) {
        auto got = ::read(handle.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return Error::from_errno(errno);
        }
        if (got == 0)
            break;
        // The file may grow between fstat and the end of the reading.
        if (static_cast<std::size_t>(got) > limit - text.size())
            return Error::io("the file is larger than " + std::to_string(limit) + " bytes");
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

Result<FileStream> open_for_reading_no_follow(std::filesystem::path const& file)
{
    Descriptor handle(-1);
    if (auto opened = open_regular_no_follow(file, handle); opened.is_error())
        return opened.release_error();
    std::FILE* stream = ::fdopen(handle.get(), "rb");
    if (!stream)
        return Error::from_errno(errno);
    handle.release();
    return FileStream(stream);
}

namespace {

// The descriptor is the caller's to close.
Result<int> open_append_descriptor(std::filesystem::path const& file)
{
    // O_NONBLOCK: a FIFO in the file's place would hold the open until a reader came (one
    // without a reader fails with ENXIO, as a socket does). O_NOCTTY: a terminal there must not
    // become the program's. The type is checked on what was opened, so nothing can be swapped in.
    Descriptor handle(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, S_IRUSR | S_IWUSR));
    if (handle.get() < 0)
        return errno == ENXIO ? Error::io("not a regular file") : Error::from_errno(errno);
    struct stat info {};
    if (::fstat(handle.get(), &info) != 0)
        return Error::from_errno(errno);
    if (!S_ISREG(info.st_mode))
        return Error::io("not a regular file");
    int const flags = ::fcntl(handle.get(), F_GETFL);
    if (flags == -1 || ::fcntl(handle.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return Error::from_errno(errno);
    // A file left by an older version may be readable by others.
    if ((info.st_mode & 0777) != (S_IRUSR | S_IWUSR) && ::fchmod(handle.get(), S_IRUSR | S_IWUSR) != 0)
        return Error::from_errno(errno);
    return handle.release();
}

constexpr std::size_t append_chunk = 64 * 1024;

// What the helper says after each piece it read: how many bytes it took, and the error of
// their write, 0 when they were written.
struct AppendAnswer {
    std::int64_t taken;
    std::int64_t error;
};

bool send_all(int channel, void const* data, std::size_t size)
{
    auto const* bytes = static_cast<char const*>(data);
    while (size > 0) {
        auto sent = ::send(channel, bytes, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool receive_all(int channel, void* data, std::size_t size)
{
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        auto got = ::recv(channel, bytes, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

void close_all_but(int first, int second)
{
    int const low = std::min(first, second);
    int const high = std::max(first, second);
    if (low > 0)
        ::close_range(0, static_cast<unsigned>(low - 1), 0);
    if (high > low + 1)
        ::close_range(static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0);
    ::close_range(static_cast<unsigned>(high + 1), ~0u, 0);
}

// The helper's whole life. It was forked from a process with threads, so it makes system calls
// only: no allocation, no lock, no stream.
[[noreturn]] void serve_appends(int channel, int file)
{
    // Only these two stay open: the program's window connection, its sockets and its pipes
    // must close when it ends, however long this process waits for the disk.
    close_all_but(channel, file);
    // Out of the program's process group, which its launcher watches and signals: the helper ends
    // with its channel, and one caught by a frozen disk must not keep that group alive.
    ::setsid();
    static char buffer[append_chunk];
    for (;;) {
        auto got = ::read(channel, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            ::_exit(0);
        AppendAnswer answer { got, 0 };
        for (ssize_t done = 0; done < got;) {
            auto written = ::write(file, buffer + done, static_cast<std::size_t>(got - done));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                answer.error = written < 0 ? errno : EIO;
                break;
            }
            done += written;
        }
        if (!send_all(channel, &answer, sizeof answer))
            ::_exit(0);
    }
}

class HelperAppendingFile final : public AppendingFile {
public:
    HelperAppendingFile(int channel, pid_t helper)
        : m_channel(channel)
        , m_helper(helper)
    {
    }

    ~HelperAppendingFile() override
    {
        // The end of the channel ends the helper once it has written what it read.
        ::close(m_channel.release());
        if (!m_abandoned.load())
            ::waitpid(m_helper, nullptr, 0);
        else
            ::waitpid(m_helper, nullptr, WNOHANG);
    }

    Result<void> append(std::string_view bytes) override
    {
        int first_error = 0;
        // One piece at a time, each answered before the next: neither side waits on a full buffer.
        while (!bytes.empty()) {
            auto piece = bytes.substr(0, append_chunk);
            if (!send_all(m_channel.get(), piece.data(), piece.size()))
                return Error::io("the log's writer has ended");
            for (std::size_t taken = 0; taken < piece.size();) {
                AppendAnswer answer {};
                if (!receive_all(m_channel.get(), &answer, sizeof answer) || answer.taken <= 0)
                    return Error::io("the log's writer has ended");
                taken += static_cast<std::size_t>(answer.taken);
                if (answer.error != 0 && first_error == 0)
                    first_error = static_cast<int>(answer.error);
            }
            bytes.remove_prefix(piece.size());
        }
        if (first_error != 0)
            return Error::from_errno(first_error);
        return {};
    }

    void abandon() override
    {
        // A helper caught in a write dies as soon as the write returns; what it still holds
        // would otherwise land after this program's end, among the lines of its next run.
        m_abandoned.store(true);
        ::kill(m_helper, SIGKILL);
    }

private:
    Descriptor m_channel;
    pid_t m_helper;
    std::atomic<bool> m_abandoned { false };
};

}

Result<FileStream> open_for_append_owner_only(std::filesystem::path const& file)
{
    auto opened = open_append_descriptor(file);
    if (opened.is_error())
        return opened.release_error();
    Descriptor handle(opened.value());
    std::FILE* stream = ::fdopen(handle.get(), "ab");
    if (!stream)
        return Error::from_errno(errno);
    handle.release();
    return FileStream(stream);
}

Result<std::unique_ptr<AppendingFile>> open_appending_file_owner_only(std::filesystem::path const& file)
{
    auto opened = open_append_descriptor(file);
    if (opened.is_error())
        return opened.release_error();
    Descriptor handle(opened.value());
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return Error::from_errno(errno);
    Descriptor ours(ends[0]);
    Descriptor theirs(ends[1]);
    // _Fork runs no fork handlers: the child only makes system calls.
    pid_t const helper = ::_Fork();
    if (helper < 0)
        return Error::from_errno(errno);
    if (helper == 0)
        serve_appends(theirs.get(), handle.get());
    return std::unique_ptr<AppendingFile>(std::make_unique<HelperAppendingFile>(ours.release(), helper));
}

Result<void> create_folder(std::filesystem::path const& folder, unsigned mode)
{
    if (::mkdir(folder.c_str(), static_cast<mode_t>(mode)) != 0)
        return Error::from_errno(errno);
    return {};
}

Result<void> create_private_folders(std::filesystem::path const& folder)
{
    std::filesystem::path built;
    for (auto const& part : folder.lexically_normal()) {
        built /= part;
        if (part.empty() || part == built.root_path())
            continue;
        if (::mkdir(built.c_str(), 0700) == 0)
            continue;
        int const failure = errno;
        struct stat info {};
        if (failure == EEXIST && ::stat(built.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            continue;
        return Error::from_errno(failure == EEXIST ? ENOTDIR : failure);
    }
    return {};
}

Result<void> fill_with_system_random(std::span<std::uint8_t> buffer)
{
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto got = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
        if (got > 0)
            filled += static_cast<std::size_t>(got);
        else if (errno != EINTR)
            return Error::from_errno(errno);
    }
    return {};
}

}
