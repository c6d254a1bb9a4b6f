#include "run.hpp"

#include <shell/platform.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// What a child that starts with `closed` shut reports, one bit per failed check.
int run_child(std::vector<int> const& closed, void (*open_missing)())
{
    pid_t child = ::fork();
    if (child == 0) {
        for (int fd : closed)
            ::close(fd);
        open_missing();
        int status = 0;
        struct stat null_device {};
        ::stat("/dev/null", &null_device);
        for (int fd : closed) {
            struct stat info {};
            if (::fstat(fd, &info) != 0 || info.st_rdev != null_device.st_rdev || !S_ISCHR(info.st_mode))
                status |= 1 << fd;
        }
        // The first file opened after start, as the log file is, must not take 0 to 2.
        int file = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        if (file <= 2)
            status |= 8;
        ::_exit(status);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

}

TEST(StartUp, ClosedStandardStreamsAreOpenedOnTheNullDevice)
{
    std::vector<std::vector<int>> const cases { { 0 }, { 1 }, { 2 }, { 0, 1, 2 }, { 1, 2 }, { 0, 2 }, {} };
    for (auto const& closed : cases) {
        std::string name;
        for (int fd : closed)
            name += std::to_string(fd) + " ";
        SCOPED_TRACE("closed: " + name);
        EXPECT_EQ(run_child(closed, velmora::open_missing_standard_streams), 0);
        // The platform's, which main calls first.
        EXPECT_EQ(run_child(closed, shell::open_missing_standard_streams), 0);
    }
}

// Standard output may be a pipe whose reader is gone; the log still writes to it.
TEST(StartUp, AWriteToAClosedPipeFailsWithoutEndingTheProcess)
{
    pid_t child = ::fork();
    if (child == 0) {
        int ends[2];
        if (::pipe(ends) != 0)
            ::_exit(2);
        ::close(ends[0]);
        velmora::open_missing_standard_streams();
        bool const refused = ::write(ends[1], "x", 1) == -1 && errno == EPIPE;
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {

struct ChildEnd {
    bool exited;
    int code; // the exit code, or the signal that ended the child
};

template<typename Body>
ChildEnd in_child(Body body)
{
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    return { WIFEXITED(status) != 0, WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status) };
}

constexpr int termination_signals[] = { SIGTERM, SIGINT, SIGHUP };

}

// A request to end is noted, not obeyed on the spot, whether it comes after handling is in place
// or came, blocked by the parent, before; the block is not left for the program's children.
TEST(StartUp, TerminationRequestsAreNotedWhenEverTheyCame)
{
    for (int signal : termination_signals) {
        for (bool blocked_by_parent : { false, true }) {
            SCOPED_TRACE(std::string(strsignal(signal)) + (blocked_by_parent ? ", pending at start" : ""));
            auto end = in_child([signal, blocked_by_parent] {
                sigset_t one;
                sigemptyset(&one);
                sigaddset(&one, signal);
                if (blocked_by_parent) {
                    ::sigprocmask(SIG_BLOCK, &one, nullptr);
                    ::kill(::getpid(), signal);
                }
                shell::catch_termination_requests();
                if (!blocked_by_parent) {
                    if (shell::termination_requested())
                        return 3;
                    ::kill(::getpid(), signal);
                }
                sigset_t now;
                ::sigprocmask(SIG_BLOCK, nullptr, &now);
                return !shell::termination_requested() ? 1 : sigismember(&now, signal) ? 2 : 0;
            });
            EXPECT_TRUE(end.exited) << "ended by signal " << end.code;
            EXPECT_EQ(end.code, 0) << "1: not noted, 2: still blocked, 3: noted before it came";
        }
    }
}

// A request during start-up ends the program with exit code 0 at the next step, before any window:
// without a display, a start-up that went on would fail at the window with 101.
TEST(StartUp, ARequestBeforeTheApplicationExistsEndsTheProgramWithZero)
{
    for (int signal : termination_signals) {
        SCOPED_TRACE(strsignal(signal));
        auto end = in_child([signal]() -> int {
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            shell::catch_termination_requests();
            ::kill(::getpid(), signal);
            velmora::run();
        });
        EXPECT_TRUE(end.exited) << "ended by signal " << end.code;
        EXPECT_EQ(end.code, 0);
    }
}
