#pragma once

// The page's files as compiled into the program by tools/gen_assets.
//
// The generator writes one source file that fills an `EmbeddedAssetTable` with constant data
// and defines, in namespace velmora::generated (or the one given with --namespace):
//
//     std::unique_ptr<shell::Assets> make_embedded_assets();
//     shell::Icon embedded_default_window_icon();
//
// Both reference the constant data in place; nothing is copied or hashed at start-up.

#include <shell/assets.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace shell {

// Complete in <shell/context.hpp>; left incomplete here so that the generator and the shell's
// own sources need not parse that header and the JSON library behind it.
struct Icon;

struct EmbeddedEntry {
    std::string_view key;
    std::span<std::uint8_t const> stored; // one complete brotli stream
    std::size_t plain_size { 0 };          // its length once decoded, as the generator saw it
};

struct EmbeddedPageHashes {
    std::string_view page_key;
    std::span<CspHash const> hashes;
};

// Entries are found through a perfect hash chosen by the generator: `slots` has one cell per
// possible hash value, holding an index into `entries` or NO_ENTRY.
struct EmbeddedAssetTable {
    static constexpr std::uint32_t NO_ENTRY = 0xFFFF'FFFF;

    std::span<EmbeddedEntry const> entries;
    std::span<std::uint32_t const> slots;
    std::uint64_t seed { 0 };
    std::span<CspHash const> csp_hashes;
    std::span<EmbeddedPageHashes const> page_csp_hashes;
};

// Shared by the generator and the lookup, so both place a key in the same slot.
constexpr std::uint64_t asset_key_hash(std::uint64_t seed, std::string_view key)
{
    std::uint64_t hash = 0xcbf2'9ce4'8422'2325ULL ^ seed;
    for (unsigned char byte : key) {
        hash ^= byte;
        hash *= 0x0000'0100'0000'01b3ULL;
    }
    // FNV alone leaves the low bits weak; the slot index is taken from them.
    hash ^= hash >> 33;
    hash *= 0xff51'afd7'ed55'8ccdULL;
    hash ^= hash >> 33;
    hash *= 0xc4ce'b9fe'1a85'ec53ULL;
    hash ^= hash >> 33;
    return hash;
}

// Yields nothing for a stream that is damaged or ends early. `expected_size` only sizes the
// output up front; the stream alone decides what comes out.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<std::uint8_t const> stored, std::size_t expected_size = 0);

class EmbeddedAssets final : public Assets {
public:
    explicit EmbeddedAssets(EmbeddedAssetTable table)
        : m_table(table)
    {
    }

    std::optional<std::vector<std::uint8_t>> get_asset(std::string_view key) const override;
    std::vector<AssetView> list_assets() const override;
    std::vector<CspHash> csp_hashes_for(std::string_view page_key) const override;

    EmbeddedEntry const* find(std::string_view key) const;

private:
    EmbeddedAssetTable m_table;
};

}

namespace velmora::generated {

std::unique_ptr<shell::Assets> make_embedded_assets();
shell::Icon embedded_default_window_icon();

}
