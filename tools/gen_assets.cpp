// Build-time generator of the embedded asset table.
//
//     gen_assets [--namespace NAME] <dist-dir> <out.cpp> [<icon.rgba>]
//
// Every file under <dist-dir> becomes an entry keyed "/" + its path relative to that folder.
// Files with identical contents share one brotli stream. The output is a C++ source that
// defines make_embedded_assets() and embedded_default_window_icon() (see
// shell/src/core/embedded_assets.hpp); the same inputs always give the same bytes.

#include "core/embedded_assets.hpp"
#include "generator_support.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int BROTLI_QUALITY = 11;
constexpr int BROTLI_WINDOW_BITS = 22;
constexpr std::size_t ICON_SIZE = 32;
constexpr std::size_t ICON_BYTES = ICON_SIZE * ICON_SIZE * 4;
constexpr std::size_t BYTES_PER_LINE = 64;

using velmora::tools::Failure;
using velmora::tools::string_literal;

struct Blob {
    std::string stored;
    std::size_t plain_size { 0 };
};

struct Entry {
    std::string key;
    std::size_t blob { 0 };
};

std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Failure { "cannot read " + path.string() };
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// The streaming encoder is used even for small files: the one-shot call writes an empty
// input as a bare 16-bit-window stream, and every value must declare the 22-bit window.
std::string brotli_compress(std::string_view plain)
{
    std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> encoder {
        BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance
    };
    if (!encoder)
        throw Failure { "cannot create a brotli encoder" };
    BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, BROTLI_QUALITY);
    BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, BROTLI_WINDOW_BITS);
    BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_MODE, BROTLI_MODE_GENERIC);
    BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_SIZE_HINT, static_cast<std::uint32_t>(std::min<std::size_t>(plain.size(), 1U << 30)));

    std::string stored;
    auto const* next_in = reinterpret_cast<std::uint8_t const*>(plain.data());
    std::size_t available_in = plain.size();
    while (!BrotliEncoderIsFinished(encoder.get())) {
        std::uint8_t buffer[1 << 16];
        std::uint8_t* next_out = buffer;
        std::size_t available_out = sizeof buffer;
        if (!BrotliEncoderCompressStream(encoder.get(), BROTLI_OPERATION_FINISH, &available_in, &next_in, &available_out, &next_out, nullptr))
            throw Failure { "brotli compression failed" };
        stored.append(reinterpret_cast<char const*>(buffer), next_out - buffer);
    }
    return stored;
}

std::string csp_sha256(std::string_view plain)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (!EVP_Digest(plain.data(), plain.size(), digest, &digest_size, EVP_sha256(), nullptr))
        throw Failure { "SHA-256 failed" };
    std::string base64(4 * ((digest_size + 2) / 3) + 1, '\0');
    auto const written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(digest_size));
    base64.resize(static_cast<std::size_t>(written));
    return "'sha256-" + base64 + "'";
}

void append_literal(std::string& out, std::string_view bytes)
{
    std::size_t start = 0;
    do {
        out += "    " + string_literal(bytes.substr(start, BYTES_PER_LINE)) + "\n";
        start += BYTES_PER_LINE;
    } while (start < bytes.size());
}

struct PerfectHash {
    std::uint64_t seed { 0 };
    std::vector<std::uint32_t> slots;
};

PerfectHash choose_perfect_hash(std::vector<Entry> const& entries)
{
    for (std::size_t slot_count = std::bit_ceil(std::max<std::size_t>(1, entries.size() * 2));; slot_count *= 2) {
        for (std::uint64_t seed = 0; seed < (1U << 20); ++seed) {
            PerfectHash candidate { seed, std::vector<std::uint32_t>(slot_count, shell::EmbeddedAssetTable::NO_ENTRY) };
            bool collision_free = true;
            for (std::size_t index = 0; index < entries.size() && collision_free; ++index) {
                auto& slot = candidate.slots[shell::asset_key_hash(seed, entries[index].key) % slot_count];
                collision_free = slot == shell::EmbeddedAssetTable::NO_ENTRY;
                slot = static_cast<std::uint32_t>(index);
            }
            if (collision_free)
                return candidate;
        }
    }
}

bool is_qualified_name(std::string_view name)
{
    std::size_t start = 0;
    for (;;) {
        auto const end = name.find("::", start);
        auto const part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || (part[0] >= '0' && part[0] <= '9'))
            return false;
        for (char c : part) {
            if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
                return false;
        }
        if (end == std::string_view::npos)
            return true;
        start = end + 2;
    }
}

std::string generate(fs::path const& dist, std::optional<fs::path> const& icon_path, std::string const& name_space)
{
    if (!fs::is_directory(dist))
        throw Failure { dist.string() + " is not a folder" };

    std::optional<std::string> icon;
    if (icon_path) {
        icon = read_file(*icon_path);
        if (icon->size() != ICON_BYTES)
            throw Failure { icon_path->string() + " holds " + std::to_string(icon->size()) + " bytes, not " + std::to_string(ICON_BYTES) + " of 32x32 RGBA" };
    }

    std::map<std::string, fs::path> files;
    for (auto const& item : fs::recursive_directory_iterator(dist)) {
        if (item.is_regular_file())
            files.emplace("/" + item.path().lexically_relative(dist).generic_string(), item.path());
    }
    if (files.empty())
        throw Failure { dist.string() + " holds no files" };

    std::vector<Blob> blobs;
    std::vector<Entry> entries;
    std::map<std::string, std::size_t> blob_of_content;
    std::optional<std::string> script_hash;
    for (auto const& [key, path] : files) {
        auto plain = read_file(path);
        if (key.starts_with("/assets/") && key.ends_with(".js")) {
            if (script_hash)
                throw Failure { "more than one script bundle under /assets/ (" + key + ")" };
            script_hash = csp_sha256(plain);
        }
        auto [known, inserted] = blob_of_content.try_emplace(plain, blobs.size());
        if (inserted)
            blobs.push_back({ brotli_compress(plain), plain.size() });
        entries.push_back({ key, known->second });
    }
    if (!script_hash)
        throw Failure { "no script bundle (*.js) under " + (dist / "assets").string() };

    auto const hash = choose_perfect_hash(entries);

    std::string out;
    out += "// Generated by gen_assets from the web build's output; do not edit.\n\n";
    out += "#include \"core/embedded_assets.hpp\"\n\n#include <shell/context.hpp>\n\n";
    out += "namespace " + name_space + " {\n\nnamespace {\n\n";
    for (std::size_t index = 0; index < blobs.size(); ++index) {
        out += "// " + std::to_string(blobs[index].plain_size) + " bytes once decompressed.\n";
        out += "constexpr unsigned char BLOB_" + std::to_string(index) + "[" + std::to_string(blobs[index].stored.size() + 1) + "] =\n";
        append_literal(out, blobs[index].stored);
        out += "    ;\n\n";
    }
    out += "constexpr shell::EmbeddedEntry ENTRIES[] = {\n";
    for (auto const& entry : entries) {
        out += "    { std::string_view { " + string_literal(entry.key) + ", " + std::to_string(entry.key.size()) + " }, ";
        out += "{ BLOB_" + std::to_string(entry.blob) + ", " + std::to_string(blobs[entry.blob].stored.size()) + " }, ";
        out += std::to_string(blobs[entry.blob].plain_size) + " },\n";
    }
    out += "};\n\n";
    out += "constexpr std::uint32_t SLOTS[] = {";
    for (std::size_t index = 0; index < hash.slots.size(); ++index) {
        out += index % 8 == 0 ? "\n    " : " ";
        out += hash.slots[index] == shell::EmbeddedAssetTable::NO_ENTRY ? "shell::EmbeddedAssetTable::NO_ENTRY" : std::to_string(hash.slots[index]);
        out += ",";
    }
    out += "\n};\n\n";
    out += "constexpr shell::CspHash CSP_HASHES[] = {\n";
    out += "    { shell::CspHashKind::Script, " + string_literal(*script_hash) + " },\n";
    out += "};\n\n";
    out += "constexpr shell::EmbeddedAssetTable TABLE {\n";
    out += "    .entries = ENTRIES,\n";
    out += "    .slots = SLOTS,\n";
    out += "    .seed = " + std::to_string(hash.seed) + "ULL,\n";
    out += "    .csp_hashes = CSP_HASHES,\n";
    out += "    .page_csp_hashes = {},\n";
    out += "};\n\n";
    if (icon) {
        out += "constexpr unsigned char ICON[" + std::to_string(ICON_BYTES + 1) + "] =\n";
        append_literal(out, *icon);
        out += "    ;\n\n";
    }
    out += "}\n\n";
    out += "std::unique_ptr<shell::Assets> make_embedded_assets()\n{\n";
    out += "    return std::make_unique<shell::EmbeddedAssets>(TABLE);\n}\n\n";
    out += "shell::Icon embedded_default_window_icon()\n{\n";
    if (icon)
        out += "    return { std::span<std::uint8_t const>(ICON, " + std::to_string(ICON_BYTES) + "), " + std::to_string(ICON_SIZE) + ", " + std::to_string(ICON_SIZE) + " };\n";
    else
        out += "    return {};\n";
    out += "}\n\n}\n";
    return out;
}

int usage()
{
    std::cerr << "usage: gen_assets [--namespace NAME] <dist-dir> <out.cpp> [<icon.rgba>]\n";
    return 2;
}

}

int main(int argc, char** argv)
{
    std::vector<std::string_view> args(argv + 1, argv + argc);
    std::string name_space = "velmora::generated";
    if (args.size() >= 2 && args[0] == "--namespace") {
        name_space = args[1];
        args.erase(args.begin(), args.begin() + 2);
        if (!is_qualified_name(name_space)) {
            std::cerr << "gen_assets: not a namespace name: " << name_space << "\n";
            return 2;
        }
    }
    if (args.size() < 2 || args.size() > 3)
        return usage();

    try {
        std::optional<fs::path> icon;
        if (args.size() == 3)
            icon = fs::path(args[2]);
        velmora::tools::replace_file(fs::path(args[1]), generate(fs::path(args[0]), icon, name_space));
    } catch (Failure const& failure) {
        std::cerr << "gen_assets: " << failure.message << "\n";
        return 1;
    } catch (fs::filesystem_error const& error) {
        std::cerr << "gen_assets: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
