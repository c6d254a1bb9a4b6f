#include <shell/app.hpp>
#include <shell/log.hpp>

#include "core/asset_protocol.hpp"
#include "core/window_host.hpp"
#include "page_scripts.hpp"

#include <shell/text.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace shell {

namespace {

constexpr std::string_view scheme_name = "velmora";
constexpr std::string_view plugin_prefix = "plugin:";
// Larger messages are refused unread: nothing the page sends legitimately comes close.
constexpr std::size_t max_message_bytes = 16 * 1024 * 1024;
// Deeper nesting than any command uses; a hostile depth would exhaust the stack of whatever
// walks the value recursively later.
constexpr int max_message_depth = 64;

// What a caller chose (a command name, an origin) goes into the log only as a short escaped prefix.
constexpr std::size_t logged_prefix_bytes = 80;
constexpr int refusal_lines_per_second = 5;

std::string caller_text(std::string_view text)
{
    auto shown = quoted_for_display(text.substr(0, logged_prefix_bytes));
    if (text.size() > logged_prefix_bytes)
        shown += "... (" + std::to_string(text.size()) + " bytes)";
    return shown;
}

bool nests_deeper_than(std::string_view text, int limit)
{
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}

Builder& Builder::add_plugin(std::unique_ptr<Plugin> plugin)
{
    auto name = plugin->name();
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

Result<std::filesystem::path> executable_dir()
{
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || exe.empty() || !exe.has_parent_path())
        return Error::not_found("unknown path");
    return exe.parent_path();
}

AppPaths resolve_app_paths(std::string_view identifier)
{
    AppPaths paths;
    if (auto dir = executable_dir(); !dir.is_error())
        paths.resource_dir = dir.release_value();
    std::filesystem::path data_home;
    if (char const* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute())
        data_home = xdg;
    else if (char const* home = std::getenv("HOME"); home && *home)
        data_home = std::filesystem::path(home) / ".local" / "share";
    else
        data_home = std::filesystem::temp_directory_path();
    paths.local_data_dir = data_home / std::string(identifier);
    paths.log_dir = paths.local_data_dir / "logs";
    return paths;
}

App::App(Builder builder, ApplicationContext context, std::unique_ptr<WindowHost> host)
    : m_plugins(std::move(builder.m_plugins))
    , m_setup_hook(std::move(builder.m_setup_hook))
    , m_invoke_handler(std::move(builder.m_invoke_handler))
    , m_context(std::move(context))
    , m_paths(resolve_app_paths(m_context.config.identifier))
    , m_host(std::move(host))
    , m_own_origin(std::string(scheme_name) + "://localhost")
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

// A hostile page can make refusals as fast as it likes; the log keeps only a few a second.
void App::log_refusal(std::string const& line)
{
    auto now = std::chrono::steady_clock::now();
    if (now - m_refusals.window_start >= std::chrono::seconds(1)) {
        if (m_refusals.suppressed > 0)
            log(LogLevel::Warn, "velmora::bridge", std::to_string(m_refusals.suppressed) + " more refusals not logged");
        m_refusals = { now, 0, 0 };
    }
    if (m_refusals.in_window >= refusal_lines_per_second) {
        ++m_refusals.suppressed;
        return;
    }
    ++m_refusals.in_window;
    log(LogLevel::Warn, "velmora::bridge", line);
}

void App::post_to_ui(UniqueFunction<void()> job)
{
    m_host->post_to_ui(std::move(job));
}

void App::dispatch(CommandCall call)
{
    call.app = this;
    // Only the program's own pages may reach native code, its own commands included.
    if (call.origin != m_own_origin) {
        log_refusal("refused " + caller_text(call.name) + " from " + (call.origin.empty() ? "an unknown origin" : caller_text(call.origin)));
        call.responder.reject_text("Command " + call.name + " refused: only the program's own pages may call native commands");
        return;
    }

    std::string_view name = call.name;
    if (!name.starts_with(plugin_prefix)) {
        if (!m_invoke_handler || !m_invoke_handler(call))
            call.responder.reject_text("Command " + call.name + " not found");
        return;
    }

    auto bar = name.find('|');
    if (bar == std::string_view::npos) {
        call.responder.reject_text("Command " + call.name + " not found");
        return;
    }
    std::string plugin_name(name.substr(plugin_prefix.size(), bar - plugin_prefix.size()));
    std::string command(name.substr(bar + 1));

    if (!m_context.authority) {
        call.responder.reject_text(call.name + " not allowed: this build has no permission grants");
        return;
    }
    auto scopes = m_context.authority->admit(call.name, true, call.window_label);
    if (scopes.is_error()) {
        call.responder.reject_text(scopes.error().message);
        return;
    }

    auto* target = plugin(plugin_name);
    auto full_name = call.name;
    call.name = command;
    // Granted, but neither a plugin nor the shell implements it.
    if (!target || !target->handle(command, call, scopes.value()))
        call.responder.reject_text("Command " + full_name + " is not supported by this shell");
}

Result<void> App::build()
{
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
    if (m_context.assets)
        m_context.assets->setup_assets(*this);
    if (m_context.config.windows.empty())
        return Error::generic("the configuration has no window");

    WindowOptions options;
    options.config = m_context.config.windows.front();
    options.icon = m_context.default_window_icon;
    options.scheme = scheme_name;
    options.own_origin = m_own_origin;
    // The entry page is the origin's root: the page routes by its path, and "/index.html" is no route.
    options.start_url = m_own_origin + "/" + (options.config.url == "index.html" ? std::string() : options.config.url);
    options.data_dir = (m_paths.local_data_dir / "webview").string();
    options.bridge_script = page_scripts::bridge_transport;
    options.page_scripts.emplace_back(page_scripts::bridge_page);
    for (auto const& plugin : m_plugins) {
        if (auto script = plugin->page_script(); !script.empty())
            options.page_scripts.emplace_back(script);
    }
    options.serve = [this](std::string_view url) {
        if (!m_context.assets)
            return SchemeResponse { 500, "text/plain", {}, {} };
        auto served = serve_asset_request(*m_context.assets, url, m_own_origin);
        return SchemeResponse { served.status, std::move(served.content_type), std::move(served.headers), std::move(served.body) };
    };
    options.on_document_changed = [this](std::uint64_t document) {
        for (auto& plugin : m_plugins)
            plugin->document_changed(document);
    };
    options.on_message = [this](std::string_view message, std::string origin, std::uint64_t document, Responder responder, MessageFault fault) {
        if (fault == MessageFault::TooLarge || message.size() > max_message_bytes) {
            log_refusal("dropped a bridge message over " + std::to_string(max_message_bytes) + " bytes");
            responder.reject_text("the message is too large");
            return;
        }
        if (nests_deeper_than(message, max_message_depth)) {
            log_refusal("dropped a bridge message nested too deeply");
            responder.reject_text("the message is nested too deeply");
            return;
        }
        auto parsed = Json::parse(message, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
            log_refusal("dropped a malformed bridge message");
            responder.reject_text("malformed command message");
            return;
        }
        CommandCall call;
        call.name = parsed["cmd"].get<std::string>();
        if (auto args = parsed.find("args"); args != parsed.end() && !args->is_null())
            call.args = std::move(*args);
        call.origin = std::move(origin);
        call.document = document;
        call.window_label = m_context.config.windows.front().label;
        call.responder = std::move(responder);
        dispatch(std::move(call));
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

Error run_app(Builder builder, ApplicationContext context)
{
    auto host = make_window_host();
    if (!host)
        return Error::generic("no window system is available");
    // Lives until the process ends: tasks may still answer through it.
    auto* app = new App(std::move(builder), std::move(context), std::move(host));
    auto built = app->build();
    if (built.is_error())
        return built.release_error();
    int code = app->run_loop();
    std::fflush(nullptr);
    std::_Exit(code);
}

}
