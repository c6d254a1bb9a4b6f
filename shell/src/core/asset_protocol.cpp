/*
 * Answers requests on the program's own scheme from its embedded assets. The URL is reduced to a
 * decoded path, and the assets are looked up under a few candidate keys, the last always the entry
 * page. The content type comes from the bytes' signature or from the requested path's extension.
 * HTML bodies are re-encoded as well-formed UTF-8 before they are sent. Every answer carries its
 * content type and an Access-Control-Allow-Origin header naming the program's own origin. A
 * request that finds no candidate, not even the entry page, gets a plain-text 500.
 */
#include "core/asset_protocol.hpp"

#include <shell/log.hpp>
#include <shell/text.hpp>

#include <algorithm>
#include <array>
#include <optional>

namespace shell {

namespace {

constexpr std::string_view LOG_TARGET = "shell::asset_protocol";
constexpr std::string_view ENTRY_PAGE = "index.html";

using Bytes = std::span<std::uint8_t const>;

bool has_prefix(Bytes bytes, std::string_view prefix, std::size_t offset = 0)
{
    // False when the bytes end before offset + prefix.size(); the comparison is exact, case
    // included.
    if (bytes.size() < offset + prefix.size())
        return false;
    for (std::size_t index = 0; index < prefix.size(); ++index) {
        if (bytes[offset + index] != static_cast<std::uint8_t>(prefix[index]))
            return false;
    }
    return true;
}

std::uint8_t to_upper(std::uint8_t byte)
{
    return byte >= 'a' && byte <= 'z' ? static_cast<std::uint8_t>(byte - 'a' + 'A') : byte;
}

bool is_html_white_space(std::uint8_t byte)
{
    return byte == 0x09 || byte == 0x0A || byte == 0x0C || byte == 0x0D || byte == 0x20;
}

// Skips leading HTML white space, then needs one of the tags, matched without regard to case,
// followed by a space or '>'. "  <html>" matches "<HTML" at offset 2; "<pre>" does not match "<P",
// because 'r' follows.
bool looks_like_html(Bytes bytes)
{
    static constexpr std::array<std::string_view, 17> TAGS {
        "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--",
    };
    std::size_t start = 0;
    while (start < bytes.size() && is_html_white_space(bytes[start]))
        ++start;
    for (auto tag : TAGS) {
        // This also keeps the read of the byte after the tag, a few lines down, inside the data.
        if (bytes.size() <= start + tag.size())
            continue; // the tag must be followed by one more byte
        bool matches = true;
        for (std::size_t index = 0; index < tag.size() && matches; ++index)
            matches = to_upper(bytes[start + index]) == static_cast<std::uint8_t>(tag[index]);
        auto const next = bytes[start + tag.size()];
        if (matches && (next == ' ' || next == '>'))
            return true;
    }
    return false;
}

struct Signature {
    std::string_view magic;
    std::string_view type;
};

using namespace std::literals;

// Whole-prefix matches; the containers that need a second look (RIFF, ISO media, Matroska)
// are handled in sniff_content_type.
constexpr std::array SIGNATURES {
    Signature { "\x89PNG\r\n\x1A\n"sv, "image/png" },
    Signature { "\xFF\xD8\xFF"sv, "image/jpeg" },
    Signature { "GIF87a"sv, "image/gif" },
    Signature { "GIF89a"sv, "image/gif" },
    Signature { "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon" },
    Signature { "II*\x00"sv, "image/tiff" },
    Signature { "MM\x00*"sv, "image/tiff" },
    Signature { "wOFF"sv, "font/woff" },
    Signature { "wOF2"sv, "font/woff2" },
    Signature { "\x00\x01\x00\x00\x00"sv, "font/ttf" },
    Signature { "OTTO"sv, "font/otf" },
    Signature { "%PDF-"sv, "application/pdf" },
    Signature { "{\\rtf"sv, "application/rtf" },
    Signature { "PK\x03\x04"sv, "application/zip" },
    Signature { "PK\x05\x06"sv, "application/zip" },
    Signature { "PK\x07\x08"sv, "application/zip" },
    Signature { "\x1F\x8B\x08"sv, "application/gzip" },
    Signature { "\xFD" "7zXZ\x00"sv, "application/x-xz" },
    Signature { "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed" },
    Signature { "Rar!\x1A\x07"sv, "application/vnd.rar" },
    Signature { "\x28\xB5\x2F\xFD"sv, "application/zstd" },
    Signature { "\x00" "asm"sv, "application/wasm" },
    Signature { "\x7F" "ELF"sv, "application/x-executable" },
    Signature { "MZ"sv, "application/vnd.microsoft.portable-executable" },
    Signature { "OggS"sv, "audio/ogg" },
    Signature { "fLaC"sv, "audio/x-flac" },
    Signature { "ID3"sv, "audio/mpeg" },
    Signature { "\xFF\xFB"sv, "audio/mpeg" },
    Signature { "\xFF\xF3"sv, "audio/mpeg" },
    Signature { "\xFF\xF2"sv, "audio/mpeg" },
    // Byte-order marks say only that the file is text, which the extension can refine.
    Signature { "\xEF\xBB\xBF"sv, "text/plain" },
    Signature { "\xFE\xFF"sv, "text/plain" },
    Signature { "\xFF\xFE"sv, "text/plain" },
};

std::optional<std::string_view> sniff_content_type(Bytes bytes)
{
    // A RIFF file is told apart by the four bytes at offset 8; a RIFF file of any other form falls
    // through to the table and the HTML test.
    if (has_prefix(bytes, "RIFF")) {
        if (has_prefix(bytes, "WEBP", 8))
            return "image/webp";
        if (has_prefix(bytes, "WAVE", 8))
            return "audio/wav";
        if (has_prefix(bytes, "AVI ", 8))
            return "video/x-msvideo";
    }
    // ISO media carries "ftyp" at offset 4 and a brand at offset 8; a brand not listed here, such
    // as "isom", is typed video/mp4.
    if (has_prefix(bytes, "ftyp", 4) && bytes.size() >= 12) {
        if (has_prefix(bytes, "avif", 8) || has_prefix(bytes, "avis", 8))
            return "image/avif";
        if (has_prefix(bytes, "M4A ", 8))
            return "audio/mp4";
        if (has_prefix(bytes, "qt  ", 8))
            return "video/quicktime";
        return "video/mp4";
    }
    if (has_prefix(bytes, "\x1A\x45\xDF\xA3")) {
        // Only the first 64 bytes are searched for "webm", from offset 4 on; without it the file
        // is typed as generic Matroska.
        auto const head = bytes.first(std::min<std::size_t>(bytes.size(), 64));
        for (std::size_t offset = 4; offset + 4 <= head.size(); ++offset) {
            if (has_prefix(head, "webm", offset))
                return "video/webm";
        }
        return "video/x-matroska";
    }
    for (auto const& signature : SIGNATURES) {
        if (has_prefix(bytes, signature.magic))
            return signature.type;
    }
    // The HTML test comes last, so a signature match always wins over it.
    if (looks_like_html(bytes))
        return "text/html";
    return std::nullopt;
}

// An exact, case-sensitive match; anything not listed, an empty or upper-case extension included,
// is served as text/html. "js" gives text/javascript, but "JS" gives text/html.
std::string_view content_type_of_extension(std::string_view extension)
{
    struct Mapping {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr std::array<Mapping, 16> MAPPINGS { {
        { "css", "text/css" },
        { "less", "text/css" },
        { "sass", "text/css" },
        { "styl", "text/css" },
        { "csv", "text/csv" },
        { "html", "text/html" },
        { "ico", "image/vnd.microsoft.icon" },
        { "js", "text/javascript" },
        { "mjs", "text/javascript" },
        { "json", "application/json" },
        { "jsonld", "application/ld+json" },
        { "mp4", "video/mp4" },
        { "bin", "application/octet-stream" },
        { "rtf", "application/rtf" },
        { "svg", "image/svg+xml" },
        { "txt", "text/plain" },
    } };
    for (auto const& mapping : MAPPINGS) {
        if (mapping.extension == extension)
            return mapping.type;
    }
    return "text/html";
}


std::string percent_decode(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        // A '%' needs two hexadecimal digits after it, inside the text. Anything else stays
        // literal: "%41" becomes "A", while "%zz" and a "%4" at the end stay as written. The
        // result may hold any byte, so the caller passes it through bytes_to_text_lossy.
        if (text[index] == '%' && index + 2 < text.size()) {
            auto const high = hex_digit_value(text[index + 1]);
            auto const low = hex_digit_value(text[index + 2]);
            if (high >= 0 && low >= 0) {
                decoded += static_cast<char>(high * 16 + low);
                index += 2;
                continue;
            }
        }
        decoded += text[index];
    }
    return decoded;
}

// Splits on both kinds of slash and drops empty segments, copying each other segment as written:
// "a//b\\c/" gives "/a/b/c", and an empty path gives "/".
std::string table_key(std::string_view path)
{
    std::string key;
    std::size_t start = 0;
    // The loop runs once more with start == size, so a last segment that no separator ends is
    // still taken, and start then passes size to stop it.
    while (start <= path.size()) {
        auto end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start) {
            key += '/';
            key += path.substr(start, end - start);
        }
        start = end + 1;
    }
    return key.empty() ? "/" : key;
}

// The request's path with the origin, the query, the fragment and one trailing "/" removed,
// decoded, and without its leading "/"; the entry page when nothing is left.
std::string requested_path(std::string_view url, std::string_view own_origin)
{
    // The query and the fragment are cut first, so a '?' or '#' never reaches the origin test or
    // the path.
    url = url.substr(0, url.find_first_of("?#"));
    std::string_view path;
    // A URL of any other origin leaves path empty and is answered with the entry page.
    if (url.starts_with(own_origin)) {
        auto const rest = url.substr(own_origin.size());
        // "velmora://localhost.example/x" has another origin, not the path ".example/x".
        if (rest.empty() || rest.front() == '/')
            path = rest;
    }
    if (path.ends_with('/'))
        path.remove_suffix(1);
    // Example: "<origin>/docs/%41.txt/?x=1" loses "?x=1", then its one trailing "/", decodes to
    // "/docs/A.txt", and returns "docs/A.txt".
    auto decoded = bytes_to_text_lossy(percent_decode(path));
    if (decoded.empty())
        return std::string(ENTRY_PAGE);
    if (decoded.front() == '/')
        decoded.erase(0, 1);
    return decoded;
}

std::vector<std::uint8_t> to_bytes(std::string_view text)
{
    return { text.begin(), text.end() };
}

}

std::string asset_content_type(std::span<std::uint8_t const> bytes, std::string_view requested)
{
    // For ".svg" the extension alone decides, giving image/svg+xml. A byte-order-mark match gives
    // only text/plain, which is ignored, so the extension can name a more exact text type.
    if (!requested.ends_with(".svg")) {
        auto const sniffed = sniff_content_type(bytes);
        if (sniffed && *sniffed != "text/plain")
            return std::string(*sniffed);
    }
    auto const dot = requested.rfind('.');
    // A path without a dot is taken whole as the extension, so a route such as "about" maps to
    // text/html.
    auto const extension = dot == std::string_view::npos ? requested : requested.substr(dot + 1);
    return std::string(content_type_of_extension(extension));
}

AssetResponse serve_asset_request(Assets const& assets, std::string_view url, std::string_view own_origin)
{
    auto const path = requested_path(url, own_origin);
    // For "about" the keys tried are "/about", "/about.html", "/about/index.html" and
    // "/index.html"; the last serves the entry page for every route that names no file.
    std::array<std::string, 4> const candidates {
        table_key(path),
        table_key(path + ".html"),
        table_key(path + "/index.html"),
        table_key(ENTRY_PAGE),
    };

    auto respond = [&](int status, std::string content_type, std::vector<std::uint8_t> body) {
        AssetResponse response { status, std::move(content_type), std::move(body), {} };
        response.headers = {
            { "Content-Type", response.content_type },
            { "Access-Control-Allow-Origin", std::string(own_origin) },
        };
        return response;
    };

    for (auto const& key : candidates) {
        auto bytes = assets.get_asset(key);
        if (!bytes) {
            log(LogLevel::Debug, LOG_TARGET, "asset not found: " + key);
            continue;
        }
        // The body of an HTML key is passed through the lossy UTF-8 reader, so the page gets
        // well-formed UTF-8 even when the stored file is not.
        if (key.ends_with(".html"))
            bytes = to_bytes(bytes_to_text_lossy({ reinterpret_cast<char const*>(bytes->data()), bytes->size() }));
        // The type is worked out from the requested path, not from the key that was found, so a
        // route served by the entry page is typed from its bytes or from the route's own
        // extension.
        auto content_type = asset_content_type(*bytes, path);
        return respond(200, std::move(content_type), std::move(*bytes));
    }

    // Reached only when even the entry page is missing.
    auto error = "asset not found: " + path;
    log(LogLevel::Error, LOG_TARGET, error);
    return respond(500, "text/plain", to_bytes(error));
}

}
