/*
 * Turns one hop of a page's fetch into a fully set libcurl easy handle, and decides what follows a
 * redirect answer. open_transfer sets every option, builds the header list from the request after
 * filtering out the headers libcurl or the jar own, and picks how the method and body are sent.
 * When a final block of headers is a redirect, redirect_step resolves and checks its Location
 * against the hop count and the request's scopes. follow_redirect then rewrites the request in
 * place for the next call to open_transfer. origin_of gives the address text used in every error
 * message, so no path or query is logged.
 */
#include "plugins/http/curl_transfer.hpp"

#include "plugins/http/curl_url.hpp"
#include "plugins/http/url_scope.hpp"

#include <shell/text.hpp>

#include <algorithm>

namespace shell {

namespace {

// Used when the request names no connect timeout of its own.
constexpr long default_connect_timeout_ms = 30000;
// A server that sends nothing for this long, before or during the body, fails the request
// instead of leaving the page waiting for ever.
constexpr long stall_limit_seconds = 60;
constexpr long receive_buffer_bytes = 64 * 1024;

// Headers libcurl or the jar must own: a page that sets them would desynchronise the framing,
// forge its origin or bypass the jar.
bool is_managed_header(std::string_view name)
{
    static constexpr std::string_view managed[] = {
        "accept-encoding", "connection", "content-length", "cookie", "expect", "host", "keep-alive",
        "origin", "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade",
    };
    // Compared ignoring ASCII case, so a page's "Content-Length" is skipped the same as
    // "content-length".
    return std::any_of(std::begin(managed), std::end(managed), [&](std::string_view m) { return ascii_iequals(m, name); });
}

// A Location value resolved against the address that sent it.
std::optional<std::string> resolve_location(std::string const& base, std::string_view location)
{
    CurlUrl handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    std::string target(location);
    // CURLU_URLENCODE percent-encodes characters a server left raw, such as spaces, instead of
    // refusing the address.
    if (curl_url_set(handle.get(), CURLUPART_URL, target.c_str(), CURLU_URLENCODE) != CURLUE_OK)
        return std::nullopt;
    // The parser accepts other schemes too, but only http and https leave here; any other scheme
    // becomes nullopt, like a value that cannot be parsed.
    auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https"))
        return std::nullopt;
    return url_part(handle.get(), CURLUPART_URL);
}

// Every entry whose name matches goes, duplicates included.
void remove_headers(HeaderList& headers, std::initializer_list<std::string_view> names)
{
    std::erase_if(headers, [&](auto const& header) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return ascii_iequals(header.first, name); });
    });
}

}

std::string origin_of(std::string_view url)
{
    CurlUrl handle(curl_url());
    std::string text(url);
    // This text stands in an error message where the address would be.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return "an invalid address";
    auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
    auto host = url_part(handle.get(), CURLUPART_HOST);
    auto port = url_part(handle.get(), CURLUPART_PORT);
    std::string origin = scheme.value_or("") + "://" + host.value_or("");
    if (port)
        origin += ":" + *port;
    return origin;
}

CURL* open_transfer(FetchRequest const& request, CURLSH* share, std::optional<std::filesystem::path> const& ca_bundle,
    TransferCallbacks const& callbacks, curl_slist*& headers)
{
    CURL* easy = curl_easy_init();
    if (!easy)
        return nullptr;
    // The same pointer goes to PRIVATE and to both callbacks, so a finished handle found through
    // CURLINFO_PRIVATE leads to the owner the callbacks saw.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, callbacks.user);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    // An empty file name turns on libcurl's cookie engine without reading any file; the cookies
    // come from the share handle's jar.
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A proxy's own "200 Connection established" must not pass for the server's answer.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Redirects are followed by the engine, one checked hop at a time.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Both the peer and its host name are verified; a given CA bundle replaces libcurl's default
    // store.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca_bundle)
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca_bundle->c_str());
    // HTTP/2 is tried only over TLS; plain http stays HTTP/1.1.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // An empty string makes libcurl offer every encoding it supports and decode the body before
    // on_body sees it. This is why a page may not set Accept-Encoding.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    // No signals are used for timeouts, since the handle runs on the engine's own thread.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
        request.connect_timeout ? static_cast<long>(request.connect_timeout->count()) : default_connect_timeout_ms);
    // Less than 1 byte per second for stall_limit_seconds aborts the transfer, so 60 seconds of
    // silence fail it.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stall_limit_seconds);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, callbacks.on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, callbacks.user);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, callbacks.on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, callbacks.user);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, callbacks.error_buffer);

    curl_slist* list = nullptr;
    bool has_content_type = false;
    for (auto const& [name, value] : request.headers) {
        if (is_managed_header(name))
            continue;
        // Tracked so that the blanking "Content-Type:" below is added only when the page set none.
        has_content_type = has_content_type || ascii_iequals(name, "content-type");
        // "Name:" would tell libcurl to drop the header; "Name;" sends it empty.
        auto line = value.empty() ? name + ";" : name + ": " + value;
        list = curl_slist_append(list, line.c_str());
    }
    // "origin" is managed, so a page's own Origin header was skipped above and only this one goes
    // out.
    if (!request.origin.empty())
        list = curl_slist_append(list, ("Origin: " + request.origin).c_str());
    // No "100-continue" round trip, and no form content type the page did not ask for.
    list = curl_slist_append(list, "Expect:");
    if (!has_content_type)
        list = curl_slist_append(list, "Content-Type:");
    headers = list;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

    auto const& method = request.method;
    if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && request.body.empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        // A body is attached to any method that has one. POST, PUT and PATCH get an explicit empty
        // body, so they send Content-Length: 0; a DELETE without a body sends none.
        if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
            static char const nothing[] = "";
            // The size is set before the pointer, so libcurl never measures the body with strlen
            // and zero bytes inside it are sent. libcurl does not copy POSTFIELDS, so request.body
            // must stay unchanged while this handle lives.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.empty() ? nothing : reinterpret_cast<char const*>(request.body.data()));
        }
        // POSTFIELDS alone makes libcurl send POST. Any other method, such as PUT or a GET with a
        // body, keeps its body and puts its own name on the request line.
        if (method != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return easy;
}

RedirectStep redirect_step(FetchRequest const& request, long status, HeaderList const& headers, std::uint32_t hops)
{
    // With max_redirections 0, every redirect goes back to the page as the final answer, Location
    // and all.
    if (!is_redirect(status) || request.max_redirections == 0)
        return {};
    // Only the first Location header counts; a redirect status without one is also a final answer.
    auto location = std::find_if(headers.begin(), headers.end(), [](auto const& header) { return ascii_iequals(header.first, "location"); });
    if (location == headers.end())
        return {};
    auto from = origin_of(request.url);
    auto target = resolve_location(request.url, location->second);
    // Checked before the hop count, so a bad Location is reported as such even past the last
    // allowed hop.
    if (!target)
        return { {}, "request to " + from + " failed: it redirected to an address that is not an http or https URL" };
    // hops counts the redirects already followed. With a limit of 3, hops 0, 1 and 2 follow, and a
    // fourth redirect arrives at hops 3 and fails.
    if (hops >= request.max_redirections)
        return { {}, "request to " + from + " failed: more than " + std::to_string(request.max_redirections) + " redirects" };
    // Each hop's own resolved address must pass the command's and the global scopes.
    if (!url_in_scope(*target, request.scopes.command, request.scopes.global)) {
        // The origin alone: a redirect's query may carry a one-time code, and this text is logged.
        return { {}, "refused to follow the redirect from " + from + " to " + origin_of(*target) + ": the address is outside the allowed scope" };
    }
    return { std::move(target), {} };
}

void follow_redirect(FetchRequest& request, long status, std::string target)
{
    // A 303 turns every method but HEAD into GET. 301 and 302 do so only for POST, so a PUT keeps
    // its method and body. 307 and 308 never change either.
    bool to_get = (status == 303 && request.method != "HEAD") || ((status == 301 || status == 302) && request.method == "POST");
    if (to_get) {
        request.method = "GET";
        request.body.clear();
        // Headers that describe the dropped body go with it.
        remove_headers(request.headers, { "content-type", "content-encoding", "content-language", "content-location" });
    }
    // Compared as origin_of texts: moving to another scheme, host or port drops the credentials,
    // and a later hop back does not restore them.
    if (origin_of(target) != origin_of(request.url))
        remove_headers(request.headers, { "authorization", "proxy-authorization" });
    request.url = std::move(target);
}

}
