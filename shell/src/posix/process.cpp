#include <shell/process.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace shell {

namespace {

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    FileDescriptor(FileDescriptor&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }

    int get() const { return m_fd; }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd { -1 };
};

struct Pipe {
    FileDescriptor read_end;
    FileDescriptor write_end;
};

// When this process runs without standard streams, pipe2 may hand out 0, 1 or 2; the child's
// dup2 onto the same number would then keep close-on-exec set and lose the stream.
Result<FileDescriptor> above_standard_streams(FileDescriptor fd)
{
    if (fd.get() > STDERR_FILENO)
        return fd;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0)
        return Error::from_errno(errno);
    return FileDescriptor(moved);
}

// Close-on-exec from the start, so a child started at the same time by another thread never
// inherits our ends and keeps them open past our child's exit.
Result<Pipe> make_pipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return Error::from_errno(errno);
    FileDescriptor read_end(ends[0]);
    FileDescriptor write_end(ends[1]);
    auto read_moved = above_standard_streams(std::move(read_end));
    if (read_moved.is_error())
        return read_moved.release_error();
    auto write_moved = above_standard_streams(std::move(write_end));
    if (write_moved.is_error())
        return write_moved.release_error();
    return Pipe { read_moved.release_value(), write_moved.release_value() };
}

class SpawnSetup {
public:
    SpawnSetup()
    {
        m_actions_error = ::posix_spawn_file_actions_init(&m_actions);
        m_attributes_error = ::posix_spawnattr_init(&m_attributes);
    }
    ~SpawnSetup()
    {
        if (m_actions_error == 0)
            ::posix_spawn_file_actions_destroy(&m_actions);
        if (m_attributes_error == 0)
            ::posix_spawnattr_destroy(&m_attributes);
    }
    SpawnSetup(SpawnSetup const&) = delete;
    SpawnSetup& operator=(SpawnSetup const&) = delete;

    int prepare(int stdout_fd, int stderr_fd)
    {
        if (m_actions_error != 0)
            return m_actions_error;
        if (m_attributes_error != 0)
            return m_attributes_error;
        if (int error = ::posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0))
            return error;
        if (int error = ::posix_spawn_file_actions_adddup2(&m_actions, stdout_fd, STDOUT_FILENO))
            return error;
        if (int error = ::posix_spawn_file_actions_adddup2(&m_actions, stderr_fd, STDERR_FILENO))
            return error;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Descriptors opened elsewhere in the program without close-on-exec stay ours.
        if (int error = ::posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1))
            return error;
#endif
        // This process may ignore SIGPIPE and its threads may block signals; the child
        // starts with the defaults a program expects.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigset_t empty;
        sigemptyset(&empty);
        if (int error = ::posix_spawnattr_setsigdefault(&m_attributes, &defaults))
            return error;
        if (int error = ::posix_spawnattr_setsigmask(&m_attributes, &empty))
            return error;
        return ::posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }

    posix_spawn_file_actions_t const* actions() const { return &m_actions; }
    posix_spawnattr_t const* attributes() const { return &m_attributes; }

private:
    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attributes;
    int m_actions_error { 0 };
    int m_attributes_error { 0 };
};

bool holds_nul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

// What one pipe's reading keeps and drops.
struct StreamSink {
    std::string& kept;
    std::uint64_t& dropped;
    std::size_t limit;

    void take(char const* bytes, std::size_t count)
    {
        std::size_t const room = limit - std::min(limit, kept.size());
        std::size_t const taken = std::min(room, count);
        kept.append(bytes, taken);
        dropped += count - taken;
    }
};

// Reads both pipes as data arrives, so a child that fills one while we wait on the other
// never blocks. Returns 0 or the errno that stopped the reading.
int drain(FileDescriptor& out, FileDescriptor& err, ProcessOutput& output, std::size_t kept_per_stream)
{
    constexpr std::size_t chunk = 64 * 1024;
    auto buffer = std::make_unique<char[]>(chunk);
    pollfd watched[2] = { { out.get(), POLLIN, 0 }, { err.get(), POLLIN, 0 } };
    FileDescriptor* owners[2] = { &out, &err };
    StreamSink sinks[2] = { { output.standard_output, output.standard_output_dropped, kept_per_stream },
        { output.standard_error, output.standard_error_dropped, kept_per_stream } };
    int open_pipes = 2;
    while (open_pipes > 0) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        for (int index = 0; index < 2; ++index) {
            if (watched[index].fd < 0 || watched[index].revents == 0)
                continue;
            ssize_t count = ::read(watched[index].fd, buffer.get(), chunk);
            if (count > 0) {
                sinks[index].take(buffer.get(), static_cast<std::size_t>(count));
                continue;
            }
            if (count < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            owners[index]->reset();
            watched[index].fd = -1;
            --open_pipes;
        }
    }
    return 0;
}

Result<int> wait_for_exit(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return Error::from_errno(errno);
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

}

Result<ProcessOutput> run_to_completion(std::filesystem::path const& program, std::vector<std::string> const& arguments,
    std::size_t kept_per_stream)
{
    std::string const program_text = program.native();
    // A C argument vector ends each element at its first NUL; passing the rest silently cut
    // off would hand the child something other than what was asked.
    if (holds_nul(program_text))
        return Error::invalid_args("the program path holds a NUL character, which a command line cannot carry");
    for (auto const& argument : arguments) {
        if (holds_nul(argument))
            return Error::invalid_args("an argument holds a NUL character, which a command line cannot carry");
    }

    auto out_pipe = make_pipe();
    if (out_pipe.is_error())
        return out_pipe.release_error();
    auto err_pipe = make_pipe();
    if (err_pipe.is_error())
        return err_pipe.release_error();

    SpawnSetup setup;
    if (int error = setup.prepare(out_pipe.value().write_end.get(), err_pipe.value().write_end.get()))
        return Error::from_errno(error);

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program_text.c_str()));
    for (auto const& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // glibc reports a failed exec here, from the child, rather than as exit code 127.
    pid_t child = 0;
    if (int error = ::posix_spawn(&child, program_text.c_str(), setup.actions(), setup.attributes(), argv.data(), environ))
        return Error::from_errno(error);

    out_pipe.value().write_end.reset();
    err_pipe.value().write_end.reset();

    ProcessOutput output;
    int drain_error = drain(out_pipe.value().read_end, err_pipe.value().read_end, output, kept_per_stream);
    // Closing our ends lets a child stuck on a full pipe end with EPIPE instead of hanging the wait.
    out_pipe.value().read_end.reset();
    err_pipe.value().read_end.reset();
    auto exit_code = wait_for_exit(child);
    if (exit_code.is_error())
        return exit_code.release_error();
    if (drain_error != 0)
        return Error::from_errno(drain_error);
    output.exit_code = exit_code.value();
    return output;
}

void print_line(std::string_view line)
{
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');

    // SIGPIPE from write() goes to the writing thread: block it here, and take a pending one
    // off the queue before unblocking, so a closed pipe costs nothing but the line.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    bool const already_pending = sigismember(&pending, SIGPIPE) == 1;

    bool broken_pipe = false;
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t count = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (count > 0) {
            written += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        broken_pipe = count < 0 && errno == EPIPE;
        break;
    }

    if (broken_pipe && !already_pending) {
        timespec const no_wait {};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) { }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}
