#pragma once

// TLS servers on 127.0.0.1 with a certificate made for the test: `openssl s_server` for the
// handshake alone, and Node's built-in HTTP/2 server for whole exchanges. Each runs as a child
// started with an argument vector and ended by its own process id.

#include <shell/process.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

// The current environment, passed to posix_spawn so children inherit it.
extern char** environ;

namespace test_support {

// Walks PATH entries split at colons: "/usr/local/bin::/bin" tries /usr/local/bin, then the
// current directory for the empty entry, then /bin; the first executable match wins, and running
// out throws.
inline std::filesystem::path find_program(std::string const& name)
{
    char const* path = std::getenv("PATH");
    std::string directories = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        auto end = directories.find(':', start);
        auto directory = directories.substr(start, end == std::string::npos ? std::string::npos : end - start);
        auto candidate = std::filesystem::path(directory.empty() ? "." : directory) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            throw std::runtime_error(name + " is not on the PATH");
        start = end + 1;
    }
}

struct Certificate {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

// A self-signed certificate for 127.0.0.1.
inline Certificate make_certificate(std::filesystem::path const& directory)
{
    Certificate made { directory / "server.pem", directory / "server.key" };
    auto run = shell::run_to_completion(find_program("openssl"),
        { "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
            "-keyout", made.key.string(), "-out", made.certificate.string() });
    // Either a failure to run openssl or a non-zero exit throws.
    if (run.is_error() || run.value().exit_code != 0)
        throw std::runtime_error("openssl could not make a certificate");
    return made;
}

// A child whose standard output is read until it names the port it listens on.
class ListeningChild {
public:
    ListeningChild(std::filesystem::path const& program, std::vector<std::string> arguments, std::string const& marker)
    {
        int output[2];
        // Both pipe ends are close-on-exec; the copy dup2 makes as the child's standard output
        // does not inherit that flag, so only that copy stays open in the child.
        if (::pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe for " + program.string());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child reads nothing on standard input and its diagnostics are discarded.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // argv[0] is the program's path, and argv points into these strings, which live until
        // posix_spawn returns.
        arguments.insert(arguments.begin(), program.string());
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        int spawned = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        m_output = output[0];
        if (spawned != 0) {
            m_pid = -1;
            throw std::runtime_error(program.string() + " could not start");
        }
        std::string text;
        char chunk[256];
        std::size_t at = std::string::npos;
        // Keeps reading until the marker and a newline after it are both in, so the whole port
        // number is there.
        while ((at = text.find(marker)) == std::string::npos || text.find('\n', at) == std::string::npos) {
            auto got = ::read(m_output, chunk, sizeof chunk);
            // A throwing constructor runs no destructor, so the child is stopped here before
            // throwing.
            if (got <= 0) {
                stop();
                throw std::runtime_error(program.string() + " did not start listening");
            }
            text.append(chunk, static_cast<std::size_t>(got));
        }
        m_port = static_cast<std::uint16_t>(std::stoi(text.substr(at + marker.size())));
    }

    ~ListeningChild() { stop(); }
    ListeningChild(ListeningChild const&) = delete;
    ListeningChild& operator=(ListeningChild const&) = delete;

    std::uint16_t port() const { return m_port; }

private:
    // SIGTERM and then waitpid, so no zombie remains; resetting both members to -1 makes a second
    // call do nothing.
    void stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_output >= 0) {
            ::close(m_output);
            m_output = -1;
        }
    }

    pid_t m_pid { -1 };
    int m_output { -1 };
    std::uint16_t m_port { 0 };
};

// Completes no exchange the client would accept unless it trusts the certificate.
class OpenSslServer {
public:
    explicit OpenSslServer(std::filesystem::path const& directory)
        : m_certificate(make_certificate(directory))
        , m_child(find_program("openssl"),
              { "s_server", "-accept", "127.0.0.1:0", "-cert", m_certificate.certificate.string(), "-key", m_certificate.key.string(), "-www" },
              "ACCEPT 127.0.0.1:")
    {
    }

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(m_child.port()); }
    std::filesystem::path const& certificate() const { return m_certificate.certificate; }

private:
    Certificate m_certificate;
    ListeningChild m_child;
};

// HTTP/2 only (no HTTP/1.1 fallback). "/echo" answers a JSON record of the request as the
// server saw it and sets a cookie; "/bytes?size=N" sends N bytes of `pattern_byte` from
// offset 0, minding the stream's flow control.
class Http2Server {
public:
    // write_script runs inside the initializer, so the script exists before node starts; the
    // script prints "LISTENING " and the port, which ListeningChild reads.
    explicit Http2Server(std::filesystem::path const& directory)
        : m_certificate(make_certificate(directory))
        , m_child(find_program("node"), { write_script(directory).string(), m_certificate.certificate.string(), m_certificate.key.string() }, "LISTENING ")
    {
    }

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(m_child.port()); }
    std::filesystem::path const& certificate() const { return m_certificate.certificate; }

private:
    static std::filesystem::path write_script(std::filesystem::path const& directory)
    {
        // Overwrites any earlier script of that name in the directory.
        auto script = directory / "http2_server.js";
        std::ofstream(script) << R"JS(
const http2 = require("node:http2");
const fs = require("node:fs");
const [certFile, keyFile] = process.argv.slice(2);
const server = http2.createSecureServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, (req, res) => {
  const url = new URL(req.url, "https://127.0.0.1");
  if (url.pathname === "/echo") {
    res.setHeader("set-cookie", "over=h2; Max-Age=600; Path=/");
    res.end(JSON.stringify({ version: req.httpVersion, cookie: req.headers.cookie ?? null, origin: req.headers.origin ?? null }));
    return;
  }
  const size = Number(url.searchParams.get("size") ?? 0);
  res.writeHead(200, { "content-length": String(size) });
  let offset = 0;
  const pump = () => {
    while (offset < size) {
      const piece = Buffer.alloc(Math.min(65536, size - offset));
      for (let i = 0; i < piece.length; i++) {
        const at = offset + i;
        piece[i] = (at * 131 + Math.floor(at / 251)) & 0xff;
      }
      offset += piece.length;
      if (!res.write(piece)) return res.once("drain", pump);
    }
    res.end();
  };
  pump();
});
server.listen(0, "127.0.0.1", () => console.log("LISTENING " + server.address().port));
)JS";
        return script;
    }

    Certificate m_certificate;
    ListeningChild m_child;
};

}
