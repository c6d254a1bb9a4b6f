#pragma once

#include "plugins/http/fetch_engine.hpp"
#include "plugins/http/response_head.hpp"

#include <curl/curl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// "scheme://host[:port]", for error texts and the log: never the path or the query.
std::string origin_of(std::string_view url);

// What libcurl calls back with, for one easy handle.
struct TransferCallbacks {
    curl_write_callback on_header { nullptr };
    curl_write_callback on_body { nullptr };
    void* user { nullptr };
    // CURL_ERROR_SIZE bytes.
    char* error_buffer { nullptr };
};

// One hop of a request as one libcurl easy handle: every option set, the request's own
// headers in `headers` (freed by the caller after the handle), not yet added to a multi
// handle. Null when libcurl cannot make one.
CURL* open_transfer(FetchRequest const& request, CURLSH* share, std::optional<std::filesystem::path> const& ca_bundle,
    TransferCallbacks const& callbacks, curl_slist*& headers);

// Where a redirect leads, checked: the next hop's address, or why it is not followed.
struct RedirectStep {
    std::optional<std::string> target;
    std::optional<std::string> failure;
};
// Empty (neither set) when `status` and its headers are the final answer.
RedirectStep redirect_step(FetchRequest const& request, long status, HeaderList const& headers, std::uint32_t hops);

// The request as its next hop sends it, as browsers do: 303 (and 301, 302 after a POST)
// turns into a GET without a body; credentials stay with their origin.
void follow_redirect(FetchRequest& request, long status, std::string target);

}
