#include "run.hpp"

#include "context/create_app_context.hpp"
#include "dispatcher.hpp"
#include "test_hooks.hpp"

#include <shell/fatal.hpp>
#include <shell/plugins/fs.hpp>
#include <shell/plugins/http.hpp>
#include <shell/plugins/log.hpp>
#include <shell/plugins/opener.hpp>
#include <shell/thread.hpp>

#include <shell/platform.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace velmora {

namespace {

constexpr std::size_t context_stack_reservation = 8 * 1024 * 1024;
constexpr char const* context_thread_name = "app-ctx-builder";

// A request to end that came while the application did not exist yet: nothing has started
// that needs stopping (the plugins have not been set up), so the process simply ends.
void end_if_termination_requested()
{
    if (!shell::termination_requested())
        return;
    std::fflush(nullptr);
    std::_Exit(0);
}

}

void open_missing_standard_streams()
{
    shell::open_missing_standard_streams();
    shell::ignore_broken_pipe_signal();
}

shell::Builder configure_builder()
{
    shell::Builder builder;
    builder.add_plugin(shell::make_fs_plugin());
    builder.add_plugin(shell::make_log_plugin(shell::LogLevel::Info));
    builder.add_plugin(shell::make_http_plugin());
    builder.add_plugin(shell::make_opener_plugin());
    builder.set_setup_hook([](shell::App&) -> shell::Result<void> {
        test_hooks::while_setting_up();
        return {};
    });
    builder.set_invoke_handler([](shell::CommandCall& call) { return handle_invoke(call); });
    return builder;
}

void run()
{
    // First of all, so that no moment of the start-up is left to the signals' default action,
    // which would end the process with no exit code of its own and nothing saved.
    shell::catch_termination_requests();
    // Before anything opens a file: a log file on descriptor 1 would receive standard output.
    open_missing_standard_streams();
    auto builder = configure_builder();
    end_if_termination_requested();

    std::optional<shell::ApplicationContext> context;
    auto end = shell::run_on_thread_and_join(context_thread_name, context_stack_reservation,
        [&context] { context.emplace(create_app_context()); });
    if (end.is_error())
        shell::exit_fatal("unable to create thread with 8MiB stack: " + end.error().message);
    if (end.value() == shell::ThreadEnd::Failed || !context) {
        shell::print_error_line("the generated application context failed during its creation");
        std::fflush(nullptr);
        std::_Exit(101);
    }
    end_if_termination_requested();

    auto error = shell::run_app(std::move(builder), std::move(*context));
    shell::exit_fatal("error while running the application: " + error.message);
}

}
