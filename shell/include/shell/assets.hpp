#pragma once

#include <shell/result.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class App;

enum class CspHashKind {
    Script,
    Style,
};

struct CspHash {
    CspHashKind kind;
    std::string_view source; // "'sha256-...'"
};

struct AssetView {
    std::string_view key;
    std::span<std::uint8_t const> stored; // brotli stream, in place in constant data
};

// The page's files, compressed in the program's constant data.
class Assets {
public:
    virtual ~Assets() = default;
    virtual void setup_assets(App&) { }
    virtual std::optional<std::vector<std::uint8_t>> get_asset(std::string_view key) const = 0;
    virtual std::vector<AssetView> list_assets() const = 0;
    virtual std::vector<CspHash> csp_hashes_for(std::string_view page_key) const = 0;
};

}
