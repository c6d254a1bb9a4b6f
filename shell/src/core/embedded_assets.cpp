/*
 * Serves page files compiled into the program as brotli streams. find hashes a key with the
 * table's seed to one slot, follows the slot to an entry and confirms the key; get_asset decodes
 * that entry's stream into a freshly sized buffer. list_assets hands out views of the stored,
 * still compressed bytes, and csp_hashes_for merges the table-wide hashes with those listed for
 * one page.
 */
#include "core/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace shell {

namespace {

constexpr std::size_t CHUNK_SIZE = 4096;

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<std::uint8_t const> stored, std::size_t expected_size)
{
    // Owned with the destroying deleter, so the decoder is released on every return path below.
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder { BrotliDecoderCreateInstance(nullptr, nullptr, nullptr) };
    if (!decoder)
        return std::nullopt;

    // Decoded straight into the result: sized once from the known length, grown only when a
    // stream yields more than that.
    std::vector<std::uint8_t> plain(std::max(expected_size, CHUNK_SIZE));
    std::size_t written = 0;

    // The stored bytes already sit in constant memory, so the 4 KiB input window is a view
    // onto them rather than a copy.
    std::size_t offset = 0;
    std::size_t available_in = 0;
    std::uint8_t const* next_in = nullptr;
    for (;;) {
        // The next input window is offered only once the decoder has consumed the last one: 10000
        // stored bytes go in as 4096, 4096 and 1808.
        if (available_in == 0 && offset < stored.size()) {
            next_in = stored.data() + offset;
            available_in = std::min(CHUNK_SIZE, stored.size() - offset);
            offset += available_in;
        }
        // A full buffer doubles before each call, so the decoder always has room: with no expected
        // size it starts at 4096 and grows to 8192, 16384 and so on.
        if (written == plain.size())
            plain.resize(plain.size() * 2);
        std::size_t available_out = plain.size() - written;
        std::uint8_t* next_out = plain.data() + written;
        auto const status = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // The decoder advances next_out itself; the written count is read back from it.
        written = static_cast<std::size_t>(next_out - plain.data());
        switch (status) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            plain.resize(written);
            return plain;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            // Input all handed over yet the decoder still wants more means the stream is
            // truncated.
            if (offset >= stored.size())
                return std::nullopt; // the stream stops before its last block
            break;
        case BROTLI_DECODER_RESULT_ERROR:
            return std::nullopt;
        }
    }
}

EmbeddedEntry const* EmbeddedAssets::find(std::string_view key) const
{
    if (m_table.slots.empty())
        return nullptr;
    // A key that was never in the table can still land on an occupied slot, hence the key
    // comparison before returning the entry.
    auto const slot = m_table.slots[asset_key_hash(m_table.seed, key) % m_table.slots.size()];
    if (slot == EmbeddedAssetTable::NO_ENTRY || slot >= m_table.entries.size())
        return nullptr;
    auto const& entry = m_table.entries[slot];
    return entry.key == key ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get_asset(std::string_view key) const
{
    auto const* entry = find(key);
    if (!entry)
        return std::nullopt;
    return brotli_decompress(entry->stored, entry->plain_size);
}

std::vector<AssetView> EmbeddedAssets::list_assets() const
{
    std::vector<AssetView> views;
    views.reserve(m_table.entries.size());
    for (auto const& entry : m_table.entries)
        views.push_back({ entry.key, entry.stored });
    return views;
}

std::vector<CspHash> EmbeddedAssets::csp_hashes_for(std::string_view page_key) const
{
    // Table-wide hashes come first, then those of every page row whose key matches; duplicates are
    // kept.
    std::vector<CspHash> hashes(m_table.csp_hashes.begin(), m_table.csp_hashes.end());
    for (auto const& page : m_table.page_csp_hashes) {
        if (page.page_key == page_key)
            hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
    }
    return hashes;
}

}
