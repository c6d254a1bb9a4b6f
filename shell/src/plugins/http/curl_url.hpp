#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace shell {

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// libcurl's parsed address, released with it.
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One part of a parsed address; nothing when it has none.
inline std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text)
        return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

}
