// The HTTP bench host: the program's shell with its HTTP plugin, serving the bench page (which
// bundles the page's own nativeFetch) and sampling the memory of its processes.
//   bench_http PAGE_DIR SETTINGS_JSON      prints one line: BENCH_HTTP {report}
#include "core/window_host.hpp"
#include "plugins/http/http_plugin.hpp"
#include "proc_tree.hpp"
#include "support/fetch_authority.hpp"

#include <shell/app.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using shell::Json;

namespace {

// Serves files straight from a folder on disk, reading each one whenever it is requested. It lists
// no assets and gives no CSP hashes.
class DirectoryAssets final : public shell::Assets {
public:
    explicit DirectoryAssets(fs::path root)
        : m_root(std::move(root))
    {
    }
    std::optional<std::vector<std::uint8_t>> get_asset(std::string_view key) const override
    {
        // relative_path drops a leading "/", so "/index.html" resolves under the root rather than
        // at the filesystem root.
        auto file = m_root / fs::path(std::string(key)).relative_path();
        std::ifstream in(file, std::ios::binary);
        // Keys containing ".." are refused, as are files that cannot be opened.
        if (key.find("..") != std::string_view::npos || !in)
            return std::nullopt;
        return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
    }
    std::vector<shell::AssetView> list_assets() const override { return {}; }
    std::vector<shell::CspHash> csp_hashes_for(std::string_view) const override { return {}; }

private:
    fs::path m_root;
};

// PSS of this process ("ui") and of its web and network processes, wherever they hang below it.
std::map<std::string, long> roles_now()
{
    auto processes = all_processes();
    // All three roles are always present, so a role whose process does not exist reports 0.
    std::map<std::string, long> roles { { "ui", pss_kib(::getpid()) }, { "web", 0 }, { "network", 0 } };
    // Processes match by name prefix, since the kernel keeps only the first 15 characters of a
    // process name.
    for (int pid : descendants(::getpid(), processes)) {
        auto const& name = processes[pid].name;
        if (name.starts_with("WebKitWebProc"))
            roles["web"] += pss_kib(pid);
        else if (name.starts_with("WebKitNetwork"))
            roles["network"] += pss_kib(pid);
    }
    return roles;
}

// Samples only between a reset and the read that follows it: reading smaps takes the
// process's memory lock, which would slow the bridge in every other figure.
class MemorySampler {
public:
    MemorySampler()
        : m_thread([this] {
            std::unique_lock lock(m_mutex);
            while (!m_stop) {
                if (!m_active) {
                    m_wake.wait(lock);
                    continue;
                }
                lock.unlock();
                auto now = roles_now();
                lock.lock();
                for (auto const& [role, kib] : now)
                    m_peak[role] = std::max(m_peak[role], kib);
                m_wake.wait_for(lock, std::chrono::milliseconds(25));
            }
        })
    {
    }
    // Setting m_stop under the lock and then notifying wakes the thread from either wait, so join
    // returns.
    ~MemorySampler()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    // Returns the current figures and, for each role, the peak since the last reset including the
    // current value. A reset starts a new window from the current values and turns sampling on. A
    // read without reset turns sampling off.
    Json read(bool reset)
    {
        auto now = roles_now();
        std::lock_guard lock(m_mutex);
        Json out;
        for (auto const& [role, kib] : now) {
            out[role] = kib;
            out[role + "_peak"] = std::max(m_peak[role], kib);
            if (reset)
                m_peak[role] = kib;
        }
        m_active = reset;
        m_wake.notify_all();
        return out;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<std::string, long> m_peak;
    bool m_active = false;
    bool m_stop = false;
    // Declared last, so the mutex, condition variable and flags are constructed before the thread
    // starts and outlive its join.
    std::thread m_thread;
};

// Percent-encodes every byte except ASCII letters, digits, '-', '_' and '.'. For example, {"a":1}
// becomes %7B%22a%22%3A1%7D.
std::string percent_encoded(std::string const& text)
{
    std::string out;
    char buffer[4];
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            // Four bytes hold "%XX" plus the terminator.
            std::snprintf(buffer, sizeof buffer, "%%%02X", c);
            out += buffer;
        }
    }
    return out;
}

}

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_http PAGE_DIR SETTINGS_JSON\n");
        return 2;
    }
    auto home = fs::temp_directory_path() / ("velmora-bench-http-" + std::to_string(::getpid()));
    // A fresh data home for each pid keeps stored data from earlier runs out of the figures. It is
    // removed at exit.
    fs::create_directories(home);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1", 1);

    MemorySampler sampler;
    Json report;
    shell::Builder builder;
    builder.add_plugin(std::make_unique<shell::HttpPlugin>());
    builder.set_invoke_handler([&](shell::CommandCall& call) {
        // Answers in place: three of these in a row are what the page's fetch protocol costs
        // before any HTTP work.
        if (call.name == "bench_noop") {
            call.responder.resolve(nullptr);
            return true;
        }
        if (call.name == "bench_memory") {
            // "reset" defaults to false when the page omits it.
            call.responder.resolve(sampler.read(call.args.value("reset", false)));
            return true;
        }
        // Commands other than the three bench ones are not handled here, and false is returned for
        // them.
        if (call.name != "bench_report")
            return false;
        report = call.args["report"];
        call.responder.resolve(nullptr);
        // Quitting ends run_loop, after which the captured report is printed.
        call.app->host().quit(0);
        return true;
    });
    shell::ApplicationContext context;
    context.config.identifier = "com.kuv.client.bench";
    shell::WindowConfig window;
    window.label = "main";
    // The settings JSON reaches the page through the URL fragment, percent-encoded so that any
    // character survives.
    window.url = "index.html#" + percent_encoded(argv[2]);
    window.title = "HTTP bench";
    context.config.windows.push_back(window);
    // The settings must parse as JSON and hold an "origin" string, or this line throws before any
    // window is built.
    context.authority = std::make_unique<FetchAuthority>(std::vector<std::string> { Json::parse(argv[2]).at("origin").get<std::string>() });
    context.assets = std::make_unique<DirectoryAssets>(argv[1]);
    shell::App app(std::move(builder), std::move(context), shell::make_window_host());
    if (auto built = app.build(); built.is_error()) {
        std::fprintf(stderr, "bench_http: %s\n", built.error().message.c_str());
        return 1;
    }
    app.run_loop();
    // The plugin is stopped after the loop ends and before the report is printed.
    app.plugin_as<shell::HttpPlugin>("http")->stop();
    std::printf("BENCH_HTTP %s\n", report.dump().c_str());
    std::fflush(stdout);
    fs::remove_all(home);
    // The exit status is 1 when the page's report carries an "error" field.
    return report.contains("error") ? 1 : 0;
}
