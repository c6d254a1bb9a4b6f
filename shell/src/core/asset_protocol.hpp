#pragma once

#include <shell/assets.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

struct AssetResponse {
    int status { 200 };
    std::string content_type;
    std::vector<std::uint8_t> body;
    std::vector<std::pair<std::string, std::string>> headers; // "Content-Type", "Access-Control-Allow-Origin"
};

// Answers one request of the program's own page from its assets. Every route of the page that
// names no file gets the entry page, so a reload anywhere loads the page again.
AssetResponse serve_asset_request(Assets const& assets, std::string_view url, std::string_view own_origin);

// Signature first (skipped for a path ending in ".svg"), then the path's extension.
std::string asset_content_type(std::span<std::uint8_t const> bytes, std::string_view requested_path);

}
