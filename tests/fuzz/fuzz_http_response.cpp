// Any bytes as a server's whole answer to one request of the fetch layer: the request and the
// body read are each answered exactly once, in bounded time, and the transfer is let go. Every
// other input asks for the body ahead, which must then be well-formed JSON ending the body;
// every third input's fetch may bring its send ahead, which must then be well-formed JSON too.
#include "plugins/http/fetch_engine.hpp"
#include "plugins/http/http_plugin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Answers every connection with the current input, then closes it: one at a time, on loopback.
class RawServer {
public:
    // The address is zeroed, so port 0 lets the kernel choose a free loopback port, and
    // getsockname reads the chosen one back. Any failure aborts, since no input could be tested
    // without the server. The detached thread uses this for the life of the process; the server
    // lives in the static fixture.
    RawServer()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listen, 16) != 0
            || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }
    // The serve thread copies the answer under the same mutex for each connection, so any
    // connection accepted after this call gets the new input.
    void set(std::string bytes)
    {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(bytes);
    }
    std::uint16_t port {};

private:
    // Failed accepts are retried. The head is read until its blank line, end of stream, an error,
    // or the 2-second receive limit, so a stalled client holds the loop no longer than that. A
    // request body is never read.
    void serve()
    {
        for (;;) {
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            timeval limit { 2, 0 };
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                auto got = ::read(fd, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                head.append(buffer, static_cast<std::size_t>(got));
            }
            std::string answer;
            {
                std::lock_guard lock(m_mutex);
                answer = m_answer;
            }
            for (std::size_t sent = 0; sent < answer.size();) {
                // MSG_NOSIGNAL turns a client that already hung up into a send error instead of a
                // SIGPIPE that would end the process. Closing the socket marks the end of the
                // answer.
                auto wrote = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (wrote <= 0)
                    break;
                sent += static_cast<std::size_t>(wrote);
            }
            ::close(fd);
        }
    }
    int m_listen { -1 };
    std::mutex m_mutex;
    std::string m_answer;
};

// Counts one call's answers and waits for the first.
struct Awaited {
    std::mutex mutex;
    std::condition_variable changed;
    // Every call is counted, but only the first answer is kept. A second answer shows up later as
    // answers != 1.
    int answers { 0 };
    shell::Answer answer;

    // The responder holds this, so the Awaited must outlive every call of it.
    shell::Responder responder()
    {
        return shell::Responder([this](shell::Answer given) {
            std::lock_guard lock(mutex);
            if (++answers == 1)
                answer = std::move(given);
            changed.notify_all();
        });
    }
    bool wait()
    {
        std::unique_lock lock(mutex);
        // Returns false after 10 seconds without an answer, and the callers abort on that, so a
        // hang becomes a crash.
        return changed.wait_for(lock, 10s, [&] { return answers > 0; });
    }
};

struct Fixture {
    Fixture()
    {
        auto dir = std::filesystem::temp_directory_path() / ("velmora-fuzz-http-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        shell::FetchEngineOptions options;
        options.cookie_file = dir / ".cookies";
        // Each body chunk is dropped and its delivered callback runs at once, so the engine never
        // waits on a consumer.
        options.sink = [](std::uint64_t, std::vector<std::uint8_t>, shell::UniqueFunction<void()> delivered) {
            if (delivered)
                delivered();
        };
        // The server closes every connection after its answer, so this wait never runs out;
        // it stays below the answers' own limit.
        options.send_ahead_wait = 5s;
        auto started = shell::FetchEngine::start(std::move(options));
        if (started.is_error())
            std::abort();
        engine = started.release_value();
    }
    RawServer server;
    std::unique_ptr<shell::FetchEngine> engine;
};

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // One engine and one server serve every input. The live_transfers checks keep one run's
    // transfer from leaking into the next.
    static Fixture fixture;
    fixture.server.set(std::string(reinterpret_cast<char const*>(data), size));
    auto const origin = "http://127.0.0.1:" + std::to_string(fixture.server.port);

    shell::FetchRequest request;
    request.method = "GET";
    request.url = origin + "/fuzz";
    request.origin = "velmora://localhost";
    request.max_redirections = 2;
    // Allowing any path on this origin lets the request pass the scope check and reach the raw
    // server.
    request.scopes.command.allow.push_back(shell::Json(origin + "/*"));
    std::uint64_t id = 0;
    // When the size leaves 2 modulo 3, the fetch may bring its send ahead. The id comes back as
    // decimal text. An ahead answer must name fetch_send with this rid and carry a value holding a
    // rid. Any embedded body must end with the message ["u", "", 1]. Once that is checked the
    // transfer must already be gone, and this input is finished.
    if (size % 3 == 2) {
        Awaited fetched;
        fixture.engine->fetch(std::move(request), fetched.responder(), true);
        if (!fetched.wait() || !fetched.answer.ok)
            std::abort();
        id = std::stoull(fetched.answer.json);
        if (!fetched.answer.ahead.empty()) {
            auto given = shell::Json::parse(fetched.answer.ahead, nullptr, false);
            if (given.is_discarded() || given["cmd"] != "plugin:http|fetch_send" || given["rid"] != id || !given["value"].is_object()
                || !given["value"].contains("rid"))
                std::abort();
            if (given.contains("ahead")) {
                auto const& body = given["ahead"];
                if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array() || body["messages"].back() != shell::Json::array({ "u", "", 1 }))
                    std::abort();
            }
            if (fixture.engine->live_transfers() != 0)
                std::abort();
            return 0;
        }
    } else {
        // Without the ahead flag, fetch returns the id directly.
        id = fixture.engine->fetch(std::move(request));
    }

    Awaited sent;
    // Odd sizes ask the send to bring the body ahead.
    bool const ahead = size % 2 == 1;
    fixture.engine->send(id, sent.responder(), ahead);
    if (!sent.wait())
        std::abort();
    // An ahead answer is only allowed when it was asked for. It must be ok and end its messages
    // with ["u", "", 1].
    if (!sent.answer.ahead.empty()) {
        auto given = shell::Json::parse(sent.answer.ahead, nullptr, false);
        if (!ahead || !sent.answer.ok || given.is_discarded() || !given["messages"].is_array() || given["messages"].back() != shell::Json::array({ "u", "", 1 }))
            std::abort();
    } else if (sent.answer.ok) {
        // A plain success names the response rid. One read_body call on it must be answered too.
        auto answer = shell::Json::parse(sent.answer.json, nullptr, false);
        if (answer.is_discarded() || !answer.contains("rid"))
            std::abort();
        Awaited body;
        fixture.engine->read_body(answer["rid"].get<std::uint64_t>(), 1, body.responder());
        if (!body.wait())
            std::abort();
    }
    // Both answered; nothing of this request may stay behind.
    for (int i = 0; i < 200 && fixture.engine->live_transfers() != 0; ++i)
        std::this_thread::sleep_for(1ms);
    if (fixture.engine->live_transfers() != 0 || sent.answers != 1)
        std::abort();
    return 0;
}
