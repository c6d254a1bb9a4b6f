#include "plugins/http/fetch_engine.hpp"

#include "plugins/http/cookie_file.hpp"
#include "plugins/http/curl_transfer.hpp"
#include "plugins/http/early_answers.hpp"
#include "plugins/http/ready_responses.hpp"
#include "plugins/http/response_head.hpp"

#include <shell/log.hpp>
#include <shell/platform.hpp>
#include <shell/text.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace shell {

namespace {

constexpr std::string_view log_target = "velmora::http";
constexpr std::string_view cancelled_text = "the request was cancelled";
constexpr std::string_view stopped_text = "the HTTP client has stopped";
// libcurl wakes the loop for its own timers and sockets, and commands wake it; this only
// bounds a wait nothing asked for.
constexpr std::chrono::milliseconds idle_poll { 60000 };

std::once_flag curl_initialised;

// Where a transfer is; what the page has asked of it is beside, in its responders.
enum class Stage {
    // The request, or a redirect's next hop, is out; no final head yet.
    AwaitingHead,
    // The final head is known; the body is arriving.
    Receiving,
    // The head and the whole body are here. A status without a body, and HEAD, are complete
    // at their head: whatever bytes follow are dropped, and the connection with them.
    Complete,
    // Ended with `failure`; nothing more comes.
    Failed,
};

struct Transfer {
    std::uint64_t id { 0 };
    FetchEngine::Core* core { nullptr };
    // The hop being requested: method, address and body change along redirects.
    FetchRequest request;
    CURL* easy { nullptr };
    curl_slist* header_list { nullptr };
    char error[CURL_ERROR_SIZE] {};
    std::uint32_t hops { 0 };

    Stage stage { Stage::AwaitingHead };
    HeadReader reader;
    ResponseHead head;
    std::optional<std::string> redirect_to;
    // An interim answer set cookies: libcurl keeps them at once, the jar's file with the next head.
    bool interim_cookies { false };
    // Set by a callback that ends the transfer with a reason of its own.
    std::optional<std::string> failure;
    // A jar write this response's cookies started: nothing of it is answered before that write
    // ends or the deadline passes. The engine goes on with every other transfer meanwhile.
    std::uint64_t jar_change { 0 };
    std::chrono::steady_clock::time_point jar_deadline;

    // Waiting fetch: its answer may take the send (and the body) with it until the deadline.
    Responder fetch_responder;
    std::chrono::steady_clock::time_point fetch_deadline;
    Responder send_responder;
    // The send's caller takes a whole small body with the answer.
    bool send_body_ahead { false };
    // Given when the send is answered.
    std::uint64_t response_id { 0 };
    std::optional<std::uint64_t> channel;
    Responder body_responder;

    std::vector<std::uint8_t> pending;
    std::size_t in_flight { 0 };
    bool paused { false };

    bool head_known() const { return stage == Stage::Receiving || stage == Stage::Complete || (stage == Stage::Failed && head.status != 0); }
    bool has_body() const { return !has_no_body(head.status); }
    bool fetch_waiting() const { return !fetch_responder.answered(); }
    bool send_waiting() const { return !send_responder.answered(); }
    bool sent() const { return response_id != 0; }
    std::size_t buffered() const { return pending.size() + in_flight; }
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

    ReadyResponses ready;

    // Started before the thread, ended by it.
    std::unique_ptr<CookieSaver> saver;
    // Every jar write up to this one has ended.
    std::uint64_t jar_settled { 0 };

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
    // The number of a jar write the change's answers wait for, or 0.
    std::uint64_t cookies_set();
    void keep_only_ledger();
    std::vector<std::string> cookie_lines();

    Transfer* find(std::uint64_t id);
    Transfer* find_response(std::uint64_t id);
    void start(std::unique_ptr<Transfer> transfer);
    Result<void> start_hop(Transfer& transfer);
    void detach_easy(Transfer& transfer);
    void erase(Transfer& transfer);
    void abandon(Transfer& transfer, std::string_view text);
    void finish_hop(Transfer& transfer, CURLcode code);
    void fail(Transfer& transfer, std::string text);
    bool end_of_block(Transfer& transfer);

    void settle(Transfer& transfer);
    bool settle_fetch(Transfer& transfer);
    void settle_failure(Transfer& transfer);
    bool answer_send(Transfer& transfer);
    bool fits_one_message(Transfer const& transfer) const;
    bool may_be_long(Transfer& transfer) const;
    int poll_timeout_ms();

    void answer_ready_read(std::vector<std::uint8_t> body, std::uint64_t channel, Responder responder);
    void flush(Transfer& transfer);
    std::size_t piece_room(Transfer& transfer) const;
    void delivered(std::uint64_t id, std::size_t bytes);
    void resume_if_drained(Transfer& transfer);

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
        // The one place that answers: whatever this round made due goes to the page now.
        std::vector<std::uint64_t> ids;
        ids.reserve(transfers.size());
        for (auto const& entry : transfers)
            ids.push_back(entry.first);
        for (auto id : ids) {
            if (auto* transfer = find(id))
                settle(*transfer);
        }
        curl_multi_poll(multi, nullptr, 0, poll_timeout_ms(), nullptr);
    }

    ready.close();
    while (!transfers.empty())
        abandon(*transfers.begin()->second, stopped_text);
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

std::uint64_t FetchEngine::Core::cookies_set()
{
    auto outcome = ledger.update(cookie_lines(), unix_now());
    if (outcome.evicted > 0) {
        keep_only_ledger();
        if (!std::exchange(jar_full_told, true))
            log(LogLevel::Warn, log_target, "the cookie jar is full: older cookies make way for new ones");
    }
    return outcome.changed ? saver->changed_later(ledger.lines()) : 0;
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
    transfer.reader = {};
    transfer.redirect_to.reset();
    transfer.error[0] = '\0';
    auto cannot_start = [&] { return Error::generic("request to " + origin_of(transfer.request.url) + " failed: the HTTP client cannot start a transfer"); };
    TransferCallbacks callbacks { &Core::on_header, &Core::on_body, &transfer, transfer.error };
    transfer.easy = open_transfer(transfer.request, share, options.ca_bundle, callbacks, transfer.header_list);
    if (!transfer.easy)
        return cannot_start();
    if (curl_multi_add_handle(multi, transfer.easy) != CURLM_OK) {
        detach_easy(transfer);
        return cannot_start();
    }
    return {};
}

void FetchEngine::Core::detach_easy(Transfer& transfer)
{
    if (transfer.easy) {
        // Mid-transfer, this closes the connection: nothing of it is read again.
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

void FetchEngine::Core::abandon(Transfer& transfer, std::string_view text)
{
    auto waiting_send = std::move(transfer.send_responder);
    auto waiting_body = std::move(transfer.body_responder);
    erase(transfer);
    if (!waiting_send.answered())
        waiting_send.reject_text(text);
    if (!waiting_body.answered())
        waiting_body.reject_text(text);
}

std::size_t FetchEngine::Core::on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    auto bytes = size * count;
    auto line = transfer.reader.feed(std::string_view(data, bytes));
    if (line == HeadReader::Line::TooLarge) {
        transfer.failure = "request to " + origin_of(transfer.request.url) + " failed: " + std::string(headers_too_large_text);
        return 0;
    }
    // Trailers of a chunked body: a page's fetch never sees them as headers.
    if (transfer.stage != Stage::AwaitingHead || line != HeadReader::Line::BlockEnded)
        return bytes;
    return transfer.core->end_of_block(transfer) ? bytes : 0;
}

bool FetchEngine::Core::end_of_block(Transfer& transfer)
{
    auto const& block = transfer.reader.block();
    if (is_interim(block.status)) {
        transfer.interim_cookies = transfer.interim_cookies || transfer.reader.sets_cookies();
        return true;
    }
    // On disk before any answer of this response leaves, when the disk answers in time.
    if (std::exchange(transfer.interim_cookies, false) || transfer.reader.sets_cookies()) {
        if (auto change = cookies_set(); change != 0) {
            transfer.jar_change = change;
            transfer.jar_deadline = std::chrono::steady_clock::now() + options.cookie_write_wait;
        }
    }
    auto step = redirect_step(transfer.request, block.status, block.headers, transfer.hops);
    if (step.failure) {
        transfer.failure = std::move(step.failure);
        return false;
    }
    if (step.target) {
        transfer.head.status = block.status;
        transfer.redirect_to = std::move(step.target);
        return true;
    }
    transfer.head = transfer.reader.take_block();
    bool body_follows = transfer.has_body() && transfer.request.method != "HEAD";
    transfer.stage = body_follows ? Stage::Receiving : Stage::Complete;
    return true;
}

std::size_t FetchEngine::Core::on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    auto bytes = size * count;
    // A redirect's own body, or bytes after a head that has none: dropped unbuffered.
    if (transfer.stage != Stage::Receiving || transfer.redirect_to)
        return bytes;
    auto& core = *transfer.core;
    if (transfer.buffered() >= core.options.window_bytes) {
        transfer.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // As bytes, not chars: a range of another type is copied element by element.
    auto const* from = reinterpret_cast<std::uint8_t const*>(data);
    if (transfer.pending.capacity() == 0)
        transfer.pending.reserve(std::max(core.piece_room(transfer), bytes + 1));
    transfer.pending.insert(transfer.pending.end(), from, from + bytes);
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
    if (code == CURLE_OUT_OF_MEMORY && transfer.stage == Stage::AwaitingHead)
        detail = headers_too_large_text;
    detach_easy(transfer);
    // Whatever the connection did after a head without a body is no concern of the page's.
    if (transfer.stage == Stage::Complete)
        return;
    if (transfer.failure)
        return fail(transfer, *transfer.failure);
    if (code != CURLE_OK)
        return fail(transfer, "request to " + origin_of(transfer.request.url) + " failed: " + detail);
    if (transfer.redirect_to) {
        follow_redirect(transfer.request, transfer.head.status, std::move(*transfer.redirect_to));
        transfer.head = {};
        ++transfer.hops;
        if (auto started = start_hop(transfer); started.is_error())
            fail(transfer, started.error().message);
        return;
    }
    if (transfer.stage == Stage::AwaitingHead)
        return fail(transfer, "request to " + origin_of(transfer.request.url) + " failed: the server sent no response");
    transfer.stage = Stage::Complete;
}

void FetchEngine::Core::fail(Transfer& transfer, std::string text)
{
    log(LogLevel::Warn, log_target, transfer.request.method + " " + origin_of(transfer.request.url) + ": " + text);
    detach_easy(transfer);
    if (transfer.stage == Stage::AwaitingHead)
        transfer.head = {};
    transfer.failure = std::move(text);
    transfer.stage = Stage::Failed;
}

// Called for every transfer at the end of every round, and nowhere else does an answer of the
// engine's own thread leave: a fetch, a send and a read are each answered here once their
// transfer's stage makes them due.
void FetchEngine::Core::settle(Transfer& transfer)
{
    // Nothing more of a complete response is read, whatever its answers wait for.
    if (transfer.stage == Stage::Complete && transfer.easy)
        detach_easy(transfer);
    if (transfer.jar_change > jar_settled && std::chrono::steady_clock::now() < transfer.jar_deadline)
        return;
    if (transfer.fetch_waiting() && !settle_fetch(transfer))
        return;
    if (transfer.stage == Stage::Failed)
        return settle_failure(transfer);
    if (transfer.send_waiting() && transfer.head_known() && !answer_send(transfer))
        return;
    if (transfer.channel) {
        flush(transfer);
        if (transfer.stage == Stage::Complete) {
            // The end goes out right behind the last piece; once it is posted nothing is left
            // to read, so the page's acknowledgements no longer matter.
            options.sink(*transfer.channel, std::vector<std::uint8_t> { 1 }, [] { });
            auto responder = std::move(transfer.body_responder);
            erase(transfer);
            responder.resolve(nullptr);
        }
        return;
    }
    if (transfer.stage != Stage::Complete || transfer.send_waiting())
        return;
    if (transfer.sent() && !transfer.has_body())
        return erase(transfer);
    if (!fits_one_message(transfer))
        return;
    // Whole and small: the page's next command is answered without the engine.
    ReadyResponse entry;
    entry.request_id = transfer.id;
    entry.sent = transfer.sent();
    entry.response_id = transfer.sent() ? transfer.response_id : next_id++;
    entry.document = transfer.request.document;
    entry.status = transfer.head.status;
    if (!entry.sent)
        entry.answer = json_text_of(send_answer(transfer.head, transfer.request.url, entry.response_id));
    entry.body = std::move(transfer.pending);
    ready.add(std::move(entry));
    erase(transfer);
}

// False while the fetch still waits, or when its answer took the whole response with it.
bool FetchEngine::Core::settle_fetch(Transfer& transfer)
{
    auto request_id = transfer.id;
    if (transfer.stage == Stage::Complete && fits_one_message(transfer)) {
        auto response_id = next_id++;
        auto answer = send_answer(transfer.head, transfer.request.url, response_id);
        std::optional<Json> read;
        if (transfer.has_body())
            read = read_ahead_entry(request_id, response_id, std::exchange(transfer.pending, {}));
        auto responder = std::exchange(transfer.fetch_responder, {});
        erase(transfer);
        responder.resolve_json_text(std::to_string(request_id), early_answer_text(send_ahead_entry(request_id, response_id, std::move(answer), std::move(read))));
        return false;
    }
    // A failure is the send's to tell. A head whose body may be long (a stream, or more than a
    // message) goes to the page at once. Past the deadline the page's send crosses as usual.
    bool due = transfer.stage == Stage::Failed || (transfer.head_known() && may_be_long(transfer))
        || std::chrono::steady_clock::now() >= transfer.fetch_deadline;
    if (!due)
        return false;
    std::exchange(transfer.fetch_responder, {}).resolve(request_id);
    return true;
}

void FetchEngine::Core::settle_failure(Transfer& transfer)
{
    // A head that came before the failure is answered as it would have been at once; the
    // read then fails.
    if (transfer.send_waiting() && transfer.head_known() && transfer.has_body()) {
        if (!answer_send(transfer))
            return;
    }
    if (transfer.send_waiting() || transfer.channel) {
        auto responder = std::move(transfer.send_waiting() ? transfer.send_responder : transfer.body_responder);
        auto text = *transfer.failure;
        erase(transfer);
        return responder.reject_text(text);
    }
    if (transfer.sent() && !transfer.has_body())
        return erase(transfer);
    // Kept until the page asks for the answer or the body, which then rejects.
}

// False when the answer took the whole response with it.
bool FetchEngine::Core::answer_send(Transfer& transfer)
{
    auto responder = std::exchange(transfer.send_responder, {});
    transfer.response_id = next_id++;
    auto answer = send_answer(transfer.head, transfer.request.url, transfer.response_id);
    if (transfer.send_body_ahead && transfer.stage == Stage::Complete && transfer.has_body() && fits_one_message(transfer)) {
        auto read = read_ahead_entry(transfer.id, transfer.response_id, std::exchange(transfer.pending, {}));
        erase(transfer);
        responder.resolve_json_text(json_text_of(answer), early_answer_text(read));
        return false;
    }
    responses.emplace(transfer.response_id, transfer.id);
    // Let go first, so the page never hears of a transfer the engine still holds for nothing.
    bool done = transfer.stage == Stage::Complete && !transfer.has_body();
    if (done)
        erase(transfer);
    responder.resolve(answer);
    return !done;
}

// A piece's buffer holds the piece, the receive that completes it and the flag byte after it
// without growing, or the whole of a shorter body.
std::size_t FetchEngine::Core::piece_room(Transfer& transfer) const
{
    auto room = options.piece_bytes + options.piece_bytes / 2;
    curl_off_t length = -1;
    if (transfer.easy && curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        room = std::min(room, static_cast<std::size_t>(length) + 1);
    return room;
}

bool FetchEngine::Core::fits_one_message(Transfer const& transfer) const
{
    return transfer.pending.size() <= options.piece_bytes;
}

bool FetchEngine::Core::may_be_long(Transfer& transfer) const
{
    if (transfer.stage == Stage::Complete)
        return !fits_one_message(transfer);
    curl_off_t length = -1;
    if (!transfer.easy || curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
        return true;
    return length < 0 || static_cast<std::uint64_t>(length) > options.piece_bytes || !fits_one_message(transfer);
}

int FetchEngine::Core::poll_timeout_ms()
{
    auto now = std::chrono::steady_clock::now();
    auto timeout = idle_poll;
    auto until = [&](std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        timeout = std::clamp(left, std::chrono::milliseconds(0), timeout);
    };
    for (auto const& [id, transfer] : transfers) {
        if (transfer->fetch_waiting())
            until(transfer->fetch_deadline);
        if (transfer->jar_change > jar_settled)
            until(transfer->jar_deadline);
    }
    return static_cast<int>(timeout.count());
}

void FetchEngine::Core::answer_ready_read(std::vector<std::uint8_t> body, std::uint64_t channel, Responder responder)
{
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
}

void FetchEngine::Core::flush(Transfer& transfer)
{
    if (!transfer.channel)
        return;
    std::weak_ptr<Core> weak = shared_from_this();
    auto id = transfer.id;
    while (!transfer.pending.empty()) {
        auto size = std::min(transfer.pending.size(), options.piece_bytes);
        // The piece keeps the buffer it was gathered in; only what follows it is copied out.
        auto message = std::move(transfer.pending);
        transfer.pending = {};
        if (size < message.size()) {
            transfer.pending.reserve(piece_room(transfer));
            transfer.pending.assign(message.begin() + static_cast<std::ptrdiff_t>(size), message.end());
            message.resize(size);
        }
        message.push_back(0);
        transfer.in_flight += size;
        options.sink(*transfer.channel, std::move(message), [weak, id, size]() {
            if (auto core = weak.lock())
                core->post([id, size](Core& core) { core.delivered(id, size); });
        });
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
        CookieSaverOptions saving;
        saving.spacing = core->options.cookie_save_spacing;
        saving.answer_wait = core->options.cookie_write_wait;
        saving.write = core->options.cookie_writer;
        std::weak_ptr<Core> weak = core;
        saving.on_settled = [weak](std::uint64_t change) {
            if (auto core = weak.lock())
                core->post([change](Core& core) { core.jar_settled = std::max(core.jar_settled, change); });
        };
        core->saver = std::make_unique<CookieSaver>(core->options.cookie_file, std::move(saving));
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
    m_core->ready.close();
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
    auto wait = m_core->options.send_ahead_wait;
    if (!send_ahead || wait <= std::chrono::milliseconds(0))
        return responder.resolve(fetch(std::move(request)));
    auto transfer = std::make_unique<Transfer>();
    transfer->id = m_core->next_id++;
    transfer->request = std::move(request);
    transfer->fetch_responder = std::move(responder);
    transfer->fetch_deadline = std::chrono::steady_clock::now() + wait;
    m_core->post([transfer = std::move(transfer)](Core& core) mutable { core.start(std::move(transfer)); });
}

void FetchEngine::send(std::uint64_t request_id, Responder responder, bool body_ahead)
{
    auto from_ready = [request_id, body_ahead](Core& core, Responder& responder) {
        auto outcome = core.ready.answer_send(request_id, responder, body_ahead);
        if (outcome == ReadyResponses::Send::AlreadySent)
            responder.reject_text("the request " + std::to_string(request_id) + " was already sent");
        return outcome != ReadyResponses::Send::Unknown;
    };
    if (from_ready(*m_core, responder))
        return;
    m_core->post([request_id, body_ahead, from_ready, responder = std::move(responder)](Core& core) mutable {
        auto* transfer = core.find(request_id);
        // It may have become ready since the caller looked.
        if (!transfer && from_ready(core, responder))
            return;
        // A handle whose fetch is not answered yet was never given to the page.
        if (!transfer || transfer->fetch_waiting())
            return responder.reject_text("no request with the handle " + std::to_string(request_id));
        if (transfer->sent() || transfer->send_waiting())
            return responder.reject_text("the request " + std::to_string(request_id) + " was already sent");
        transfer->send_body_ahead = body_ahead;
        transfer->send_responder = std::move(responder);
    });
}

void FetchEngine::read_body(std::uint64_t response_id, std::uint64_t channel, Responder responder)
{
    if (auto body = m_core->ready.take_body(response_id))
        return m_core->answer_ready_read(std::move(*body), channel, std::move(responder));
    m_core->post([response_id, channel, responder = std::move(responder)](Core& core) mutable {
        auto* transfer = core.find_response(response_id);
        if (!transfer) {
            if (auto body = core.ready.take_body(response_id))
                return core.answer_ready_read(std::move(*body), channel, std::move(responder));
            return responder.reject_text("no response with the handle " + std::to_string(response_id));
        }
        if (transfer->channel)
            return responder.reject_text("the body of the response " + std::to_string(response_id) + " is already being read");
        transfer->channel = channel;
        transfer->body_responder = std::move(responder);
    });
}

void FetchEngine::cancel(std::uint64_t id)
{
    m_core->ready.drop(id);
    m_core->post([id](Core& core) {
        auto* transfer = core.find(id);
        if (!transfer)
            transfer = core.find_response(id);
        if (!transfer)
            return core.ready.drop(id);
        core.abandon(*transfer, cancelled_text);
    });
}

void FetchEngine::abandon_documents_before(std::uint64_t document)
{
    m_core->ready.drop_before(document);
    m_core->post([document](Core& core) {
        // What became ready since the caller looked.
        core.ready.drop_before(document);
        std::vector<std::uint64_t> gone;
        for (auto const& [id, transfer] : core.transfers) {
            if (transfer->request.document < document)
                gone.push_back(id);
        }
        for (auto id : gone)
            core.abandon(*core.transfers.at(id), cancelled_text);
    });
}

std::size_t FetchEngine::peak_buffered_bytes() const
{
    return m_core->peak.load();
}

std::size_t FetchEngine::live_transfers() const
{
    return m_core->live.load() + m_core->ready.size();
}

std::size_t FetchEngine::ready_responses() const
{
    return m_core->ready.size();
}

std::size_t FetchEngine::cookie_writes() const
{
    return m_core->saver->writes();
}

}
