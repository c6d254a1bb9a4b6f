// What serving the script bundle costs: a fresh decompression per request, side by side with
// a plain copy of the same number of bytes (the floor for any answer that hands out a buffer).

#include "core/embedded_assets.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

std::string script_key(shell::Assets const& assets)
{
    for (auto const& view : assets.list_assets()) {
        if (view.key.starts_with("/assets/") && view.key.ends_with(".js"))
            return std::string(view.key);
    }
    throw std::runtime_error("the table holds no script bundle");
}

void get_script_bundle(benchmark::State& state)
{
    auto const assets = velmora::generated::make_embedded_assets();
    auto const key = script_key(*assets);
    std::size_t plain_size = 0;
    for (auto _ : state) {
        auto plain = assets->get_asset(key);
        plain_size = plain->size();
        benchmark::DoNotOptimize(plain->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain_size));
    state.counters["plain_bytes"] = static_cast<double>(plain_size);
}

void copy_same_size(benchmark::State& state)
{
    auto const assets = velmora::generated::make_embedded_assets();
    auto const plain = assets->get_asset(script_key(*assets)).value();
    for (auto _ : state) {
        std::vector<std::uint8_t> copy(plain.size());
        std::memcpy(copy.data(), plain.data(), plain.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
    state.counters["plain_bytes"] = static_cast<double>(plain.size());
}

}

BENCHMARK(get_script_bundle)->Unit(benchmark::kMicrosecond);
BENCHMARK(copy_same_size)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
