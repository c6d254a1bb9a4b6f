#pragma once

#include <shell/command.hpp>
#include <shell/context.hpp>
#include <shell/plugin.hpp>
#include <shell/result.hpp>
#include <shell/runtime.hpp>
#include <shell/unique_function.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class App;

using SetupHook = UniqueFunction<Result<void>(App&)>;
// Takes the call (moving out of it) and returns true, or leaves it untouched and returns false.
using InvokeHandler = UniqueFunction<bool(CommandCall&)>;

class Builder {
public:
    // A plugin whose name is already registered replaces the earlier one, at the end of the list.
    Builder& add_plugin(std::unique_ptr<Plugin> plugin);
    Builder& set_setup_hook(SetupHook hook);
    Builder& set_invoke_handler(InvokeHandler handler);

    std::vector<std::string> plugin_names() const;

private:
    friend class App;
    std::vector<std::unique_ptr<Plugin>> m_plugins;
    SetupHook m_setup_hook;
    InvokeHandler m_invoke_handler;
};

// Where the program's files live on this platform.
struct AppPaths {
    std::filesystem::path resource_dir;   // the executable's folder
    std::filesystem::path local_data_dir; // $XDG_DATA_HOME/<identifier>
    std::filesystem::path log_dir;        // local_data_dir/logs
};

AppPaths resolve_app_paths(std::string_view identifier);

class WindowHost;
class Bridge;

class App {
public:
    App(Builder builder, ApplicationContext context, std::unique_ptr<WindowHost> host);
    ~App();

    ApplicationContext const& context() const { return m_context; }
    AppPaths const& paths() const { return m_paths; }

    Plugin* plugin(std::string_view name) const;
    template<typename P>
    P* plugin_as(std::string_view name) const { return dynamic_cast<P*>(plugin(name)); }

    // The one method any thread may call: runs `job` on the main thread.
    void post_to_ui(UniqueFunction<void()> job);

    // Routes one call from a page, on the main thread.
    void dispatch(CommandCall call);
    // Hands a call of no plugin to the program's own commands; false when none takes it.
    bool invoke(CommandCall& call);

    // The origin the shell serves the program's own pages from.
    std::string const& own_origin() const { return m_own_origin; }

    Result<void> build();
    int run_loop();

    WindowHost& host() { return *m_host; }
    Bridge& bridge() { return *m_bridge; }

private:
    std::vector<std::unique_ptr<Plugin>> m_plugins;
    SetupHook m_setup_hook;
    InvokeHandler m_invoke_handler;
    ApplicationContext m_context;
    AppPaths m_paths;
    std::unique_ptr<WindowHost> m_host;
    std::string m_own_origin;
    std::unique_ptr<Bridge> m_bridge;
};

// Builds the application and runs the event loop; the process then ends with the loop's exit code.
// Returns only the error that kept the application from being built.
// Defined by the window backend, which makes the host.
Error run_app(Builder builder, ApplicationContext context);
Error run_app(Builder builder, ApplicationContext context, std::unique_ptr<WindowHost> host);

}
