// A stand-in for moonlight.exe in tests: it records how it was started and answers as the
// test tells it.
//
// Settings are read from a JSON control file, then from the environment, which wins:
//   control file   MOONLIGHT_DOUBLE_CONTROL names it; without that variable, a file
//                  "moonlight-double.json" beside this executable is used when present
//                  (end-to-end tests, where the environment is the program's).
//   file key       environment variable             meaning
//   "log"          MOONLIGHT_DOUBLE_LOG             append {"argv": [argv[0], argv[1], ...]} and a
//                                                   line break to this file; with a control file but
//                                                   no log named, "moonlight-double.log" beside it
//   "rendezvous"   MOONLIGHT_DOUBLE_RENDEZVOUS      a folder: create a file named after the pid in
//                                                   it, then wait until it holds
//   "rendezvous_count" MOONLIGHT_DOUBLE_RENDEZVOUS_COUNT  this many files (default 2); gives up
//                                                   after 30 s with exit code 3 and a line on stderr,
//                                                   so a launch that never overlaps fails, not hangs
//   "delay_ms"     MOONLIGHT_DOUBLE_DELAY_MS        sleep this long before answering
//   "stdout"       -                                these bytes (a JSON text) go to standard output
//   "stdout_hex"   MOONLIGHT_DOUBLE_STDOUT          the same as hex digits, so any bytes are possible
//   "stderr"       -                                likewise for standard error
//   "stderr_hex"   MOONLIGHT_DOUBLE_STDERR
//   "echo"         MOONLIGHT_DOUBLE_ECHO=1          write argv[1...] as one JSON array and a line
//                                                   break to standard output, after the bytes above
//   "fds"          MOONLIGHT_DOUBLE_FDS=1           write {"fds": [open descriptors], "stdin": target of
//                                                   descriptor 0} and a line break to standard output
//   "big"          MOONLIGHT_DOUBLE_BIG             then write this many bytes to each of standard
//                                                   output ('a' to 'z' repeated) and standard error
//                                                   ('A' to 'Z' repeated), in alternating 16 KiB
//                                                   pieces, so a reader that drains one pipe only
//                                                   blocks us
//   "flood_stdout" MOONLIGHT_DOUBLE_FLOOD_STDOUT    then write this many bytes to standard output and
//   "flood_stderr" MOONLIGHT_DOUBLE_FLOOD_STDERR    this many to standard error, fast: the bytes of
//   "flood_hex"    MOONLIGHT_DOUBLE_FLOOD_HEX       "flood_hex" (default "78", "x") repeated, in
//                                                   alternating 1 MiB pieces cut from one buffer, so
//                                                   gigabytes take seconds and a reader that drains
//                                                   one pipe only blocks us
//   "signal"       MOONLIGHT_DOUBLE_SIGNAL          finally end by raising this signal
//   "exit"         MOONLIGHT_DOUBLE_EXIT            otherwise end with this exit code (default 0)

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#define STDOUT_FILENO 1
#define STDERR_FILENO 2
#else
#include <dirent.h>
#include <unistd.h>
#endif

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

std::optional<std::string> from_environment(char const* name)
{
    if (char const* value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
}

std::optional<std::string> from_file(Json const& control, char const* key)
{
    auto found = control.find(key);
    if (found == control.end() || found->is_null())
        return std::nullopt;
    if (found->is_string())
        return found->get<std::string>();
    return found->dump();
}

std::string decode_hex(std::string const& hex)
{
    std::string bytes;
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t index = 0; index + 1 < hex.size(); index += 2)
        bytes.push_back(static_cast<char>(digit(hex[index]) * 16 + digit(hex[index + 1])));
    return bytes;
}

void write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
#ifdef _WIN32
        long count = ::_write(fd, bytes.data(), static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1 << 20)));
#else
        long count = ::write(fd, bytes.data(), bytes.size());
#endif
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            std::exit(4);
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

std::string pattern(char first, std::size_t offset, std::size_t size)
{
    std::string piece(size, '\0');
    for (std::size_t index = 0; index < size; ++index)
        piece[index] = static_cast<char>(first + (offset + index) % 26);
    return piece;
}

bool rendezvous(fs::path const& folder, std::size_t count)
{
    fs::create_directories(folder);
#ifdef _WIN32
    std::ofstream(folder / std::to_string(::_getpid())).put('\n');
#else
    std::ofstream(folder / std::to_string(::getpid())).put('\n');
#endif
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
        auto present = static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
        if (present >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

fs::path own_folder()
{
#ifdef _WIN32
    wchar_t buffer[32768];
    DWORD const length = GetModuleFileNameW(nullptr, buffer, 32768);
    return fs::path(std::wstring(buffer, length)).parent_path();
#else
    std::error_code error;
    return fs::read_symlink("/proc/self/exe", error).parent_path();
#endif
}

int run(std::vector<std::string> const& argv)
{
    int const argc = static_cast<int>(argv.size());
    std::error_code error;
    fs::path const self_dir = own_folder();

    Json control = Json::object();
    std::optional<fs::path> control_path;
    if (auto named = from_environment("MOONLIGHT_DOUBLE_CONTROL"))
        control_path = *named;
    else if (fs::exists(self_dir / "moonlight-double.json", error))
        control_path = self_dir / "moonlight-double.json";
    if (control_path) {
        std::ifstream input(*control_path);
        control = Json::parse(input, nullptr, false);
        if (!control.is_object())
            control = Json::object();
    }

    auto setting = [&](char const* key, char const* variable) -> std::optional<std::string> {
        if (variable) {
            if (auto value = from_environment(variable))
                return value;
        }
        return from_file(control, key);
    };

    auto log = setting("log", "MOONLIGHT_DOUBLE_LOG");
    if (!log && control_path)
        log = (control_path->parent_path() / "moonlight-double.log").string();
    if (log) {
        Json line = { { "argv", Json::array() } };
        for (int index = 0; index < argc; ++index)
            line["argv"].push_back(argv[index]);
        std::ofstream(*log, std::ios::app) << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    }

    if (auto folder = setting("rendezvous", "MOONLIGHT_DOUBLE_RENDEZVOUS")) {
        auto count = setting("rendezvous_count", "MOONLIGHT_DOUBLE_RENDEZVOUS_COUNT");
        if (!rendezvous(*folder, count ? std::stoul(*count) : 2)) {
            write_all(STDERR_FILENO, "rendezvous timed out\n");
            return 3;
        }
    }

    if (auto delay = setting("delay_ms", "MOONLIGHT_DOUBLE_DELAY_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(*delay)));

    if (auto text = setting("stdout", nullptr))
        write_all(STDOUT_FILENO, *text);
    if (auto hex = setting("stdout_hex", "MOONLIGHT_DOUBLE_STDOUT"))
        write_all(STDOUT_FILENO, decode_hex(*hex));
    if (auto text = setting("stderr", nullptr))
        write_all(STDERR_FILENO, *text);
    if (auto hex = setting("stderr_hex", "MOONLIGHT_DOUBLE_STDERR"))
        write_all(STDERR_FILENO, decode_hex(*hex));

    auto echo = setting("echo", "MOONLIGHT_DOUBLE_ECHO");
    if (echo && *echo != "0" && *echo != "false") {
        Json arguments = Json::array();
        for (int index = 1; index < argc; ++index)
            arguments.push_back(argv[index]);
        write_all(STDOUT_FILENO, arguments.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    }

#ifndef _WIN32
    auto fds = setting("fds", "MOONLIGHT_DOUBLE_FDS");
    if (fds && *fds != "0" && *fds != "false") {
        Json report = { { "fds", Json::array() }, { "stdin", fs::read_symlink("/proc/self/fd/0", error).string() } };
        DIR* listing = ::opendir("/proc/self/fd");
        while (dirent* entry = listing ? ::readdir(listing) : nullptr) {
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(listing))
                report["fds"].push_back(std::atoi(entry->d_name));
        }
        if (listing)
            ::closedir(listing);
        std::sort(report["fds"].begin(), report["fds"].end());
        write_all(STDOUT_FILENO, report.dump() + "\n");
    }
#endif

    if (auto big = setting("big", "MOONLIGHT_DOUBLE_BIG")) {
        std::size_t const total = std::stoull(*big);
        constexpr std::size_t piece = 16 * 1024;
        for (std::size_t offset = 0; offset < total; offset += piece) {
            std::size_t const size = std::min(piece, total - offset);
            write_all(STDOUT_FILENO, pattern('a', offset, size));
            write_all(STDERR_FILENO, pattern('A', offset, size));
        }
    }

    auto flood_stdout = setting("flood_stdout", "MOONLIGHT_DOUBLE_FLOOD_STDOUT");
    auto flood_stderr = setting("flood_stderr", "MOONLIGHT_DOUBLE_FLOOD_STDERR");
    if (flood_stdout || flood_stderr) {
        std::string unit = decode_hex(setting("flood_hex", "MOONLIGHT_DOUBLE_FLOOD_HEX").value_or("78"));
        if (unit.empty())
            unit = "x";
        constexpr std::size_t piece = 1024 * 1024;
        // Long enough that a piece may start anywhere within the unit.
        std::string repeated;
        while (repeated.size() < piece + unit.size())
            repeated += unit;
        std::size_t left[2] = { flood_stdout ? std::stoull(*flood_stdout) : 0, flood_stderr ? std::stoull(*flood_stderr) : 0 };
        std::size_t written[2] = { 0, 0 };
        int const streams[2] = { STDOUT_FILENO, STDERR_FILENO };
        while (left[0] > 0 || left[1] > 0) {
            for (int index = 0; index < 2; ++index) {
                std::size_t const size = std::min(piece, left[index]);
                if (size == 0)
                    continue;
                write_all(streams[index], std::string_view(repeated).substr(written[index] % unit.size(), size));
                written[index] += size;
                left[index] -= size;
            }
        }
    }

#ifndef _WIN32
    if (auto signal_number = setting("signal", "MOONLIGHT_DOUBLE_SIGNAL")) {
        int const number = std::stoi(*signal_number);
        std::signal(number, SIG_DFL);
        std::raise(number);
    }
#endif
    auto exit_code = setting("exit", "MOONLIGHT_DOUBLE_EXIT");
    return exit_code ? std::stoi(*exit_code) : 0;
}

}

#ifdef _WIN32
// The arguments as the C runtime split the wide command line, in UTF-8.
int wmain(int argc, wchar_t** argv)
{
    // Text mode would turn "\n" into "\r\n" and change the bytes the tests compare.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> arguments;
    for (int index = 0; index < argc; ++index) {
        int const size = WideCharToMultiByte(CP_UTF8, 0, argv[index], -1, nullptr, 0, nullptr, nullptr);
        std::string text(size > 0 ? size - 1 : 0, '\0');
        if (size > 1)
            WideCharToMultiByte(CP_UTF8, 0, argv[index], -1, text.data(), size, nullptr, nullptr);
        arguments.push_back(std::move(text));
    }
    return run(arguments);
}
#else
int main(int argc, char** argv)
{
    return run(std::vector<std::string>(argv, argv + argc));
}
#endif
