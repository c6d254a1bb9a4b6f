// What the HTTP fetch bridge costs, side by side with a peer for each half:
// - native half: a 16 MiB body and 1,000 small requests through the plugin to a channel sink,
//   against libcurl alone on the same loopback server;
// - in the window: the same through the bridge into the page, against the web view's own
//   fetch() from the same server (needs a display; run.sh starts Xvfb).
// Prints medians and ratios; the bytes that cross into the page per body byte follow from the
// transport's encoding (ASCII as it is, anything else base64) and are printed too.

#include "../tests/native/support/loopback_http_server.hpp"
#include "core/window_host.hpp"
#include "plugins/http/http_plugin.hpp"

#include <shell/app.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using shell::Answer;
using shell::Json;
using test_support::Connection;
using test_support::LoopbackHttpServer;
using test_support::RecordedRequest;

namespace {

constexpr std::size_t big_size = 16 * 1024 * 1024;
constexpr int big_runs = 5;
constexpr int small_requests = 1000;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A JSON-like ASCII body and a binary one of the same size.
struct Bodies {
    std::string text;
    std::string binary;
    std::string small = "{\"json\":{\"state\":\"using\",\"context\":{\"using\":{\"usingMinutes\":12,\"usingBalance\":3400}}}}";
    Bodies()
    {
        text.reserve(big_size);
        while (text.size() < big_size)
            text += "{\"name\":\"net client " + std::to_string(text.size()) + "\",\"enable\":true},";
        text.resize(big_size);
        binary.resize(big_size);
        std::uint32_t state = 12345;
        for (auto& c : binary) {
            state = state * 1664525u + 1013904223u;
            c = static_cast<char>(state >> 24);
        }
    }
};

LoopbackHttpServer::Handler serve(Bodies const& bodies)
{
    return [&bodies](RecordedRequest const& request, Connection& connection) {
        std::string_view body = bodies.small;
        if (request.target.starts_with("/big/text"))
            body = bodies.text;
        else if (request.target.starts_with("/big/binary"))
            body = bodies.binary;
        connection.write("HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: application/octet-stream\r\nContent-Length: "
            + std::to_string(body.size()) + "\r\n\r\n");
        connection.write(body);
    };
}

// libcurl alone: one handle, kept alive, bytes counted and dropped.
struct PlainCurl {
    CURL* easy = curl_easy_init();
    std::size_t received = 0;
    PlainCurl()
    {
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void* user) {
            static_cast<PlainCurl*>(user)->received += size * count;
            return size * count;
        });
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    }
    ~PlainCurl() { curl_easy_cleanup(easy); }
    std::size_t get(std::string const& url)
    {
        received = 0;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_perform(easy);
        return received;
    }
};

class CountingHost final : public shell::WindowHost {
public:
    shell::Result<void> create_window(shell::WindowOptions) override { return {}; }
    int run_loop() override { return 0; }
    void quit(int) override { }
    void post_to_ui(shell::UniqueFunction<void()> job) override { job(); }
    void post_channel_message(std::uint64_t, std::string) override { }
    void post_channel_bytes(std::uint64_t, std::vector<std::uint8_t> bytes, shell::UniqueFunction<void()> delivered) override
    {
        received += bytes.size() - 1;
        delivered();
    }
    std::atomic<std::size_t> received { 0 };
};

class FetchGrant final : public shell::PermissionAuthority {
public:
    explicit FetchGrant(std::string origin)
        : m_origin(std::move(origin))
    {
    }
    shell::Result<shell::GrantedScopes> admit(std::string_view command, bool, std::string_view) const override
    {
        if (!command.starts_with("plugin:http|"))
            return shell::Error::denied(std::string(command) + " not allowed");
        shell::GrantedScopes scopes;
        scopes.command.allow.emplace_back(m_origin);
        return scopes;
    }

private:
    std::string m_origin;
};

shell::ApplicationContext context_for(std::string const& origin)
{
    shell::ApplicationContext context;
    context.config.identifier = "com.kuv.client.bench";
    shell::WindowConfig window;
    window.label = "main";
    window.url = "index.html";
    window.title = "HTTP bench";
    context.config.windows.push_back(window);
    context.authority = std::make_unique<FetchGrant>(origin);
    return context;
}

Answer call(shell::App& app, std::string name, Json args)
{
    std::promise<Answer> promise;
    auto future = promise.get_future();
    shell::CommandCall command;
    command.name = std::move(name);
    command.args = std::move(args);
    command.origin = app.own_origin();
    command.window_label = "main";
    command.responder = shell::Responder([&promise](Answer answer) { promise.set_value(std::move(answer)); });
    app.dispatch(std::move(command));
    return future.get();
}

// fetch, fetch_send, fetch_read_body: the page's whole round, minus the page.
std::size_t plugin_get(shell::App& app, CountingHost& host, std::string const& url, std::uint64_t channel)
{
    auto before = host.received.load();
    auto rid = Json::parse(call(app, "plugin:http|fetch", { { "clientConfig", { { "method", "GET" }, { "url", url }, { "headers", Json::array() }, { "data", nullptr } } } }).json);
    auto sent = Json::parse(call(app, "plugin:http|fetch_send", { { "rid", rid } }).json);
    call(app, "plugin:http|fetch_read_body", { { "rid", sent["rid"] }, { "streamChannel", { { "__channel", channel } } } });
    return host.received.load() - before;
}

void native_half(LoopbackHttpServer const& server)
{
    PlainCurl curl;
    std::vector<double> curl_big, plugin_big;
    for (int i = 0; i < big_runs; ++i) {
        auto start = Clock::now();
        if (curl.get(server.url("/big/binary")) != big_size)
            std::fprintf(stderr, "curl got a short body\n");
        curl_big.push_back(ms_since(start));
    }
    auto start = Clock::now();
    for (int i = 0; i < small_requests; ++i)
        curl.get(server.url("/small"));
    double curl_small = ms_since(start) * 1000 / small_requests;

    auto host = std::make_unique<CountingHost>();
    auto& counter = *host;
    shell::Builder builder;
    builder.add_plugin(std::make_unique<shell::HttpPlugin>());
    shell::App app(std::move(builder), context_for(server.origin()), std::move(host));
    if (auto built = app.build(); built.is_error()) {
        std::printf("native half skipped: %s\n", built.error().message.c_str());
        return;
    }
    for (int i = 0; i < big_runs; ++i) {
        auto begin = Clock::now();
        if (plugin_get(app, counter, server.url("/big/binary"), 1) != big_size)
            std::fprintf(stderr, "the plugin got a short body\n");
        plugin_big.push_back(ms_since(begin));
    }
    start = Clock::now();
    for (int i = 0; i < small_requests; ++i)
        plugin_get(app, counter, server.url("/small"), 2);
    double plugin_small = ms_since(start) * 1000 / small_requests;
    app.plugin_as<shell::HttpPlugin>("http")->stop();

    auto rate = [](double ms) { return big_size / 1e6 / (ms / 1000); };
    std::printf("native half (loopback, 16 MiB binary body, median of %d; %d small requests in sequence)\n", big_runs, small_requests);
    std::printf("  16 MiB body     libcurl alone %8.1f MB/s | plugin to channel sink %8.1f MB/s | plugin/curl time %5.2f\n",
        rate(median(curl_big)), rate(median(plugin_big)), median(plugin_big) / median(curl_big));
    std::printf("  small request   libcurl alone %8.1f us   | plugin to channel sink %8.1f us   | plugin/curl time %5.2f\n",
        curl_small, plugin_small, plugin_small / curl_small);
}

// Runs in the page: the bridge the way the page's own fetch function uses it, and the web
// view's fetch(), against the same server; reports through the "bench_report" command.
constexpr char const* page = R"HTML(<!doctype html><meta charset="utf-8"><title>HTTP bench</title><script>
(async () => {
  const invoke = window.__VELMORA_INVOKE__;
  const ORIGIN = location.hash.slice(1);
  const handlers = new Map();
  let nextChannel = 1;
  window.__VELMORA_CHANNEL__ = { deliver(id, message) { const handler = handlers.get(id); if (handler) handler(message); } };

  async function bridgeGet(url) {
    const rid = await invoke("plugin:http|fetch", { clientConfig: { method: "GET", url, headers: [], data: null } });
    const sent = await invoke("plugin:http|fetch_send", { rid });
    const id = nextChannel++;
    const pieces = [];
    let size = 0;
    const ended = new Promise((resolve) => handlers.set(id, (message) => {
      if (message[message.length - 1] === 1) { handlers.delete(id); resolve(); return; }
      pieces.push(message.subarray(0, message.length - 1));
      size += message.length - 1;
    }));
    await Promise.all([ended, invoke("plugin:http|fetch_read_body", { rid: sent.rid, streamChannel: { __channel: id } })]);
    const body = new Uint8Array(size);
    let at = 0;
    for (const piece of pieces) { body.set(piece, at); at += piece.length; }
    return body;
  }
  async function viewGet(url) {
    const response = await fetch(url);
    return new Uint8Array(await response.arrayBuffer());
  }
  const checksum = (bytes) => { let sum = 0; for (let i = 0; i < bytes.length; i++) sum = (sum * 31 + bytes[i]) >>> 0; return sum; };
  const median = (values) => values.slice().sort((a, b) => a - b)[values.length >> 1];

  const report = { big: {}, small: {}, same: {} };
  try {
    for (const kind of ["text", "binary"]) {
      const url = `${ORIGIN}/big/${kind}`;
      const a = await bridgeGet(url), b = await viewGet(url);
      report.same[kind] = a.length === b.length && checksum(a) === checksum(b);
      for (const [name, get] of [["bridge", bridgeGet], ["view", viewGet]]) {
        const times = [];
        for (let i = 0; i < 5; i++) { const start = performance.now(); await get(url + "?" + i); times.push(performance.now() - start); }
        report.big[`${name}_${kind}`] = median(times);
      }
    }
    {
      // One command's round trip alone: the floor under each of the bridge's three commands.
      const start = performance.now();
      for (let i = 0; i < 1000; i++) await invoke("plugin:http|fetch_cancel", { rid: 0 });
      report.small.command = (performance.now() - start) * 1000 / 1000;
    }
    for (const [name, get] of [["bridge", bridgeGet], ["view", viewGet]]) {
      const start = performance.now();
      for (let i = 0; i < 1000; i++) await get(`${ORIGIN}/small?${i}`);
      report.small[name] = (performance.now() - start) * 1000 / 1000;
    }
  } catch (error) {
    report.error = String(error);
  }
  await invoke("bench_report", { report });
})();
</script>)HTML";

class PageAssets final : public shell::Assets {
public:
    std::optional<std::vector<std::uint8_t>> get_asset(std::string_view key) const override
    {
        if (key != "/index.html")
            return std::nullopt;
        std::string_view text = page;
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }
    std::vector<shell::AssetView> list_assets() const override { return {}; }
    std::vector<shell::CspHash> csp_hashes_for(std::string_view) const override { return {}; }
};

// Bytes handed to the web view per body byte, as the window host encodes a message.
double crossing_ratio(std::string const& body, std::size_t piece)
{
    std::size_t crossing = 0;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        auto n = std::min(piece, body.size() - at);
        bool ascii = std::all_of(body.begin() + static_cast<std::ptrdiff_t>(at), body.begin() + static_cast<std::ptrdiff_t>(at + n),
            [](unsigned char c) { return c >= 0x01 && c <= 0x7f; });
        crossing += ascii ? n + 1 : (n + 1 + 2) / 3 * 4;
    }
    return static_cast<double>(crossing) / static_cast<double>(body.size());
}

void window_half(LoopbackHttpServer const& server, Bodies const& bodies)
{
    Json report;
    shell::Builder builder;
    builder.add_plugin(std::make_unique<shell::HttpPlugin>());
    builder.set_invoke_handler([&report](shell::CommandCall& call) {
        if (call.name != "bench_report")
            return false;
        report = call.args["report"];
        call.responder.resolve(nullptr);
        call.app->host().quit(0);
        return true;
    });
    auto context = context_for(server.origin());
    context.config.windows.front().url = "index.html#" + server.origin();
    context.assets = std::make_unique<PageAssets>();
    auto host = shell::make_window_host();
    shell::App app(std::move(builder), std::move(context), std::move(host));
    if (auto built = app.build(); built.is_error()) {
        std::printf("in-window half skipped: %s\n", built.error().message.c_str());
        return;
    }
    app.run_loop();
    app.plugin_as<shell::HttpPlugin>("http")->stop();

    if (report.contains("error")) {
        std::printf("in-window half failed: %s\n", report["error"].get<std::string>().c_str());
        return;
    }
    auto rate = [](double ms) { return big_size / 1e6 / (ms / 1000); };
    std::printf("in the page (same server; bodies checked equal: text %s, binary %s)\n",
        report["same"]["text"].get<bool>() ? "yes" : "NO", report["same"]["binary"].get<bool>() ? "yes" : "NO");
    for (std::string kind : { "text", "binary" }) {
        double bridge = report["big"]["bridge_" + kind];
        double view = report["big"]["view_" + kind];
        std::printf("  16 MiB %-6s   web view fetch %8.1f MB/s | bridge %8.1f MB/s | bridge/fetch time %5.2f | bytes crossing per body byte %.3f\n",
            kind.c_str(), rate(view), rate(bridge), bridge / view, crossing_ratio(kind == "text" ? bodies.text : bodies.binary, 256 * 1024));
    }
    double bridge_small = report["small"]["bridge"];
    double view_small = report["small"]["view"];
    std::printf("  small request   web view fetch %8.1f us   | bridge %8.1f us   | bridge/fetch time %5.2f | one bridge command alone %.1f us\n",
        view_small, bridge_small, bridge_small / view_small, report["small"]["command"].get<double>());
}

}

int main()
{
    auto home = fs::temp_directory_path() / ("velmora-bench-http-" + std::to_string(::getpid()));
    fs::create_directories(home);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    Bodies const bodies;
    LoopbackHttpServer server(serve(bodies));

    native_half(server);
    window_half(server, bodies);
    server.stop();
    fs::remove_all(home);
    return 0;
}
