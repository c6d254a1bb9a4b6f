#include "plugins/http/fetch_engine.hpp"

#include "plugins/http/cookie_file.hpp"
#include "plugins/http/curl_url.hpp"
#include "plugins/http/url_scope.hpp"

#include <shell/log.hpp>
#include <shell/platform.hpp>
#include <shell/text.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace shell {

namespace {

constexpr std::string_view log_target = "velmora::http";
constexpr std::string_view cancelled_text = "the request was cancelled";
constexpr std::string_view stopped_text = "the HTTP client has stopped";
constexpr long default_connect_timeout_ms = 30000;
// A server that sends nothing for this long, before or during the body, fails the request
// instead of leaving the page waiting for ever.
constexpr long stall_limit_seconds = 60;
constexpr long receive_buffer_bytes = 64 * 1024;
// All header lines of one response block together. libcurl refuses a single line past this
// size on its own, and answers that as running out of memory.
constexpr std::size_t max_header_bytes = 100 * 1024;
constexpr std::string_view headers_too_large_text = "the response headers are larger than the limit of 100 KiB";

std::once_flag curl_initialised;

bool is_redirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The page never reads a body for these, so the transfer ends with its answer.
bool has_no_body(long status)
{
    return status == 101 || status == 103 || status == 204 || status == 205 || status == 304;
}

// Headers libcurl or the jar must own: a page that sets them would desynchronise the framing,
// forge its origin or bypass the jar.
bool is_managed_header(std::string_view name)
{
    static constexpr std::string_view managed[] = {
        "accept-encoding", "connection", "content-length", "cookie", "expect", "host", "keep-alive",
        "origin", "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade",
    };
    return std::any_of(std::begin(managed), std::end(managed), [&](std::string_view m) { return ascii_iequals(m, name); });
}

// "scheme://host[:port]", for error texts and the log: never the path or the query.
std::string origin_of(std::string_view url)
{
    CurlUrl handle(curl_url());
    std::string text(url);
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

// A Location value resolved against the address that sent it.
std::optional<std::string> resolve_location(std::string const& base, std::string_view location)
{
    CurlUrl handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    std::string target(location);
    if (curl_url_set(handle.get(), CURLUPART_URL, target.c_str(), CURLU_URLENCODE) != CURLUE_OK)
        return std::nullopt;
    auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https"))
        return std::nullopt;
    return url_part(handle.get(), CURLUPART_URL);
}

void remove_headers(HeaderList& headers, std::initializer_list<std::string_view> names)
{
    std::erase_if(headers, [&](auto const& header) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return ascii_iequals(header.first, name); });
    });
}

struct Transfer {
    std::uint64_t id { 0 };
    std::uint64_t response_id { 0 };
    FetchEngine::Core* core { nullptr };
    // The hop being requested: method, address and body change along redirects.
    FetchRequest request;
    CURL* easy { nullptr };
    curl_slist* header_list { nullptr };
    char error[CURL_ERROR_SIZE] {};
    std::uint32_t hops { 0 };

    // The response block being received.
    long status { 0 };
    std::string status_text;
    HeaderList headers;
    std::size_t header_bytes { 0 };
    bool cookies_changed { false };
    std::optional<std::string> redirect_to;

    bool headers_done { false };
    bool finished { false };
    std::optional<std::string> failure;

    // The fetch waits to answer its send too, if the response comes whole before the deadline.
    Responder fetch_responder;
    std::chrono::steady_clock::time_point fetch_deadline;

    Responder send_responder;
    bool send_waiting { false };
    // The send's caller takes a complete body with the answer.
    bool send_body_ahead { false };
    bool sent { false };

    std::optional<std::uint64_t> channel;
    Responder body_responder;
    std::vector<std::uint8_t> pending;
    std::size_t in_flight { 0 };
    bool paused { false };

    std::size_t buffered() const { return pending.size() + in_flight; }
    bool fetch_waiting() const { return !fetch_responder.answered(); }
};

// A response that arrived whole, small enough for one message, before the page asked for it:
// the page's next command is answered from here on whichever thread it arrives.
struct ReadyResponse {
    std::uint64_t response_id { 0 };
    std::uint64_t document { 0 };
    long status { 0 };
    bool sent { false };
    // The answer to the send, as JSON text.
    std::string answer;
    std::vector<std::uint8_t> body;
};

}

struct FetchEngine::Core : std::enable_shared_from_this<FetchEngine::Core> {
    FetchEngineOptions options;
    CURLM* multi { nullptr };
    CURLSH* share { nullptr };
    CURL* jar { nullptr };
    std::thread thread;

    std::mutex mutex;
    std::vector<UniqueFunction<void(Core&)>> jobs;
    bool stopping { false };

    std::atomic<std::uint64_t> next_id { 1 };
    std::atomic<std::size_t> peak { 0 };
    std::atomic<std::size_t> live { 0 };

    // Touched only on the engine's thread.
    std::map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
    std::map<std::uint64_t, std::uint64_t> responses;
    CookieLedger ledger;
    bool jar_full_told { false };
    // Sends whose head arrived in this round: answered at its end, by when a small body has
    // usually arrived too and can go with the answer.
    std::vector<std::uint64_t> heads_arrived;
    // Fetches not answered yet, waiting for a whole response to answer their send with.
    std::vector<std::uint64_t> fetches_waiting;

    // Filled by the engine's thread, emptied by any: keyed by request handle, with the sent
    // ones also reachable by their response handle.
    std::mutex ready_mutex;
    std::map<std::uint64_t, ReadyResponse> ready;
    std::map<std::uint64_t, std::uint64_t> ready_responses;
    // Documents below this are gone: nothing of theirs is kept ready.
    std::uint64_t abandoned_below { 0 };
    bool ready_closed { false };
    std::atomic<std::size_t> ready_count { 0 };

    // Started before the thread, ended by it.
    std::unique_ptr<CookieSaver> saver;

    ~Core()
    {
        if (jar)
            curl_easy_cleanup(jar);
        if (multi)
            curl_multi_cleanup(multi);
        if (share)
            curl_share_cleanup(share);
    }

    void post(UniqueFunction<void(Core&)> job)
    {
        {
            std::lock_guard lock(mutex);
            // A job refused here is destroyed with its responders, which then reject.
            if (stopping)
                return;
            jobs.push_back(std::move(job));
        }
        curl_multi_wakeup(multi);
    }

    void run();
    void load_cookies();
    void cookies_set();
    void keep_only_ledger();
    std::vector<std::string> cookie_lines();

    Transfer* find(std::uint64_t id);
    Transfer* find_response(std::uint64_t id);
    void start(std::unique_ptr<Transfer> transfer);
    Result<void> start_hop(Transfer& transfer);
    void detach_easy(Transfer& transfer);
    void erase(Transfer& transfer);
    void finish_hop(Transfer& transfer, CURLcode code);
    void fail(Transfer& transfer, std::string text);
    void answer_send(Transfer& transfer, Responder responder);
    void answer_fetch(Transfer& transfer);
    void answer_due_fetches();
    bool may_be_long(Transfer& transfer);
    int poll_timeout_ms();
    Json send_answer(Transfer& transfer, std::uint64_t response_id);
    bool make_ready(Transfer& transfer);
    bool send_ready(std::uint64_t request_id, Responder& responder, bool body_ahead);
    bool read_ready(std::uint64_t response_id, std::uint64_t channel, Responder& responder);
    void drop_ready(std::uint64_t id);
    void drop_ready_before(std::uint64_t document);
    void close_ready();
    void flush(Transfer& transfer);
    void delivered(std::uint64_t id, std::size_t bytes);
    void resume_if_drained(Transfer& transfer);
    bool end_of_block(Transfer& transfer);

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
};

void FetchEngine::Core::run()
{
    load_cookies();
    for (;;) {
        std::vector<UniqueFunction<void(Core&)>> batch;
        {
            std::lock_guard lock(mutex);
            if (stopping)
                break;
            batch.swap(jobs);
        }
        for (auto& job : batch)
            job(*this);

        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            Transfer* transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            if (transfer)
                finish_hop(*transfer, message->data.result);
        }
        for (auto id : std::exchange(heads_arrived, {})) {
            auto* transfer = find(id);
            if (transfer && transfer->send_waiting) {
                transfer->send_waiting = false;
                answer_send(*transfer, std::move(transfer->send_responder));
            }
        }
        answer_due_fetches();
        // Whatever arrived in this round goes to the page now, not when a piece is full.
        std::vector<std::uint64_t> reading;
        for (auto const& [id, transfer] : transfers) {
            if (transfer->channel)
                reading.push_back(id);
        }
        for (auto id : reading) {
            if (auto* transfer = find(id))
                flush(*transfer);
        }
        curl_multi_poll(multi, nullptr, 0, poll_timeout_ms(), nullptr);
    }

    close_ready();
    std::vector<std::uint64_t> ids;
    for (auto const& entry : transfers)
        ids.push_back(entry.first);
    for (auto id : ids) {
        auto* transfer = find(id);
        auto waiting_send = std::move(transfer->send_responder);
        auto waiting_body = std::move(transfer->body_responder);
        erase(*transfer);
        if (!waiting_send.answered())
            waiting_send.reject_text(stopped_text);
        if (!waiting_body.answered())
            waiting_body.reject_text(stopped_text);
    }
    // Dropped outside the lock: their responders answer as they go.
    std::vector<UniqueFunction<void(Core&)>> unrun;
    {
        std::lock_guard lock(mutex);
        unrun.swap(jobs);
    }
    // Cookies of a response cut short count too; then whatever waits for its write goes now.
    cookies_set();
    saver->stop();
}

std::vector<std::string> FetchEngine::Core::cookie_lines()
{
    std::vector<std::string> lines;
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(jar, CURLINFO_COOKIELIST, &list) != CURLE_OK)
        return lines;
    for (auto* item = list; item; item = item->next)
        lines.emplace_back(item->data);
    curl_slist_free_all(list);
    return lines;
}

namespace {

std::int64_t unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}

void FetchEngine::Core::load_cookies()
{
    auto const& file = options.cookie_file;
    if (auto removed = remove_stale_cookie_temporaries(file); removed > 0)
        log(LogLevel::Info, log_target, "removed " + std::to_string(removed) + " temporary file(s) an interrupted save of the cookie jar left");
    auto loaded = load_cookie_file(file);
    if (loaded.dropped > 0)
        log(LogLevel::Warn, log_target, "the cookie jar " + file.string() + " holds " + std::to_string(loaded.dropped) + " line(s) that are not cookies: they are left out");
    if (loaded.truncated)
        log(LogLevel::Warn, log_target, "the cookie jar " + file.string() + " is larger than " + std::to_string(max_cookie_file_bytes) + " bytes: the cookies past that are left out");
    if (loaded.damaged)
        log(LogLevel::Warn, log_target, "the cookie jar " + file.string() + " cannot be used (" + loaded.problem + "): it is replaced by an empty one");
    auto now = unix_now();
    if (auto kept = ledger.adopt(loaded.lines, now); kept.evicted > 0)
        log(LogLevel::Warn, log_target, "the cookie jar " + file.string() + " holds more cookies than it keeps: " + std::to_string(kept.evicted) + " are left out");
    for (auto const& line : ledger.lines())
        curl_easy_setopt(jar, CURLOPT_COOKIELIST, line.c_str());
    // As libcurl writes them, so the first response's changes compare with like.
    ledger.adopt(cookie_lines(), now);
    // Whatever the file held past what is kept goes now, lines that were not cookies and bytes
    // past the limit too, so the next start finds a jar that loads whole. Written here, before
    // any transfer, it leaves the first response's change its own write at once.
    if (loaded.damaged || loaded.truncated || loaded.dropped > 0 || ledger.lines() != loaded.lines) {
        if (auto saved = save_cookie_file(file, ledger.lines()); saved.is_error())
            log(LogLevel::Warn, log_target, "the cookie jar " + file.string() + " cannot be written: " + saved.error().message);
    }
}

void FetchEngine::Core::cookies_set()
{
    auto outcome = ledger.update(cookie_lines(), unix_now());
    if (outcome.evicted > 0) {
        keep_only_ledger();
        if (!std::exchange(jar_full_told, true))
            log(LogLevel::Warn, log_target, "the cookie jar is full: older cookies make way for new ones");
    }
    if (outcome.changed)
        saver->changed(ledger.lines());
}

void FetchEngine::Core::keep_only_ledger()
{
    // Re-added oldest first, libcurl's own order of ties stays the ledger's.
    curl_easy_setopt(jar, CURLOPT_COOKIELIST, "ALL");
    for (auto const& line : ledger.lines())
        curl_easy_setopt(jar, CURLOPT_COOKIELIST, line.c_str());
}

Transfer* FetchEngine::Core::find(std::uint64_t id)
{
    auto it = transfers.find(id);
    return it == transfers.end() ? nullptr : it->second.get();
}

Transfer* FetchEngine::Core::find_response(std::uint64_t id)
{
    auto it = responses.find(id);
    return it == responses.end() ? nullptr : find(it->second);
}

void FetchEngine::Core::start(std::unique_ptr<Transfer> owned)
{
    auto& transfer = *owned;
    transfer.core = this;
    transfers.emplace(transfer.id, std::move(owned));
    live = transfers.size();
    if (auto started = start_hop(transfer); started.is_error())
        fail(transfer, started.error().message);
}

Result<void> FetchEngine::Core::start_hop(Transfer& transfer)
{
    auto& request = transfer.request;
    CURL* easy = curl_easy_init();
    if (!easy)
        return Error::generic("request to " + origin_of(request.url) + " failed: the HTTP client cannot start a transfer");
    transfer.easy = easy;
    transfer.status = 0;
    transfer.status_text.clear();
    transfer.headers.clear();
    transfer.redirect_to.reset();
    transfer.error[0] = '\0';

    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A proxy's own "200 Connection established" must not pass for the server's answer.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Redirects are followed here, one checked hop at a time.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_bundle)
        curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_bundle->c_str());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
        request.connect_timeout ? static_cast<long>(request.connect_timeout->count()) : default_connect_timeout_ms);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stall_limit_seconds);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Core::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Core::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error);
    if (request.proxy)
        curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy->c_str());

    curl_slist* list = nullptr;
    bool has_content_type = false;
    for (auto const& [name, value] : request.headers) {
        if (is_managed_header(name))
            continue;
        has_content_type = has_content_type || ascii_iequals(name, "content-type");
        // "Name:" would tell libcurl to drop the header; "Name;" sends it empty.
        auto line = value.empty() ? name + ";" : name + ": " + value;
        list = curl_slist_append(list, line.c_str());
    }
    if (!request.origin.empty())
        list = curl_slist_append(list, ("Origin: " + request.origin).c_str());
    // No "100-continue" round trip, and no form content type the page did not ask for.
    list = curl_slist_append(list, "Expect:");
    if (!has_content_type)
        list = curl_slist_append(list, "Content-Type:");
    transfer.header_list = list;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

    auto const& method = request.method;
    if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && request.body.empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
            static char const nothing[] = "";
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.empty() ? nothing : reinterpret_cast<char const*>(request.body.data()));
        }
        if (method != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        detach_easy(transfer);
        return Error::generic("request to " + origin_of(request.url) + " failed: the HTTP client cannot start a transfer");
    }
    return {};
}

void FetchEngine::Core::detach_easy(Transfer& transfer)
{
    if (transfer.easy) {
        curl_multi_remove_handle(multi, transfer.easy);
        curl_easy_cleanup(transfer.easy);
        transfer.easy = nullptr;
    }
    if (transfer.header_list) {
        curl_slist_free_all(transfer.header_list);
        transfer.header_list = nullptr;
    }
}

void FetchEngine::Core::erase(Transfer& transfer)
{
    // Whatever ends the transfer, its fetch is answered as it would have been at once, once
    // the engine has let go of it.
    auto id = transfer.id;
    auto fetch = std::exchange(transfer.fetch_responder, {});
    detach_easy(transfer);
    if (transfer.response_id)
        responses.erase(transfer.response_id);
    transfers.erase(id);
    live = transfers.size();
    if (!fetch.answered())
        fetch.resolve(id);
}

std::size_t FetchEngine::Core::on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    auto bytes = size * count;
    std::string_view line(data, bytes);
    transfer.header_bytes += bytes;
    if (transfer.header_bytes > max_header_bytes) {
        transfer.failure = "request to " + origin_of(transfer.request.url) + " failed: " + std::string(headers_too_large_text);
        return 0;
    }
    // Trailers of a chunked body: a page's fetch never sees them as headers.
    if (transfer.headers_done)
        return bytes;
    if (line.starts_with("HTTP/")) {
        // A new response block: an interim answer, a redirect or the final one.
        auto rest = trim_ascii_space(line);
        auto space = rest.find(' ');
        rest = space == std::string_view::npos ? std::string_view {} : rest.substr(space + 1);
        long status = 0;
        std::size_t i = 0;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && i < 3)
            status = status * 10 + (rest[i++] - '0');
        transfer.status = status;
        transfer.status_text = std::string(trim_ascii_space(rest.substr(i)));
        transfer.headers.clear();
        transfer.header_bytes = bytes;
        return bytes;
    }
    if (trim_ascii_space(line).empty())
        return transfer.core->end_of_block(transfer) ? bytes : 0;
    if ((line.front() == ' ' || line.front() == '\t') && !transfer.headers.empty()) {
        transfer.headers.back().second.append(" ").append(trim_ascii_space(line));
        return bytes;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return bytes;
    auto name = trim_ascii_space(line.substr(0, colon));
    transfer.headers.emplace_back(std::string(name), std::string(trim_ascii_space(line.substr(colon + 1))));
    if (ascii_iequals(name, "set-cookie"))
        transfer.cookies_changed = true;
    return bytes;
}

bool FetchEngine::Core::end_of_block(Transfer& transfer)
{
    if (transfer.status >= 100 && transfer.status < 200 && transfer.status != 101)
        return true;
    if (transfer.cookies_changed) {
        transfer.cookies_changed = false;
        cookies_set();
    }
    auto& request = transfer.request;
    if (is_redirect(transfer.status) && request.max_redirections > 0) {
        auto location = std::find_if(transfer.headers.begin(), transfer.headers.end(),
            [](auto const& header) { return ascii_iequals(header.first, "location"); });
        if (location != transfer.headers.end()) {
            auto from = origin_of(request.url);
            auto target = resolve_location(request.url, location->second);
            if (!target) {
                transfer.failure = "request to " + from + " failed: it redirected to an address that is not an http or https URL";
                return false;
            }
            if (transfer.hops >= request.max_redirections) {
                transfer.failure = "request to " + from + " failed: more than " + std::to_string(request.max_redirections) + " redirects";
                return false;
            }
            if (!url_in_scope(*target, request.scopes.command, request.scopes.global)) {
                // The origin alone: a redirect's query may carry a one-time code, and this text is logged.
                transfer.failure = "refused to follow the redirect from " + from + " to " + origin_of(*target) + ": the address is outside the allowed scope";
                return false;
            }
            transfer.redirect_to = std::move(target);
            return true;
        }
    }
    transfer.headers_done = true;
    // An answer without a body is given when the transfer has ended, which is at once.
    if (transfer.send_waiting && !has_no_body(transfer.status)) {
        if (transfer.send_body_ahead) {
            heads_arrived.push_back(transfer.id);
            return true;
        }
        transfer.send_waiting = false;
        answer_send(transfer, std::move(transfer.send_responder));
    }
    return true;
}

std::size_t FetchEngine::Core::on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    auto bytes = size * count;
    if (transfer.redirect_to || !transfer.headers_done)
        return bytes;
    auto& core = *transfer.core;
    if (transfer.buffered() >= core.options.window_bytes) {
        transfer.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    transfer.pending.insert(transfer.pending.end(), data, data + bytes);
    auto held = transfer.buffered();
    auto seen = core.peak.load();
    while (held > seen && !core.peak.compare_exchange_weak(seen, held)) { }
    if (transfer.channel && transfer.pending.size() >= core.options.piece_bytes)
        core.flush(transfer);
    return bytes;
}

void FetchEngine::Core::finish_hop(Transfer& transfer, CURLcode code)
{
    std::string detail = transfer.error[0] ? transfer.error : curl_easy_strerror(code);
    if (code == CURLE_OUT_OF_MEMORY && !transfer.headers_done)
        detail = headers_too_large_text;
    detach_easy(transfer);

    if (transfer.failure)
        return fail(transfer, *transfer.failure);
    if (code != CURLE_OK)
        return fail(transfer, "request to " + origin_of(transfer.request.url) + " failed: " + detail);

    if (transfer.redirect_to) {
        auto& request = transfer.request;
        auto target = std::move(*transfer.redirect_to);
        transfer.redirect_to.reset();
        bool to_get = (transfer.status == 303 && request.method != "HEAD")
            || ((transfer.status == 301 || transfer.status == 302) && request.method == "POST");
        if (to_get) {
            request.method = "GET";
            request.body.clear();
            remove_headers(request.headers, { "content-type", "content-encoding", "content-language", "content-location" });
        }
        if (origin_of(target) != origin_of(request.url))
            remove_headers(request.headers, { "authorization", "proxy-authorization" });
        request.url = std::move(target);
        ++transfer.hops;
        if (auto started = start_hop(transfer); started.is_error())
            fail(transfer, started.error().message);
        return;
    }

    if (!transfer.headers_done)
        return fail(transfer, "request to " + origin_of(transfer.request.url) + " failed: the server sent no response");
    transfer.finished = true;
    if (transfer.fetch_waiting())
        return answer_fetch(transfer);
    if (transfer.send_waiting) {
        transfer.send_waiting = false;
        return answer_send(transfer, std::move(transfer.send_responder));
    }
    if (transfer.sent && has_no_body(transfer.status))
        return erase(transfer);
    if (make_ready(transfer))
        return;
    flush(transfer);
}

void FetchEngine::Core::fail(Transfer& transfer, std::string text)
{
    log(LogLevel::Warn, log_target, transfer.request.method + " " + origin_of(transfer.request.url) + ": " + text);
    // The page learns of the failure from its send, as when the fetch was answered at once.
    if (transfer.fetch_waiting())
        std::exchange(transfer.fetch_responder, {}).resolve(transfer.id);
    detach_easy(transfer);
    transfer.failure = text;
    transfer.finished = true;
    // A head that arrived in this round is answered as it would have been at once; the read fails.
    if (transfer.send_waiting && transfer.headers_done && !has_no_body(transfer.status)) {
        transfer.send_waiting = false;
        return answer_send(transfer, std::move(transfer.send_responder));
    }
    if (transfer.send_waiting || transfer.channel) {
        auto responder = std::move(transfer.send_waiting ? transfer.send_responder : transfer.body_responder);
        erase(transfer);
        return responder.reject_text(text);
    }
    if (transfer.sent && has_no_body(transfer.status))
        return erase(transfer);
    // Kept until the page asks for the answer or the body, which then rejects.
}

void FetchEngine::Core::answer_send(Transfer& transfer, Responder responder)
{
    transfer.sent = true;
    transfer.response_id = next_id++;
    auto answer = send_answer(transfer, transfer.response_id);
    bool ahead = transfer.send_body_ahead && options.body_ahead && transfer.finished && !transfer.failure
        && !transfer.channel && !has_no_body(transfer.status) && transfer.pending.size() <= options.piece_bytes;
    if (ahead) {
        auto request_id = transfer.id;
        auto response_id = transfer.response_id;
        auto body = std::move(transfer.pending);
        erase(transfer);
        return responder.resolve_json_text(json_text_of(answer), options.body_ahead(request_id, response_id, std::move(body)));
    }
    responses.emplace(transfer.response_id, transfer.id);
    // Settled last, so the page never hears of a transfer the engine still holds for nothing.
    if (transfer.finished && has_no_body(transfer.status))
        erase(transfer);
    responder.resolve(answer);
}

void FetchEngine::Core::answer_fetch(Transfer& transfer)
{
    auto responder = std::exchange(transfer.fetch_responder, {});
    auto request_id = transfer.id;
    bool whole = transfer.finished && !transfer.failure && !transfer.sent && !transfer.send_waiting && !transfer.channel
        && transfer.pending.size() <= options.piece_bytes;
    if (!whole)
        return responder.resolve(request_id);
    auto response_id = next_id++;
    auto answer = json_text_of(send_answer(transfer, response_id));
    std::string body;
    if (!has_no_body(transfer.status))
        body = options.body_ahead(request_id, response_id, std::exchange(transfer.pending, {}));
    erase(transfer);
    responder.resolve_json_text(std::to_string(request_id), options.send_ahead(request_id, response_id, std::move(answer), std::move(body)));
}

void FetchEngine::Core::answer_due_fetches()
{
    auto now = std::chrono::steady_clock::now();
    std::erase_if(fetches_waiting, [&](std::uint64_t id) {
        auto* transfer = find(id);
        if (!transfer || !transfer->fetch_waiting())
            return true;
        // A head whose body did not follow in the same round and may be long (a stream, or
        // one over a message), or a response slower than the wait: the page's send goes to
        // the engine as usual, and sees the head at once.
        if (now < transfer->fetch_deadline && !(transfer->headers_done && may_be_long(*transfer)))
            return false;
        answer_fetch(*transfer);
        return true;
    });
}

bool FetchEngine::Core::may_be_long(Transfer& transfer)
{
    curl_off_t length = -1;
    if (!transfer.easy || curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
        return true;
    return length < 0 || static_cast<std::uint64_t>(length) > options.piece_bytes || transfer.pending.size() > options.piece_bytes;
}

int FetchEngine::Core::poll_timeout_ms()
{
    auto now = std::chrono::steady_clock::now();
    std::chrono::milliseconds timeout { 1000 };
    for (auto id : fetches_waiting) {
        if (auto* transfer = find(id); transfer && transfer->fetch_waiting()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer->fetch_deadline - now);
            timeout = std::clamp(left, std::chrono::milliseconds(0), timeout);
        }
    }
    return static_cast<int>(timeout.count());
}

Json FetchEngine::Core::send_answer(Transfer& transfer, std::uint64_t response_id)
{
    Json headers = Json::array();
    for (auto const& [name, value] : transfer.headers) {
        // The session cookie stays in the native jar: the page never sees it, as in a browser.
        if (ascii_iequals(name, "set-cookie") || ascii_iequals(name, "set-cookie2"))
            continue;
        headers.push_back(Json::array({ name, value }));
    }
    auto status_text = transfer.status_text.empty() ? std::string(standard_reason_phrase(transfer.status)) : transfer.status_text;
    return Json {
        { "status", transfer.status },
        { "statusText", status_text },
        { "url", transfer.request.url },
        { "headers", std::move(headers) },
        { "rid", response_id },
    };
}

bool FetchEngine::Core::make_ready(Transfer& transfer)
{
    if (transfer.channel || transfer.failure || !transfer.finished || transfer.pending.size() > options.piece_bytes)
        return false;
    ReadyResponse entry;
    entry.sent = transfer.sent;
    entry.response_id = transfer.sent ? transfer.response_id : next_id++;
    entry.document = transfer.request.document;
    entry.status = transfer.status;
    if (!transfer.sent)
        entry.answer = json_text_of(send_answer(transfer, entry.response_id));
    entry.body = std::move(transfer.pending);
    auto request_id = transfer.id;
    {
        std::lock_guard lock(ready_mutex);
        // A gone document's response is dropped here, as its transfer would have been.
        if (!ready_closed && entry.document >= abandoned_below) {
            if (entry.sent)
                ready_responses.emplace(entry.response_id, request_id);
            ready.emplace(request_id, std::move(entry));
            ++ready_count;
        }
    }
    erase(transfer);
    return true;
}

bool FetchEngine::Core::send_ready(std::uint64_t request_id, Responder& responder, bool body_ahead)
{
    std::unique_lock lock(ready_mutex);
    auto it = ready.find(request_id);
    if (it == ready.end())
        return false;
    auto& entry = it->second;
    if (entry.sent) {
        lock.unlock();
        responder.reject_text("the request " + std::to_string(request_id) + " was already sent");
        return true;
    }
    entry.sent = true;
    auto answer = std::move(entry.answer);
    if (body_ahead && options.body_ahead && !has_no_body(entry.status)) {
        auto response_id = entry.response_id;
        auto body = std::move(entry.body);
        ready.erase(it);
        --ready_count;
        lock.unlock();
        responder.resolve_json_text(std::move(answer), options.body_ahead(request_id, response_id, std::move(body)));
        return true;
    }
    if (has_no_body(entry.status)) {
        ready.erase(it);
        --ready_count;
    } else {
        ready_responses.emplace(entry.response_id, request_id);
    }
    lock.unlock();
    responder.resolve_json_text(std::move(answer));
    return true;
}

bool FetchEngine::Core::read_ready(std::uint64_t response_id, std::uint64_t channel, Responder& responder)
{
    std::vector<std::uint8_t> body;
    {
        std::lock_guard lock(ready_mutex);
        auto found = ready_responses.find(response_id);
        if (found == ready_responses.end())
            return false;
        auto it = ready.find(found->second);
        body = std::move(it->second.body);
        ready.erase(it);
        ready_responses.erase(found);
        --ready_count;
    }
    // The whole body and its end go out together. Nothing is left to hold back, so the
    // page's acknowledgements are not waited for.
    if (!body.empty()) {
        body.push_back(0);
        options.sink(channel, std::move(body), [] { });
    }
    options.sink(channel, std::vector<std::uint8_t> { 1 }, [] { });
    if (options.after_messages)
        options.after_messages([responder = std::move(responder)]() mutable { responder.resolve(nullptr); });
    else
        responder.resolve(nullptr);
    return true;
}

void FetchEngine::Core::drop_ready(std::uint64_t id)
{
    std::lock_guard lock(ready_mutex);
    auto it = ready.find(id);
    if (it == ready.end()) {
        auto found = ready_responses.find(id);
        if (found == ready_responses.end())
            return;
        it = ready.find(found->second);
    }
    if (it->second.sent)
        ready_responses.erase(it->second.response_id);
    ready.erase(it);
    --ready_count;
}

void FetchEngine::Core::drop_ready_before(std::uint64_t document)
{
    std::lock_guard lock(ready_mutex);
    abandoned_below = std::max(abandoned_below, document);
    std::erase_if(ready, [&](auto const& entry) {
        if (entry.second.document >= document)
            return false;
        if (entry.second.sent)
            ready_responses.erase(entry.second.response_id);
        --ready_count;
        return true;
    });
}

void FetchEngine::Core::close_ready()
{
    std::lock_guard lock(ready_mutex);
    ready_closed = true;
    ready.clear();
    ready_responses.clear();
    ready_count = 0;
}

void FetchEngine::Core::flush(Transfer& transfer)
{
    if (!transfer.channel)
        return;
    std::weak_ptr<Core> weak = shared_from_this();
    auto id = transfer.id;
    while (!transfer.pending.empty()) {
        auto size = std::min(transfer.pending.size(), options.piece_bytes);
        std::vector<std::uint8_t> message;
        if (size == transfer.pending.size()) {
            message = std::move(transfer.pending);
            transfer.pending = {};
        } else {
            message.assign(transfer.pending.begin(), transfer.pending.begin() + static_cast<std::ptrdiff_t>(size));
            transfer.pending.erase(transfer.pending.begin(), transfer.pending.begin() + static_cast<std::ptrdiff_t>(size));
        }
        message.push_back(0);
        transfer.in_flight += size;
        options.sink(*transfer.channel, std::move(message), [weak, id, size]() {
            if (auto core = weak.lock())
                core->post([id, size](Core& core) { core.delivered(id, size); });
        });
    }
    // The end goes out right behind the last piece. Once it is posted nothing is left to
    // read, so the page's acknowledgements no longer matter.
    if (transfer.finished) {
        options.sink(*transfer.channel, std::vector<std::uint8_t> { 1 }, [] { });
        auto responder = std::move(transfer.body_responder);
        erase(transfer);
        responder.resolve(nullptr);
    }
}

void FetchEngine::Core::delivered(std::uint64_t id, std::size_t bytes)
{
    auto* transfer = find(id);
    if (!transfer)
        return;
    transfer->in_flight -= std::min(bytes, transfer->in_flight);
    resume_if_drained(*transfer);
}

void FetchEngine::Core::resume_if_drained(Transfer& transfer)
{
    // Resuming as soon as the page has taken anything keeps the transfer at the page's pace;
    // waiting for a deeper drain would only add stalls.
    if (!transfer.paused || !transfer.easy || transfer.buffered() >= options.window_bytes)
        return;
    transfer.paused = false;
    // May hand the held-back data to on_body before it returns.
    curl_easy_pause(transfer.easy, CURLPAUSE_CONT);
}

FetchEngine::FetchEngine(std::shared_ptr<Core> core)
    : m_core(std::move(core))
{
}

Result<std::unique_ptr<FetchEngine>> FetchEngine::start(FetchEngineOptions options)
{
    std::call_once(curl_initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto core = std::make_shared<Core>();
    core->options = std::move(options);
    core->multi = curl_multi_init();
    core->share = curl_share_init();
    core->jar = curl_easy_init();
    if (!core->multi || !core->share || !core->jar)
        return Error::generic("the HTTP client cannot start");
    // Every transfer runs on the engine's one thread, so the shared jar needs no locks.
    curl_share_setopt(core->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_easy_setopt(core->jar, CURLOPT_SHARE, core->share);
    auto* raw = core.get();
    try {
        core->saver = std::make_unique<CookieSaver>(core->options.cookie_file, core->options.cookie_save_spacing);
        core->thread = std::thread([raw] {
            name_current_thread("velmora-http");
            raw->run();
        });
    } catch (std::system_error const& error) {
        return Error::generic(std::string("the HTTP client cannot start its thread: ") + error.what());
    }
    return std::unique_ptr<FetchEngine>(new FetchEngine(std::move(core)));
}

FetchEngine::~FetchEngine()
{
    stop();
}

void FetchEngine::stop()
{
    m_core->close_ready();
    {
        std::lock_guard lock(m_core->mutex);
        m_core->stopping = true;
    }
    curl_multi_wakeup(m_core->multi);
    if (m_core->thread.joinable())
        m_core->thread.join();
}

std::uint64_t FetchEngine::fetch(FetchRequest request)
{
    auto id = m_core->next_id++;
    auto transfer = std::make_unique<Transfer>();
    transfer->id = id;
    transfer->request = std::move(request);
    m_core->post([transfer = std::move(transfer)](Core& core) mutable { core.start(std::move(transfer)); });
    return id;
}

void FetchEngine::fetch(FetchRequest request, Responder responder, bool send_ahead)
{
    auto const& options = m_core->options;
    if (!send_ahead || options.send_ahead_wait <= std::chrono::milliseconds(0) || !options.send_ahead || !options.body_ahead)
        return responder.resolve(fetch(std::move(request)));
    auto transfer = std::make_unique<Transfer>();
    transfer->id = m_core->next_id++;
    transfer->request = std::move(request);
    transfer->fetch_responder = std::move(responder);
    transfer->fetch_deadline = std::chrono::steady_clock::now() + options.send_ahead_wait;
    m_core->post([transfer = std::move(transfer)](Core& core) mutable {
        core.fetches_waiting.push_back(transfer->id);
        core.start(std::move(transfer));
    });
}

void FetchEngine::send(std::uint64_t request_id, Responder responder, bool body_ahead)
{
    if (m_core->send_ready(request_id, responder, body_ahead))
        return;
    m_core->post([request_id, body_ahead, responder = std::move(responder)](Core& core) mutable {
        auto* transfer = core.find(request_id);
        // It may have become ready since the caller looked.
        if (!transfer && core.send_ready(request_id, responder, body_ahead))
            return;
        // A handle whose fetch is not answered yet was never given to the page.
        if (!transfer || transfer->fetch_waiting())
            return responder.reject_text("no request with the handle " + std::to_string(request_id));
        if (transfer->sent || transfer->send_waiting)
            return responder.reject_text("the request " + std::to_string(request_id) + " was already sent");
        transfer->send_body_ahead = body_ahead;
        if (transfer->headers_done)
            return core.answer_send(*transfer, std::move(responder));
        if (transfer->failure) {
            auto text = *transfer->failure;
            core.erase(*transfer);
            return responder.reject_text(text);
        }
        transfer->send_responder = std::move(responder);
        transfer->send_waiting = true;
    });
}

void FetchEngine::read_body(std::uint64_t response_id, std::uint64_t channel, Responder responder)
{
    if (m_core->read_ready(response_id, channel, responder))
        return;
    m_core->post([response_id, channel, responder = std::move(responder)](Core& core) mutable {
        auto* transfer = core.find_response(response_id);
        if (!transfer && core.read_ready(response_id, channel, responder))
            return;
        if (!transfer)
            return responder.reject_text("no response with the handle " + std::to_string(response_id));
        if (transfer->channel)
            return responder.reject_text("the body of the response " + std::to_string(response_id) + " is already being read");
        if (transfer->failure) {
            auto text = *transfer->failure;
            core.erase(*transfer);
            return responder.reject_text(text);
        }
        transfer->channel = channel;
        transfer->body_responder = std::move(responder);
        core.flush(*transfer);
    });
}

void FetchEngine::cancel(std::uint64_t id)
{
    m_core->drop_ready(id);
    m_core->post([id](Core& core) {
        auto* transfer = core.find(id);
        if (!transfer)
            transfer = core.find_response(id);
        if (!transfer)
            return core.drop_ready(id);
        auto waiting_send = std::move(transfer->send_responder);
        auto waiting_body = std::move(transfer->body_responder);
        core.erase(*transfer);
        if (!waiting_send.answered())
            waiting_send.reject_text(cancelled_text);
        if (!waiting_body.answered())
            waiting_body.reject_text(cancelled_text);
    });
}

void FetchEngine::abandon_documents_before(std::uint64_t document)
{
    m_core->drop_ready_before(document);
    m_core->post([document](Core& core) {
        // What became ready since the caller looked.
        core.drop_ready_before(document);
        std::vector<std::uint64_t> gone;
        for (auto const& [id, transfer] : core.transfers) {
            if (transfer->request.document < document)
                gone.push_back(id);
        }
        for (auto id : gone) {
            auto& transfer = *core.transfers.at(id);
            auto waiting_send = std::move(transfer.send_responder);
            auto waiting_body = std::move(transfer.body_responder);
            core.erase(transfer);
            if (!waiting_send.answered())
                waiting_send.reject_text(cancelled_text);
            if (!waiting_body.answered())
                waiting_body.reject_text(cancelled_text);
        }
    });
}

std::size_t FetchEngine::peak_buffered_bytes() const
{
    return m_core->peak.load();
}

std::size_t FetchEngine::live_transfers() const
{
    return m_core->live.load() + m_core->ready_count.load();
}

std::size_t FetchEngine::ready_responses() const
{
    return m_core->ready_count.load();
}

std::size_t FetchEngine::cookie_writes() const
{
    return m_core->saver->writes();
}

std::string_view standard_reason_phrase(long status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Content";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
    }
}

}
