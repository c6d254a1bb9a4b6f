// One request URL of the custom scheme against a small table: anything answered 200 is one of
// the table's files (or the entry page), never something the path made up.
#include "core/asset_protocol.hpp"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace {

using Files = std::map<std::string, std::string, std::less<>>;

class TableAssets final : public shell::Assets {
public:
    std::optional<std::vector<std::uint8_t>> get_asset(std::string_view key) const override
    {
        auto found = files.find(key);
        if (found == files.end())
            return std::nullopt;
        return std::vector<std::uint8_t>(found->second.begin(), found->second.end());
    }
    std::vector<shell::AssetView> list_assets() const override { return {}; }
    std::vector<shell::CspHash> csp_hashes_for(std::string_view) const override { return {}; }

    Files files {
        { "/index.html", "<!DOCTYPE html><html><head></head><body></body></html>" },
        { "/assets/index-CKlOcpnE.js", "export{};\n" },
        { "/assets/kuv-logo.png", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16) },
        { "/docs/index.html", "<p>docs</p>" },
    };
};

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static TableAssets const assets;
    if (size == 0)
        return 0;
    std::string_view rest(reinterpret_cast<char const*>(data + 1), size - 1);
    // Mostly a path under the own origin, sometimes a whole address of any form.
    std::string url = data[0] & 1 ? std::string(rest) : "velmora://localhost" + std::string(rest);

    auto response = shell::serve_asset_request(assets, url, "velmora://localhost");
    if (response.status == 200) {
        std::string body(response.body.begin(), response.body.end());
        bool known = false;
        for (auto const& [key, content] : assets.files)
            known = known || body == content || body.find(content.substr(0, 15)) != std::string::npos;
        if (!known || response.content_type.empty())
            std::abort();
    }
    return 0;
}
