#include "run.hpp"

#include "context/create_app_context.hpp"
#include "dispatcher.hpp"
#include "plugins/fs/fs_plugin.hpp"
#include "plugins/http/http_plugin.hpp"
#include "plugins/log/log_plugin.hpp"
#include "plugins/opener/opener_plugin.hpp"

#include <shell/fatal.hpp>
#include <shell/thread.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <cerrno>
#if !defined(_WIN32)
#    include <fcntl.h>
#    include <unistd.h>
#endif

namespace velmora {

namespace {

constexpr std::size_t context_stack_reservation = 8 * 1024 * 1024;
constexpr char const* context_thread_name = "app-ctx-builder";

}

void open_missing_standard_streams()
{
#if !defined(_WIN32)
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
#endif
}

shell::Builder configure_builder()
{
    shell::Builder builder;
    builder.add_plugin(std::make_unique<shell::FsPlugin>());
    auto log = std::make_unique<shell::LogPlugin>();
    log->set_level(shell::LogLevel::Info);
    builder.add_plugin(std::move(log));
    builder.add_plugin(std::make_unique<shell::HttpPlugin>());
    builder.add_plugin(std::make_unique<shell::OpenerPlugin>());
    builder.set_setup_hook([](shell::App&) -> shell::Result<void> { return {}; });
    builder.set_invoke_handler([](shell::CommandCall& call) { return handle_invoke(call); });
    return builder;
}

void run()
{
    // Before anything opens a file: a log file on descriptor 1 would receive standard output.
    open_missing_standard_streams();
    // A windowed program's standard output may be a closed pipe; writing to it must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    auto builder = configure_builder();

    std::optional<shell::ApplicationContext> context;
    auto end = shell::run_on_thread_and_join(context_thread_name, context_stack_reservation,
        [&context] { context.emplace(create_app_context()); });
    if (end.is_error())
        shell::exit_fatal("unable to create thread with 8MiB stack: " + end.error().message);
    if (end.value() == shell::ThreadEnd::Failed || !context) {
        std::fprintf(stderr, "the generated application context failed during its creation\n");
        std::fflush(nullptr);
        std::_Exit(101);
    }

    auto error = shell::run_app(std::move(builder), std::move(*context));
    shell::exit_fatal("error while running the application: " + error.message);
}

}
