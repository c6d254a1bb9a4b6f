/*
 * Builds the application from a builder's plugins and hooks, then runs it in a host window. build
 * sets up the plugins in order, then the setup hook, then the assets. Only then does it create the
 * first configured window, with callbacks that send page requests to the asset server and page
 * messages to the bridge. run_app keeps the App alive for the rest of the process, runs the host's
 * loop, stops the plugins in reverse order and exits without running destructors.
 */
#include <shell/app.hpp>
#include <shell/log.hpp>
#include <shell/platform.hpp>

#include "core/asset_protocol.hpp"
#include "core/bridge.hpp"
#include "core/embedded_assets.hpp"
#include "core/window_host.hpp"
#include "page_scripts.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace shell {

namespace {

// The custom scheme the page is served under; the page's own origin is this name followed by
// "://localhost".
constexpr std::string_view scheme_name = "velmora";

}

// Assets over an empty embedded table, for a program that bundles no files.
std::unique_ptr<Assets> no_assets()
{
    return std::make_unique<EmbeddedAssets>(EmbeddedAssetTable {});
}

Builder& Builder::add_plugin(std::unique_ptr<Plugin> plugin)
{
    auto name = plugin->name();
    // Plugins are keyed by name: adding one under a name already taken drops the earlier plugin,
    // and the new one goes to the end of the setup order.
    std::erase_if(m_plugins, [&](auto const& existing) { return existing->name() == name; });
    m_plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::set_setup_hook(SetupHook hook)
{
    m_setup_hook = std::move(hook);
    return *this;
}

Builder& Builder::set_invoke_handler(InvokeHandler handler)
{
    m_invoke_handler = std::move(handler);
    return *this;
}

std::vector<std::string> Builder::plugin_names() const
{
    std::vector<std::string> names;
    for (auto const& plugin : m_plugins)
        names.emplace_back(plugin->name());
    return names;
}

AppPaths resolve_app_paths(std::string_view identifier)
{
    AppPaths paths;
    // A failed program-folder lookup leaves resource_dir at its default instead of failing the
    // start.
    if (auto dir = program_folder(); !dir.is_error())
        paths.resource_dir = dir.release_value();
    paths.local_data_dir = local_data_folder(identifier);
    paths.log_dir = log_folder(identifier);
    return paths;
}

// m_bridge receives m_own_origin and m_paths reads m_context, so the class must declare those
// members before the ones that use them: members are initialized in declaration order, not in the
// order of this list.
App::App(Builder builder, ApplicationContext context, std::unique_ptr<WindowHost> host)
    : m_plugins(std::move(builder.m_plugins))
    , m_setup_hook(std::move(builder.m_setup_hook))
    , m_invoke_handler(std::move(builder.m_invoke_handler))
    , m_context(std::move(context))
    , m_paths(resolve_app_paths(m_context.config.identifier))
    , m_host(std::move(host))
    , m_own_origin(std::string(scheme_name) + "://localhost")
    , m_bridge(std::make_unique<Bridge>(*this, m_own_origin))
{
}

App::~App()
{
    // Plugins may still hand work to the host (the HTTP thread delivers bodies through it).
    m_plugins.clear();
}

Plugin* App::plugin(std::string_view name) const
{
    for (auto const& plugin : m_plugins) {
        if (plugin->name() == name)
            return plugin.get();
    }
    return nullptr;
}

void App::post_to_ui(UniqueFunction<void()> job)
{
    m_host->post_to_ui(std::move(job));
}

void App::dispatch(CommandCall call)
{
    m_bridge->dispatch(std::move(call));
}

bool App::invoke(CommandCall& call)
{
    // False when no handler is set, and the bridge then answers that the command was not found.
    return m_invoke_handler && m_invoke_handler(call);
}

Result<void> App::build()
{
    // The first plugin whose setup fails ends the build with its name in the error; later plugins
    // are not set up and no window is made.
    for (auto& plugin : m_plugins) {
        auto ready = plugin->setup(*this);
        if (ready.is_error())
            return Error::generic("plugin " + std::string(plugin->name()) + " failed to start: " + ready.error().message);
    }
    if (m_setup_hook) {
        auto ready = m_setup_hook(*this);
        if (ready.is_error())
            return ready;
    }
    // Assets are set up after the plugins and the hook, so anything those register is already in
    // place.
    m_context.assets->setup_assets(*this);
    if (m_context.config.windows.empty())
        return Error::generic("the configuration has no window");

    WindowOptions options;
    // Only the first configured window is opened here.
    options.config = m_context.config.windows.front();
    options.icon = m_context.default_window_icon;
    options.scheme = scheme_name;
    options.own_origin = m_own_origin;
    // The entry page is the origin's root: the page routes by its path, and "/index.html" is no route.
    options.start_url = m_own_origin + "/" + (options.config.url == "index.html" ? std::string() : options.config.url);
    options.data_dir = (m_paths.local_data_dir / "webview").string();
    options.bridge_script = m_bridge->transport_script(page_scripts::bridge_transport);
    options.page_scripts.emplace_back(page_scripts::bridge_page);
    for (auto const& plugin : m_plugins) {
        if (auto script = plugin->page_script(); !script.empty())
            options.page_scripts.emplace_back(script);
    }
    options.serve = [this](std::string_view url) { return serve_asset_request(*m_context.assets, url, m_own_origin); };
    // Each committed navigation moves the bridge to a new document number, and every plugin is
    // told that number.
    options.on_document_changed = [this](std::string origin) {
        auto document = m_bridge->document_committed(std::move(origin));
        for (auto& plugin : m_plugins)
            plugin->document_changed(document);
    };
    options.document_name = [this] { return m_bridge->document_name(); };
    options.on_message = [this](std::string_view raw, MessageFault fault, UniqueFunction<void(std::string)> reply) {
        m_bridge->receive(raw, fault, std::move(reply));
    };
    return m_host->create_window(std::move(options));
}

int App::run_loop()
{
    int code = m_host->run_loop();
    // As at a window close, whatever ended the loop: plugins save what they keep (the cookie jar).
    for (auto plugin = m_plugins.rbegin(); plugin != m_plugins.rend(); ++plugin)
        (*plugin)->stop();
    return code;
}

Error run_app(Builder builder, ApplicationContext context, std::unique_ptr<WindowHost> host)
{
    // Lives until the process ends: tasks may still answer through it.
    auto* app = new App(std::move(builder), std::move(context), std::move(host));
    auto built = app->build();
    if (built.is_error())
        return built.release_error();
    int code = app->run_loop();
    // std::_Exit flushes no stdio buffers, so they are flushed here first.
    std::fflush(nullptr);
    std::_Exit(code);
}

}
