/*
 * Checks that the HTTP fetch engine keeps its cookie jar within size limits. Each test drives one
 * or more `Engine` instances against a `CookieServer` on loopback, then compares the cookie names
 * the server last received with the names the jar file on disk matches for the same path.
 * Destroying an `Engine` and building another on the same jar stands for a restart, so the jar
 * written by the first must already hold what the second sends. `HeldDisk` takes the place of the
 * jar writer and holds each write until the test opens it, which lets the last test see which
 * answers wait for the disk. The test that installs a log sink removes it before returning.
 */
#include "core/log_sink.hpp"
#include "plugins/http/cookie_file.hpp"
#include "plugins/http/fetch_engine.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using test_support::Connection;
using test_support::http_response;
using test_support::LoopbackHttpServer;
using test_support::RecordedRequest;

namespace {

// Long enough for any loaded machine; reached only when the code under test hangs.
constexpr auto hang_limit = std::chrono::seconds(30);

using Headers = std::vector<std::pair<std::string, std::string>>;

// The engine as the HTTP plugin runs it, on one jar file; a second one on the same file is
// the next start of the program.
class Engine {
public:
    // The empty writer and the one-second wait are passed straight into the options; the last test
    // passes `HeldDisk`'s writer with either a one-minute wait or this default, to see which bound
    // ends a sign-in's wait.
    explicit Engine(fs::path const& jar, shell::CookieWriter writer = {}, std::chrono::milliseconds write_wait = std::chrono::seconds(1))
    {
        // libcurl takes its proxy from the environment; the test servers are local.
        ::setenv("no_proxy", "127.0.0.1", 1);
        shell::FetchEngineOptions options;
        options.cookie_file = jar;
        options.cookie_writer = std::move(writer);
        options.cookie_write_wait = write_wait;
        // The sink drops every body chunk and calls its `delivered` callback at once, as a reader
        // that keeps up would.
        options.sink = [](std::uint64_t, std::vector<std::uint8_t>, shell::UniqueFunction<void()> delivered) {
            if (delivered)
                delivered();
        };
        // A failed start throws, so a test fails at construction rather than with a null engine.
        auto started = shell::FetchEngine::start(std::move(options));
        if (started.is_error())
            throw std::runtime_error(started.error().message);
        m_engine = started.release_value();
    }

    // A GET's send, answered once its head has arrived.
    std::future<shell::Answer> start_get(std::string url)
    {
        shell::FetchRequest request;
        request.method = "GET";
        request.url = std::move(url);
        request.origin = "velmora://localhost";
        // `fetch` only registers the request and returns its id; `send` attaches the responder
        // that receives the answer once the head is in.
        auto id = m_engine->fetch(std::move(request));
        // The promise sits behind a `shared_ptr` so the responder lambda, wherever the engine
        // keeps it, and the returned future share one state.
        auto answered = std::make_shared<std::promise<shell::Answer>>();
        m_engine->send(id, shell::Responder([answered](shell::Answer answer) { answered->set_value(std::move(answer)); }));
        return answered->get_future();
    }

    // A GET whose head has arrived; its body is left unread.
    void get(std::string url)
    {
        auto future = start_get(std::move(url));
        // `ASSERT_EQ` in a void helper returns from `get` only; the calling test goes on, with the
        // failure recorded.
        ASSERT_EQ(future.wait_for(hang_limit), std::future_status::ready) << "no answer";
        auto answer = future.get();
        EXPECT_TRUE(answer.ok) << answer.json;
        // The answer's JSON carries the request id under "rid"; cancelling by that id drops the
        // body that was never read.
        m_engine->cancel(shell::Json::parse(answer.json)["rid"].get<std::uint64_t>());
    }

private:
    std::unique_ptr<shell::FetchEngine> m_engine;
};

// Builds a Set-Cookie value with a body of `value_bytes` 'v' characters, e.g. `set_cookie("a1", 3,
// "Path=/x")` gives "a1=vvv; Path=/x".
std::string set_cookie(std::string const& name, std::size_t value_bytes, std::string const& attributes)
{
    return name + "=" + std::string(value_bytes, 'v') + "; " + attributes;
}

// A server that answers each path with the cookies the test gave it.
class CookieServer {
public:
    explicit CookieServer(std::map<std::string, std::vector<std::string>> cookies)
        : m_cookies(std::move(cookies))
        , m_server([this](RecordedRequest const& request, Connection& connection) {
            Headers headers;
            // A path with no entry is answered with no Set-Cookie header at all.
            if (auto it = m_cookies.find(request.target); it != m_cookies.end()) {
                for (auto const& cookie : it->second)
                    headers.emplace_back("Set-Cookie", cookie);
            }
            connection.write(http_response(200, "OK", headers, "{}"));
        })
    {
    }

    std::string url(std::string const& path) const { return m_server.url(path); }

    // The names of the cookies the last request carried.
    std::vector<std::string> carried() const
    {
        std::vector<std::string> names;
        // Only the newest request counts; with no Cookie header the list comes back empty.
        auto const header = m_server.requests().back().header("cookie").value_or("");
        std::string_view rest = header;
        while (!rest.empty()) {
            // Pairs are split on "; " and each name is cut at '=', e.g. "b=1; a=2" gives {"a",
            // "b"} after sorting.
            auto end = rest.find("; ");
            auto pair = rest.substr(0, end);
            names.emplace_back(pair.substr(0, pair.find('=')));
            rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 2);
        }
        // Sorted so results compare with `kept_for` and work with `std::binary_search`.
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    // Never changes after construction, which is why the server's handler can read it without a
    // lock.
    std::map<std::string, std::vector<std::string>> const m_cookies;
    LoopbackHttpServer m_server;
};

// The names of the jar's cookies that a request to `path` matches.
std::vector<std::string> kept_for(fs::path const& jar, std::string const& path)
{
    std::vector<std::string> names;
    // Each jar line is tab-separated; the third field is the cookie's path and the sixth its name.
    for (auto const& line : shell::load_cookie_file(jar).lines) {
        std::vector<std::string> fields;
        std::string_view rest = line;
        for (std::size_t tab; (tab = rest.find('\t')) != std::string_view::npos; rest.remove_prefix(tab + 1))
            fields.emplace_back(rest.substr(0, tab));
        fields.emplace_back(rest);
        auto const& cookie_path = fields[2];
        // "/" matches every request; "/whoami" matches "/whoami" and "/whoami/x" but not
        // "/whoamix".
        if (cookie_path == "/" || path == cookie_path || path.starts_with(cookie_path + "/"))
            names.push_back(fields[5]);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A long-lived session cookie on the root path, which every test expects to go out.
std::string const sign_in = "session=S1; Max-Age=2592000; Path=/";

}

TEST(CookieLimits, TheSessionGoesOutWhateverElseTheJarHolds)
{
    std::string const day = "Max-Age=86400; Path=/";
    CookieServer server({
        { "/signin", { sign_in } },
        { "/long", { set_cookie("zzzzzzzzzz1", 4000, day), set_cookie("zzzzzzzzzz2", 4000, day) } },
        { "/longer", { set_cookie("yyyyyyyyyy1", 2000, day), set_cookie("yyyyyyyyyy2", 2000, day), set_cookie("yyyyyyyyyy3", 2000, day) } },
        { "/path", { set_cookie("a1", 2500, "Path=/whoami"), set_cookie("a2", 2500, "Path=/whoami"), set_cookie("a3", 2500, "Path=/whoami"),
                       set_cookie("a4", 2500, "Path=/whoami") } },
    });
    struct Case {
        std::string name;
        std::vector<std::string> responses;
        std::string request;
    };
    // Each case fills the jar past what one request can carry, either at the root or under
    // "/whoami", and still expects the session to be sent.
    std::vector<Case> const cases {
        { "two cookies of 4,000 bytes, then three of 2,000", { "/signin", "/long", "/longer" }, "/" },
        { "four of 2,500 bytes on a path", { "/signin", "/path" }, "/whoami" },
        { "all of them, on the path", { "/signin", "/long", "/longer", "/path" }, "/whoami" },
        { "all of them, elsewhere", { "/signin", "/long", "/longer", "/path" }, "/elsewhere" },
    };
    // The server is shared between cases, but each case gets a fresh jar, and `carried` looks only
    // at the case's own final request.
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        TempDir home;
        auto jar = home.path / ".cookies";
        {
            Engine engine(jar);
            for (auto const& path : entry.responses)
                engine.get(server.url(path));
            engine.get(server.url(entry.request));
        }
        auto sent = server.carried();
        EXPECT_TRUE(std::binary_search(sent.begin(), sent.end(), "session"));
        // The cookies the jar matches for the request must be exactly those that went out, so
        // nothing is kept that could never be sent.
        EXPECT_EQ(sent, kept_for(jar, entry.request)) << "the jar keeps only what goes out";

        // A second engine on the same jar must send the same set after the restart.
        Engine again(jar);
        again.get(server.url(entry.request));
        EXPECT_EQ(server.carried(), sent) << "after a restart";
    }
}

TEST(CookieLimits, ARequestCarriesEveryCookieUpToTheLimitAndTheJarKeepsNoMore)
{
    auto const limit = shell::CookieLimits {}.request_bytes;
    // Cookies of up to 3,000 bytes that with the session take `total` bytes of the header.
    auto fill = [](std::size_t total) {
        std::vector<std::string> cookies;
        // `left` is what remains after "session=S1". Each cookie costs "; " plus its name plus "="
        // plus its value, hence `cost - name.size() - 3` bytes of value.
        auto left = total - std::string_view("session=S1").size();
        for (int i = 0; left > 0; ++i) {
            auto name = "f" + std::to_string(i);
            // "; ", the name and "=" come with each value.
            auto cost = std::min<std::size_t>(left, 3000);
            // A remainder too small for one more cookie with a value byte is folded into this one,
            // e.g. with `left` 3005 and name "f0", cost becomes 3005 and no 5-byte tail is left
            // over.
            if (left - cost < name.size() + 4)
                cost = left;
            cookies.push_back(set_cookie(name, cost - name.size() - 3, "Max-Age=86400; Path=/"));
            left -= cost;
        }
        return cookies;
    };
    struct Case {
        std::size_t total;
        bool whole;
    };
    // libcurl 7.88 alone sends up to 8,089 bytes of cookies on this request, whose head before
    // them takes 94, and leaves some out from 8,090 on.
    std::vector<Case> const cases { { limit - 1, true }, { limit, true }, { limit + 1, false }, { 8089, false }, { 8090, false } };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.total);
        auto cookies = fill(entry.total);
        CookieServer server({ { "/fill", cookies }, { "/signin", { sign_in } } });
        TempDir home;
        auto jar = home.path / ".cookies";
        {
            Engine engine(jar);
            engine.get(server.url("/fill"));
            engine.get(server.url("/signin"));
            engine.get(server.url("/"));
        }
        auto sent = server.carried();
        EXPECT_TRUE(std::binary_search(sent.begin(), sent.end(), "session"));
        // "Whole" means every filled cookie plus the session went out.
        EXPECT_EQ(sent.size() == cookies.size() + 1, entry.whole) << sent.size() << " of " << cookies.size() + 1;
        EXPECT_EQ(sent, kept_for(jar, "/"));
    }
}

TEST(CookieLimits, AJarThatWasReadOnlyInPartIsRewrittenOnce)
{
    std::string const kept = "127.0.0.1\tFALSE\t/\tFALSE\t4102444800\tsession\tkeep\n";
    struct Case {
        std::string name;
        std::string text;
        std::string warning;
    };
    std::vector<Case> const cases {
        { "junk past the limit", "# Netscape HTTP Cookie File\n" + kept + std::string(shell::max_cookie_file_bytes, 'x') + "\n", "is larger than" },
        { "a line that is no cookie", "# Netscape HTTP Cookie File\nnot a cookie\n" + kept, "that are not cookies" },
    };
    CookieServer server({});
    std::mutex mutex;
    std::vector<std::string> warnings;
    // The sink can be called from engine threads, so the warning list is guarded by `mutex`.
    shell::set_log_sink([&](shell::LogRecord const& record) {
        std::lock_guard lock(mutex);
        if (record.level >= shell::LogLevel::Warn)
            warnings.push_back(record.message);
    });
    // Clears the list after each check, so each start is judged only on its own warnings.
    auto warned = [&](std::string const& text) {
        std::lock_guard lock(mutex);
        auto found = std::any_of(warnings.begin(), warnings.end(), [&](auto const& message) { return message.find(text) != std::string::npos; });
        warnings.clear();
        return found;
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        TempDir home;
        auto jar = home.path / ".cookies";
        std::ofstream(jar, std::ios::binary) << entry.text;
        // The first start must warn and rewrite the jar; the second reads the rewritten jar and
        // must not warn again.
        for (int start = 0; start < 2; ++start) {
            SCOPED_TRACE(start);
            {
                Engine engine(jar);
                engine.get(server.url("/"));
            }
            EXPECT_EQ(server.carried(), std::vector<std::string> { "session" });
            EXPECT_EQ(warned(entry.warning), start == 0);
        }
    }
    // The installed sink refers to locals of this test, so it is removed before they go out of
    // scope.
    shell::set_log_sink({});
}

namespace {

// A disk that takes the jar's writes only when the test lets it.
class HeldDisk {
public:
    // Counts each write as begun, blocks until `open`, then saves through `save_cookie_file` and
    // counts it as done.
    shell::CookieWriter writer()
    {
        return [this](fs::path const& file, std::vector<std::string> const& lines) {
            {
                std::unique_lock lock(m_mutex);
                ++m_begun;
                m_changed.notify_all();
                // The writer's thread waits here under the lock until `open` sets `m_open`.
                m_changed.wait(lock, [&] { return m_open; });
            }
            // Saving runs outside the lock so `wait_begun` and `done` are not blocked by disk
            // work.
            auto saved = shell::save_cookie_file(file, lines);
            std::lock_guard lock(m_mutex);
            ++m_done;
            m_changed.notify_all();
            return saved;
        };
    }
    bool wait_begun(int count)
    {
        std::unique_lock lock(m_mutex);
        // Returns false if fewer than `count` writes have begun within `hang_limit`.
        return m_changed.wait_for(lock, hang_limit, [&] { return m_begun >= count; });
    }
    int done()
    {
        std::lock_guard lock(m_mutex);
        return m_done;
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_begun { 0 };
    int m_done { 0 };
    bool m_open { false };
};

}

// A sign-in is on disk before its answer, while every other request goes on; a disk that
// never answers holds the sign-in's answer only so long.
TEST(CookieLimits, AHungDiskHoldsOnlyTheResponseThatSetCookies)
{
    CookieServer server({ { "/sign-in", { sign_in } } });
    {
        TempDir home;
        HeldDisk disk;
        // A one-minute wait is far longer than this block needs, so only the held disk decides
        // when the sign-in is answered.
        Engine engine(home.path / ".cookies", disk.writer(), std::chrono::minutes(1));
        auto signing = engine.start_get(server.url("/sign-in"));
        // The sign-in's cookie write has begun and is now held.
        ASSERT_TRUE(disk.wait_begun(1));
        // A request that sets no cookies completes while the write is still held.
        engine.get(server.url("/plain"));
        // A zero-length wait checks that the sign-in is not yet answered without blocking.
        EXPECT_EQ(signing.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered before its cookie was on disk";
        disk.open();
        ASSERT_EQ(signing.wait_for(hang_limit), std::future_status::ready);
        EXPECT_EQ(disk.done(), 1);
        EXPECT_TRUE(signing.get().ok);
    }
    {
        TempDir home;
        HeldDisk disk;
        // Uses the default one-second wait, so the sign-in's answer must arrive even though its
        // write never finishes.
        auto engine = std::make_unique<Engine>(home.path / ".cookies", disk.writer());
        auto signing = engine->start_get(server.url("/sign-in"));
        ASSERT_EQ(signing.wait_for(hang_limit), std::future_status::ready);
        EXPECT_EQ(disk.done(), 0) << "the answer waited for a disk that never answered";
        EXPECT_TRUE(signing.get().ok);
        // The held write is released before the block ends; `engine`, built after `disk`, is
        // destroyed before it, and the writer thread can finish.
        disk.open();
    }
}
