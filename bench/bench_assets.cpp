// Serving the script bundle: the asset table's own decode (streaming, on every request)
// against one-shot BrotliDecoderDecompress of the same stored bytes and against `brotli -d`.
// Rounds interleave the three; prints one line: BENCH_ASSETS {json}
#include "core/embedded_assets.hpp"

#include <brotli/decode.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds elapsed since start on the steady clock, as a fractional double.
double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Formats values as a JSON array. For example, {1.5, 2} gives "[1.500000,2.000000]". A comma is
// added only once out holds more than the opening bracket.
std::string list(std::vector<double> const& values)
{
    std::string out = "[";
    for (auto value : values)
        out += (out.size() > 1 ? "," : "") + std::to_string(value);
    return out + "]";
}

}

int main(int argc, char** argv)
{
    // Rounds default to 15. A non-numeric argument gives 0 through atoi, and then every timing
    // array prints empty.
    int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    auto const assets = velmora::generated::make_embedded_assets();
    // The stored compressed bytes are reachable only through the concrete table type. When the
    // factory returns another Assets type, table is null and the bench exits with status 1.
    auto const* table = dynamic_cast<shell::EmbeddedAssets const*>(assets.get());
    std::string key;
    // When several scripts under /assets/ match, the last one listed is the one measured.
    for (auto const& view : assets->list_assets())
        if (view.key.starts_with("/assets/") && view.key.ends_with(".js"))
            key = std::string(view.key);
    auto const* entry = table ? table->find(key) : nullptr;
    if (!entry) {
        std::fprintf(stderr, "bench_assets: no script bundle in the table\n");
        return 1;
    }
    auto const stored = entry->stored;
    // One decode through the table learns the plain size that every later decode is checked
    // against.
    std::size_t const plain_size = assets->get_asset(key)->size();

    // The pid in the name keeps concurrent runs from writing the same file.
    auto file = fs::temp_directory_path() / ("velmora-bench-bundle-" + std::to_string(::getpid()) + ".br");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<char const*>(stored.data()), static_cast<std::streamsize>(stored.size()));
    // Started directly (no shell), its output dropped, as a user would pipe it.
    auto run_cli = [&file] {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        std::string path = file.string();
        char arg0[] = "brotli", arg1[] = "-d", arg2[] = "-c";
        char* args[] = { arg0, arg1, arg2, path.data(), nullptr };
        pid_t pid = 0;
        // status stays -1 when the spawn fails, so run_cli reports false without waiting.
        int status = -1;
        if (posix_spawnp(&pid, "brotli", &actions, nullptr, args, environ) == 0)
            waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
        return status == 0;
    };
    // This first run both warms the command up and checks that a brotli command exists. Without
    // one, the CLI peer is left out and its array prints empty.
    bool const have_cli = run_cli();

    std::vector<double> table_ms, oneshot_ms, cli_ms;
    // Each decode writes into memory of its own, allocated inside its timing, as a request's
    // decode does; the order of the three turns every round.
    auto table_decode = [&] {
        auto start = Clock::now();
        auto plain = assets->get_asset(key);
        table_ms.push_back(ms_since(start));
        return plain && plain->size() == plain_size;
    };
    auto oneshot_decode = [&] {
        auto start = Clock::now();
        // The output buffer is sized to the known plain size, so a stream that decodes to more
        // than that fails.
        std::vector<std::uint8_t> out(plain_size);
        std::size_t size = out.size();
        bool ok = BrotliDecoderDecompress(stored.size(), stored.data(), &size, out.data()) == BROTLI_DECODER_RESULT_SUCCESS && size == plain_size;
        oneshot_ms.push_back(ms_since(start));
        return ok;
    };
    auto cli_decode = [&] {
        auto start = Clock::now();
        bool ok = run_cli();
        cli_ms.push_back(ms_since(start));
        return ok;
    };
    std::vector<std::function<bool()>> peers { table_decode, oneshot_decode };
    if (have_cli)
        peers.push_back(cli_decode);
    for (int round = 0; round < rounds; ++round) {
        // The start index rotates with the round. With three peers, round 0 runs table, oneshot,
        // cli; round 1 runs oneshot, cli, table; round 2 runs cli, table, oneshot.
        for (std::size_t i = 0; i < peers.size(); ++i)
            if (!peers[(i + static_cast<std::size_t>(round)) % peers.size()]())
                return 1;
    }
    fs::remove(file);
    std::printf("BENCH_ASSETS {\"key\":\"%s\",\"stored_bytes\":%zu,\"plain_bytes\":%zu,\"table\":%s,\"oneshot\":%s,\"cli\":%s}\n", key.c_str(), stored.size(), plain_size,
        list(table_ms).c_str(), list(oneshot_ms).c_str(), list(cli_ms).c_str());
    return 0;
}
