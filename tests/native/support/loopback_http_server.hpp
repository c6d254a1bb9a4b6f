/*
 * Serves HTTP/1.1 on a kernel-chosen port of 127.0.0.1. One acceptor thread polls the listening
 * socket and a wake pipe, and each accepted socket gets its own worker thread. The worker parses
 * request heads and Content-Length bodies, records each request under the shared mutex, then hands
 * it with a Connection to the test's handler. Handlers write raw bytes through the Connection, can
 * reset the socket, or block on a named hold until the test calls release. stop, also run by the
 * destructor, sets the stopping flag, shuts every open socket, wakes held handlers and the
 * acceptor, then joins all threads before closing its descriptors.
 */
#pragma once

// A small threaded HTTP/1.1 server on 127.0.0.1 for tests: each test answers requests with
// its own handler, which writes raw bytes and so can stream, stall, redirect or reset.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

// Compares bytes case-insensitively, as header names need; strings of different length are unequal
// before any byte is looked at.
inline bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// One request as a worker parsed it; headers keep arrival order and their own case, and a repeated
// name stays as separate entries.
struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Every value whose name matches case-insensitively, in arrival order, or an empty vector when
    // the header is absent.
    std::vector<std::string> values(std::string_view name) const
    {
        std::vector<std::string> found;
        for (auto const& [key, value] : headers) {
            if (iequals(key, name))
                found.push_back(value);
        }
        return found;
    }
    // For a repeated header only the first value is given, e.g. two Accept lines yield the first
    // one's value.
    std::optional<std::string> header(std::string_view name) const
    {
        auto found = values(name);
        if (found.empty())
            return std::nullopt;
        return found.front();
    }
};

// A full response with a Content-Length.
inline std::string http_response(int status, std::string_view reason, std::vector<std::pair<std::string, std::string>> const& headers, std::string_view body)
{
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (auto const& [name, value] : headers)
        text += name + ": " + value + "\r\n";
    // 204 and 304 answers carry no Content-Length line; the given body is still appended as is.
    if (status != 204 && status != 304)
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    return text;
}

class LoopbackHttpServer;

// The handler's side of one accepted socket; serve owns and closes the descriptor, and m_closed
// tells serve not to read another request after the handler returns.
class Connection {
public:
    Connection(LoopbackHttpServer& server, int fd)
        : m_server(server)
        , m_fd(fd)
    {
    }

    // False once the peer has gone.
    bool write(std::string_view bytes)
    {
        // send can take fewer bytes than asked, so each pass drops what went out; MSG_NOSIGNAL
        // turns a write to a gone peer into an error instead of SIGPIPE, and EINTR retries.
        while (!bytes.empty()) {
            auto sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }
    // Aborts the connection with a TCP reset.
    void reset()
    {
        // A zero linger time makes the close that serve does later abortive, discarding unsent
        // data; setting m_closed keeps serve from reading further.
        linger abort { 1, 0 };
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::shutdown(m_fd, SHUT_RDWR);
        m_closed = true;
    }
    // Ends the connection after the handler returns, with serve's ordinary close rather than an
    // abort.
    void close_after_response() { m_closed = true; }
    bool closed() const { return m_closed; }

    // Blocks until the test releases `name` (or the server stops).
    inline void hold(std::string const& name);

private:
    // Used by hold to wait on the server's release set; stop joins every worker, so the server
    // outlives each Connection.
    LoopbackHttpServer& m_server;
    int m_fd;
    bool m_closed { false };
};

class LoopbackHttpServer {
public:
    using Handler = std::function<void(RecordedRequest const&, Connection&)>;

    // Binds port 0 so the kernel picks a free port, read back with getsockname; the acceptor
    // thread starts last, once every member it reads is set.
    explicit LoopbackHttpServer(Handler handler)
        : m_handler(std::move(handler))
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int yes = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listen, 64) != 0)
            throw std::runtime_error("the test server cannot listen on 127.0.0.1");
        socklen_t length = sizeof address;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // The pipe exists only to wake the acceptor's poll: stop writes one byte to its write end.
        if (::pipe2(m_wake, O_CLOEXEC) != 0)
            throw std::runtime_error("the test server cannot make a pipe");
        m_acceptor = std::thread([this] { accept_loop(); });
    }

    ~LoopbackHttpServer() { stop(); }

    // The flag, tested and set under the mutex, makes a second call, such as the destructor's
    // after an explicit stop, return at once.
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            m_stopping = true;
            // Shutting the open sockets makes workers blocked in recv see 0 and leave their loops.
            for (int fd : m_open)
                ::shutdown(fd, SHUT_RDWR);
        }
        // Wakes handlers blocked in hold, whose predicate also accepts m_stopping.
        m_released.notify_all();
        [[maybe_unused]] auto ignored = ::write(m_wake[1], "x", 1);
        // The acceptor is joined first because it is the only thread that adds to m_workers.
        m_acceptor.join();
        for (auto& worker : m_workers)
            worker.join();
        ::close(m_listen);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    std::uint16_t port() const { return m_port; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string url(std::string_view path) const { return origin() + std::string(path); }

    // Returns a copy made under the mutex, so a test can read it while workers keep appending.
    std::vector<RecordedRequest> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // Counts accepted sockets, not requests: three keep-alive requests on one socket give 1, three
    // separate sockets give 3.
    std::size_t connections() const { return m_connections.load(); }

    // Released names are never removed, so a hold that starts after its release returns at once.
    void release(std::string const& name)
    {
        {
            std::lock_guard lock(m_mutex);
            m_released_names.insert(name);
        }
        m_released.notify_all();
    }

    // For handlers: true when the test has released `name` (or the server stops).
    void wait_released(std::string const& name)
    {
        std::unique_lock lock(m_mutex);
        m_released.wait(lock, [&] { return m_stopping || m_released_names.contains(name); });
    }
    // For tests: waits until `count` requests have arrived; false if the server stopped first.
    bool wait_for_requests(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_mutex);
        // The predicate counts every request recorded so far, not only new ones; the result is
        // false only when limit passes first.
        return m_arrived.wait_for(lock, limit, [&] { return m_requests.size() >= count; });
    }

private:
    void accept_loop()
    {
        for (;;) {
            pollfd fds[2] = { { m_listen, POLLIN, 0 }, { m_wake[0], POLLIN, 0 } };
            // poll waits without a timeout on both the listener and the wake pipe; an interrupted
            // wait is retried.
            if (::poll(fds, 2, -1) < 0 && errno == EINTR)
                continue;
            // Any event on the pipe ends the loop, even if a connection is waiting too.
            if (fds[1].revents)
                return;
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // Taking the mutex here orders this against stop: once the flag is set no socket or
            // worker is added, so stop's joins cover every worker.
            std::lock_guard lock(m_mutex);
            if (m_stopping) {
                ::close(fd);
                return;
            }
            // Handlers write a head and a body apart; Nagle's wait for the first ACK would add
            // a delayed-ACK pause to every small answer.
            int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            ++m_connections;
            m_open.insert(fd);
            m_workers.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd)
    {
        Connection connection(*this, fd);
        std::string buffer;
        // Each recv reads up to 64 KiB into chunk; buffer keeps bytes past one request for the
        // next request on the same socket.
        char chunk[65536];
        while (!connection.closed()) {
            auto head_end = buffer.find("\r\n\r\n");
            // Reads until a whole head, ended by an empty line, is buffered; recv returning 0 or
            // an error ends the connection.
            if (head_end == std::string::npos) {
                auto got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0)
                    break;
                buffer.append(chunk, static_cast<std::size_t>(got));
                continue;
            }
            RecordedRequest request;
            std::string_view head(buffer.data(), head_end);
            auto line_end = head.find("\r\n");
            auto request_line = head.substr(0, line_end);
            // The request line splits at its first two spaces: "GET /a HTTP/1.1" gives method GET
            // and target /a.
            auto first_space = request_line.find(' ');
            auto second_space = request_line.find(' ', first_space + 1);
            request.method = std::string(request_line.substr(0, first_space));
            request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
            std::size_t content_length = 0;
            // Each pass takes the text between one CRLF and the next; the head excludes its final
            // empty line, so the last header has no CRLF after it and next is npos.
            while (line_end != std::string_view::npos && line_end < head.size()) {
                auto next = head.find("\r\n", line_end + 2);
                auto line = head.substr(line_end + 2, next == std::string_view::npos ? std::string_view::npos : next - line_end - 2);
                line_end = next;
                auto colon = line.find(':');
                if (colon == std::string_view::npos)
                    continue;
                auto value = line.substr(colon + 1);
                // Only leading spaces are dropped from a value; trailing ones stay.
                while (!value.empty() && value.front() == ' ')
                    value.remove_prefix(1);
                request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
                if (iequals(line.substr(0, colon), "content-length"))
                    content_length = std::stoul(std::string(value));
            }
            // Drops the head and its four-byte CRLFCRLF, so buffer now starts at the body.
            buffer.erase(0, head_end + 4);
            // Reads until the body is whole; a peer that closes early leaves a shorter body.
            while (buffer.size() < content_length) {
                auto got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0)
                    break;
                buffer.append(chunk, static_cast<std::size_t>(got));
            }
            // With Content-Length 5 and "helloGET ..." buffered, the body is "hello" and the rest
            // stays for the next request.
            request.body = buffer.substr(0, std::min(content_length, buffer.size()));
            buffer.erase(0, request.body.size());
            {
                // The request is recorded before the handler runs, so a test in wait_for_requests
                // sees it even while the handler holds.
                std::lock_guard lock(m_mutex);
                m_requests.push_back(request);
            }
            m_arrived.notify_all();
            m_handler(request, connection);
            // A client's Connection: close ends the loop after the handler has answered.
            auto close_requested = request.header("connection");
            if (close_requested && iequals(*close_requested, "close"))
                break;
        }
        // The descriptor leaves m_open and is closed under the mutex, so stop never shuts a number
        // that the kernel has already handed to another socket.
        std::lock_guard lock(m_mutex);
        m_open.erase(fd);
        ::close(fd);
    }

    Handler m_handler;
    int m_listen { -1 };
    // Index 0 is the read end the acceptor polls, index 1 the end stop writes.
    int m_wake[2] { -1, -1 };
    std::uint16_t m_port { 0 };
    std::thread m_acceptor;
    std::vector<std::thread> m_workers;
    // Atomic so connections() can read it without the mutex.
    std::atomic<std::size_t> m_connections { 0 };

    // Guards the release set, m_open, m_requests, m_stopping and the growth of m_workers.
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    std::condition_variable m_arrived;
    std::set<std::string> m_released_names;
    std::set<int> m_open;
    std::vector<RecordedRequest> m_requests;
    bool m_stopping { false };
};

inline void Connection::hold(std::string const& name)
{
    m_server.wait_released(name);
}

// A port on 127.0.0.1 that nothing listens on, for a service that is down.
inline std::uint16_t closed_port()
{
    // Binds port 0 for a free port from the kernel, then closes the socket without listening, so a
    // connection to that port is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}
