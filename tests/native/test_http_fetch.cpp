/*
 * Drives the HTTP plugin's "fetch", "fetch_send", "fetch_read_body" and "fetch_cancel" commands
 * through a built application against loopback servers. Client builds that application with a
 * RecordingHost in place of a window, so each body message sent over a channel lands in a queue
 * the tests wait on, take and acknowledge; holding acknowledgements lets a test check how far the
 * plugin reads ahead of the page. Client::call also plays the page's transport: an answer may
 * carry a later command's answer given "ahead", which Client keeps, replays for the matching later
 * call and drops when a crossing command withdraws it. Each body message is its bytes plus a final
 * flag byte, 0 for a piece and 1 for the end.
 */
#include "core/window_host.hpp"
#include "plugins/http/cookie_file.hpp"
#include "plugins/http/http_plugin.hpp"
#include "support/fetch_authority.hpp"
#include "support/temp_dir.hpp"
#include "support/loopback_http_server.hpp"
#include "support/tls_servers.hpp"

#include <shell/app.hpp>
#include <shell/text.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using shell::Answer;
using shell::Json;
using test_support::Connection;
using test_support::http_response;
using test_support::LoopbackHttpServer;
using test_support::RecordedRequest;

namespace {

// Long enough for any loaded machine; reached only when the code under test hangs.
constexpr auto hang_limit = std::chrono::seconds(30);
// With acknowledgements held, the unacknowledged body bytes the tests allow the plugin to post
// before it must pause; tests wait until this much is held and then check it stayed within window
// plus window_slack.
constexpr std::size_t window = 1024 * 1024;
// The plugin may take one more receive buffer (64 KiB) before it sees the mark.
constexpr std::size_t window_slack = 64 * 1024;

// Standard base64 to bytes, used to replay the "b" messages of an answer given ahead. Characters
// outside the alphabet, '=' padding included, are skipped, so padded and unpadded input decode
// alike. Example: "QQ==" gives Q=16 twice; after the second Q there are 12 bits, a byte
// (16<<6|16)>>4 = 65 is emitted and 4 bits are left, then dropped at the end.
std::vector<std::uint8_t> base64_decode(std::string_view text)
{
    std::vector<std::uint8_t> bytes;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        // Maps one character to its 6-bit value, or -1 for anything else.
        int value = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52 : c == '+' ? 62 : c == '/' ? 63 : -1;
        if (value < 0)
            continue;
        // Older bits shift out of the 32-bit word; only the lowest `count` bits, at most 13 after
        // this step, are still needed.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        // A byte is ready once 8 bits are pending; the top 8 of the pending bits are taken and
        // `count` keeps the rest.
        if ((count += 6) >= 8) {
            count -= 8;
            bytes.push_back(static_cast<std::uint8_t>((bits >> count) & 0xff));
        }
    }
    return bytes;
}

// One message as the host received it: the channel it was posted to and its bytes, whose last byte
// is the flag in every body message these tests read.
struct ChannelMessage {
    std::uint64_t channel;
    std::vector<std::uint8_t> bytes;
};

// Stands in for the window: records every body message and, unless told to hold them,
// reports each delivered at once.
class RecordingHost final : public shell::WindowHost {
public:
    // Nothing here opens a window or runs a loop: the application only needs the host for channel
    // traffic.
    shell::Result<void> create_window(shell::WindowOptions) override { return {}; }
    int run_loop() override { return 0; }
    void quit(int) override { }
    // Runs each job at once on the posting thread, so no UI loop has to be pumped for answers to
    // arrive.
    void post_to_ui(shell::UniqueFunction<void()> job) override { job(); }
    // Fails the test: a body must reach the page as bytes, never as a text message.
    void post_channel_message(std::uint64_t, std::string) override { ADD_FAILURE() << "body messages must travel as bytes"; }

    // Counts the bytes, flag included, as unacknowledged, queues the message and its delivery
    // callback, then wakes waiters. Unless acknowledgements are held, everything queued is
    // acknowledged at once, so the count falls back to zero.
    void post_channel_bytes(std::uint64_t channel, std::vector<std::uint8_t> bytes, shell::UniqueFunction<void()> delivered) override
    {
        std::unique_lock lock(m_mutex);
        // Counted before the lock is released, so a waiter never sees the message without its
        // bytes in m_unacked.
        m_unacked += bytes.size();
        m_messages.push_back({ channel, std::move(bytes) });
        m_acks.push_back(std::move(delivered));
        bool now = !m_hold_acks;
        // Released before notifying and before running callbacks, since a callback runs plugin
        // code that may post here again and take this same lock.
        lock.unlock();
        m_changed.notify_all();
        if (now)
            ack_all();
    }

    // From now on callbacks wait for ack_all; atomic because post_channel_bytes reads it on the
    // plugin's thread.
    void hold_acks() { m_hold_acks = true; }

    // A message the page's transport delivered itself, from an answer given ahead.
    void record(std::uint64_t channel, std::vector<std::uint8_t> bytes)
    {
        {
            // Added to the queue only: no byte count and no callback, as no plugin transfer waits
            // for this message.
            std::lock_guard lock(m_mutex);
            m_messages.push_back({ channel, std::move(bytes) });
        }
        m_changed.notify_all();
    }

    // Acknowledges everything posted so far: the callbacks are swapped out and the count zeroed
    // under the lock, then run unlocked. The messages stay queued until take removes them.
    void ack_all()
    {
        std::vector<shell::UniqueFunction<void()>> acks;
        {
            std::lock_guard lock(m_mutex);
            acks.swap(m_acks);
            m_unacked = 0;
        }
        for (auto& ack : acks)
            ack();
    }

    // Waits until `ready` holds for the messages so far; false if it never does.
    template<typename Ready>
    bool wait(Ready ready)
    {
        // The predicate runs under the lock with the messages not yet taken and the unacknowledged
        // byte count; after hang_limit without it holding, this returns false.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, hang_limit, [&] { return ready(m_messages, m_unacked); });
    }

    // Removes the channel's messages and returns them in posting order; other channels' messages
    // keep their order in the queue.
    std::vector<ChannelMessage> take(std::uint64_t channel)
    {
        std::lock_guard lock(m_mutex);
        std::vector<ChannelMessage> mine;
        std::erase_if(m_messages, [&](ChannelMessage& message) {
            if (message.channel != channel)
                return false;
            mine.push_back(std::move(message));
            return true;
        });
        return mine;
    }

    // True once an end message (a non-empty message whose last byte is 1) of this channel is
    // queued; pieces end with 0, so only the end matches.
    bool ended(std::uint64_t channel)
    {
        return wait([&](auto const& messages, std::size_t) {
            return std::any_of(messages.begin(), messages.end(), [&](auto const& m) { return m.channel == channel && !m.bytes.empty() && m.bytes.back() == 1; });
        });
    }

private:
    // Guards the queue, the callbacks and the count; m_changed is notified after each new message.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Every channel's messages in arrival order, until take removes them.
    std::deque<ChannelMessage> m_messages;
    // Delivery callbacks not yet run, in posting order.
    std::vector<shell::UniqueFunction<void()>> m_acks;
    // Bytes posted through post_channel_bytes since the last ack_all, flag bytes included.
    std::size_t m_unacked { 0 };
    std::atomic<bool> m_hold_acks { false };
};

// The page's side of the bridge: one application with the HTTP plugin and a recording window.
class Client {
public:
    // `allowed` holds the origins the authority lets the page fetch; `refused` names commands it
    // refuses, which tests use for pages that may not send or read. The application's data
    // directory, and with it the cookie jar, lives under `data_home`.
    Client(fs::path const& data_home, std::vector<std::string> allowed, shell::HttpPluginOptions options = {}, std::vector<std::string> refused = {})
    {
        ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        // libcurl takes its proxy from the environment; the test servers are local.
        ::setenv("no_proxy", "127.0.0.1", 1);
        // Only the HTTP plugin is added; the plugin sees one window labelled "main", the same
        // label every dispatched call carries.
        shell::Builder builder;
        builder.add_plugin(std::make_unique<shell::HttpPlugin>(std::move(options)));
        shell::ApplicationContext context;
        context.config.identifier = "com.kuv.client.test";
        shell::WindowConfig main;
        main.label = "main";
        context.config.windows.push_back(main);
        // The authority decides both which URLs a fetch may reach and which commands a page may
        // call.
        context.authority = std::make_unique<FetchAuthority>(std::move(allowed), std::move(refused));
        auto host = std::make_unique<RecordingHost>();
        // A raw pointer kept before ownership moves into the application; valid for as long as
        // m_app lives.
        m_host = host.get();
        m_app.emplace(std::move(builder), std::move(context), std::move(host));
        auto built = m_app->build();
        // Thrown so a broken build fails the test at construction instead of leaving a null plugin
        // behind.
        if (built.is_error())
            throw std::runtime_error(built.error().message);
        // The plugin is looked up by its name "http", the same prefix dispatched command names
        // carry.
        m_plugin = m_app->plugin_as<shell::HttpPlugin>("http");
    }

    // The body runs before any member is destroyed, so the plugin is stopped while the host it
    // posts to still exists.
    ~Client()
    {
        // The plugin's thread talks to the host, which the application destroys first.
        m_plugin->stop();
    }

    // A call as the window's transport carries it: answered from what an earlier answer gave
    // ahead, or sent to the plugin, whose answer may give more ahead. `answered_on`, when
    // given, receives the thread that answered.
    std::future<Answer> call(std::string command, Json args, std::uint64_t document = 0, std::thread::id* answered_on = nullptr)
    {
        // The full command name, in the form the plugin uses for the "cmd" of an answer given
        // ahead, so the two can be matched.
        auto name = "plugin:http|" + command;
        // Only calls naming an unsigned "rid" can be answered ahead or tracked; a "fetch" call has
        // none and always goes to the plugin.
        auto rid = args.is_object() && args.contains("rid") && args["rid"].is_number_unsigned() ? std::optional(args["rid"].get<std::uint64_t>()) : std::nullopt;
        // A kept answer is used once and answered at once on the calling thread with a ready
        // future, without reaching the plugin.
        if (auto early = answer_ahead(name, args, rid)) {
            if (answered_on)
                *answered_on = std::this_thread::get_id();
            std::promise<Answer> promise;
            promise.set_value(std::move(*early));
            return promise.get_future();
        }
        // Registered before dispatch, so any command naming this handle while the call is in
        // flight is noted in `since`.
        auto since = track(rid);
        return dispatch(std::move(command), std::move(args), document, [this, rid, since, answered_on](Answer& answer) {
            if (answered_on)
                *answered_on = std::this_thread::get_id();
            // The commands that named this handle while the call was in flight; one of them may
            // withdraw what this answer gives ahead.
            auto commands = untrack(rid, since);
            // Only a successful answer's ahead is kept, and it is cleared in every case, so
            // callers of call() never see it; call_raw shows it.
            if (answer.ok && !answer.ahead.empty())
                keep_ahead(Json::parse(answer.ahead), rid, commands);
            answer.ahead.clear();
        });
    }

    // A call straight to the plugin, its answer as it came: what it gives ahead is the caller's.
    std::future<Answer> call_raw(std::string command, Json args, std::uint64_t document = 0)
    {
        // No tracking and nothing kept: the answer's `ahead` text reaches the test unchanged, and
        // a later call finds nothing given ahead.
        return dispatch(std::move(command), std::move(args), document, [](Answer&) { });
    }

    Answer invoke_raw(std::string command, Json args)
    {
        auto future = call_raw(std::move(command), std::move(args));
        return await(future);
    }

    // Early answers the transport holds.
    std::size_t kept_ahead()
    {
        // The number of answers kept for later calls, keyed by command and handle.
        std::lock_guard lock(m_ahead_mutex);
        return m_ahead.size();
    }

    // On a hang the failure is recorded and a rejection returned, so the test goes on to its other
    // checks instead of blocking in get().
    static Answer await(std::future<Answer>& future)
    {
        if (future.wait_for(hang_limit) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return { false, "\"no answer\"" };
        }
        return future.get();
    }

    Answer invoke(std::string command, Json args)
    {
        auto future = call(std::move(command), std::move(args));
        return await(future);
    }

    // "fetch" then "fetch_send": the answer to the send, or the first rejection.
    Answer request(Json config)
    {
        // A successful fetch resolves to the request handle as a JSON number, which the send then
        // names as its "rid".
        auto fetched = invoke("fetch", { { "clientConfig", std::move(config) } });
        if (!fetched.ok)
            return fetched;
        // Goes through call(), so a send answered ahead by the fetch is answered from what was
        // kept.
        return invoke("fetch_send", { { "rid", Json::parse(fetched.json) } });
    }

    // Until `count` responses wait whole for the page; false if they never do.
    bool wait_ready(std::size_t count)
    {
        // Polls every millisecond, since the plugin gives no notice when a response has fully
        // arrived.
        auto give_up = std::chrono::steady_clock::now() + hang_limit;
        while (m_plugin->ready_responses() < count) {
            if (std::chrono::steady_clock::now() > give_up)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Reads the whole body of a sent response through a channel.
    struct Body {
        // The read's answer, the joined body, the channel's raw messages, and the thread on which
        // the answer came.
        Answer answer;
        std::vector<std::uint8_t> bytes;
        std::vector<ChannelMessage> messages;
        std::thread::id answered_on;
    };
    // The channel's messages are taken only after the read is answered, so this relies on every
    // piece being posted, or replayed from a kept answer, by then. Each piece is added without its
    // flag byte; empty messages are skipped and the end message stops the join.
    Body read(Json const& sent, std::uint64_t channel)
    {
        Body body;
        // Through call(), so a read given ahead is replayed here rather than sent to the plugin.
        auto future = call("fetch_read_body", { { "rid", sent["rid"] }, { "streamChannel", { { "__channel", channel } } } }, 0, &body.answered_on);
        body.answer = await(future);
        body.messages = m_host->take(channel);
        for (auto const& message : body.messages) {
            if (message.bytes.empty())
                continue;
            if (message.bytes.back() == 1)
                break;
            body.bytes.insert(body.bytes.end(), message.bytes.begin(), message.bytes.end() - 1);
        }
        return body;
    }

    // A new document in the window: the old one's transport, and what it kept, are gone.
    void new_document(std::uint64_t document)
    {
        {
            // A new page's transport starts with nothing kept, so the kept answers go before the
            // plugin hears of the change.
            std::lock_guard lock(m_ahead_mutex);
            m_ahead.clear();
        }
        m_plugin->document_changed(document);
    }

    RecordingHost& host() { return *m_host; }
    shell::HttpPlugin& plugin() { return *m_plugin; }
    // The jar lives in the application's local data directory, the same place the tests build by
    // hand as data_home, the identifier, then ".cookies".
    fs::path cookie_file() const { return m_app->paths().local_data_dir / ".cookies"; }

private:
    // Builds the command call as the window's transport would and returns a future the responder
    // fulfils. `seen` runs before the promise is set, so an answer's ahead is kept before the
    // caller can make its next call.
    template<typename Seen>
    std::future<Answer> dispatch(std::string command, Json args, std::uint64_t document, Seen seen)
    {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        shell::CommandCall call;
        call.name = "plugin:http|" + command;
        call.args = std::move(args);
        // The page's origin; the request test expects the server to see it as the only Origin
        // header.
        call.origin = "velmora://localhost";
        call.window_label = "main";
        // The document the call came from; after document_changed, work started for an older
        // document is dropped.
        call.document = document;
        call.responder = shell::Responder([promise, seen = std::move(seen)](Answer answer) mutable {
            seen(answer);
            promise->set_value(std::move(answer));
        });
        m_app->dispatch(std::move(call));
        return future;
    }

    using Since = std::shared_ptr<std::vector<std::string>>;

    // Every call naming a handle notes its command in the calls in flight with that handle: a
    // cancel that left before an answer withdraws what the answer gives ahead.
    Since track(std::optional<std::uint64_t> rid)
    {
        // One list per call in flight, shared between the tracking map and the call's answer
        // handler.
        auto since = std::make_shared<std::vector<std::string>>();
        if (rid) {
            std::lock_guard lock(m_ahead_mutex);
            m_in_flight[*rid].push_back(since);
        }
        return since;
    }

    // Removes this call's list from the handle's entry, dropping the entry when no call remains,
    // and returns what the list gathered.
    std::vector<std::string> untrack(std::optional<std::uint64_t> rid, Since const& since)
    {
        if (!rid)
            return {};
        std::lock_guard lock(m_ahead_mutex);
        auto& calls = m_in_flight[*rid];
        std::erase(calls, since);
        if (calls.empty())
            m_in_flight.erase(*rid);
        return *since;
    }

    // True when the entry's "withdraw" names `command` and lists `rid`. Example:
    // {"cmd":"plugin:http|fetch_cancel","rids":[4,5]} is withdrawn by a cancel naming 4 or 5, and
    // by nothing else.
    static bool withdraws(Json const& entry, std::string const& command, std::uint64_t rid)
    {
        auto const& withdraw = entry["withdraw"];
        if (withdraw["cmd"] != command)
            return false;
        auto const& rids = withdraw["rids"];
        return std::find(rids.begin(), rids.end(), Json(rid)) != rids.end();
    }

    // Checks the entry's shape, drops it when a command that crossed the call withdraws it, and
    // otherwise stores it under "cmd rid", replacing any earlier entry for the same key.
    void keep_ahead(Json entry, std::optional<std::uint64_t> rid, std::vector<std::string> const& since)
    {
        EXPECT_TRUE(entry.is_object() && entry["cmd"].is_string() && entry["rid"].is_number_unsigned() && entry["messages"].is_array()) << entry.dump();
        // A cancel that left before the answer came means the kept answer would be stale.
        if (rid && std::any_of(since.begin(), since.end(), [&](auto const& command) { return withdraws(entry, command, *rid); }))
            return;
        std::lock_guard lock(m_ahead_mutex);
        // Example key: "plugin:http|fetch_read_body 7" for a read of response handle 7.
        auto key = entry["cmd"].get<std::string>() + " " + std::to_string(entry["rid"].get<std::uint64_t>());
        m_ahead[key] = std::move(entry);
    }

    // First notes this command in every in-flight call on the same handle, then looks for a kept
    // answer to it. With none, it drops every kept entry this command withdraws and lets the call
    // go to the plugin: a "fetch_cancel" naming a handle clears that handle's kept send or read
    // before the plugin cancels it. With one, it is used once: its messages are replayed to the
    // host and its value becomes the answer.
    std::optional<Answer> answer_ahead(std::string const& command, Json const& args, std::optional<std::uint64_t> rid)
    {
        if (!rid)
            return std::nullopt;
        Json entry;
        {
            std::lock_guard lock(m_ahead_mutex);
            // A command crossing an in-flight call is recorded so that call's answer, when it
            // comes, can be withdrawn.
            for (auto& [key, calls] : m_in_flight) {
                if (key == *rid) {
                    for (auto& since : calls)
                        since->push_back(command);
                }
            }
            auto it = m_ahead.find(command + " " + std::to_string(*rid));
            if (it == m_ahead.end()) {
                std::erase_if(m_ahead, [&](auto const& kept) { return withdraws(kept.second, command, *rid); });
                return std::nullopt;
            }
            // Taken out of the map, so a second identical call goes to the plugin and is rejected
            // there.
            entry = std::move(it->second);
            m_ahead.erase(it);
        }
        std::optional<std::uint64_t> channel;
        if (entry.contains("channel")) {
            // The entry names the argument that carries the channel, for example "streamChannel",
            // and the call's own argument gives its number.
            auto const& given = args[entry["channel"].get<std::string>()];
            EXPECT_TRUE(given.is_object() && given["__channel"].is_number_unsigned()) << args.dump();
            channel = given["__channel"].get<std::uint64_t>();
        }
        // An answer kept ahead may carry the next one, such as a send carrying its read; it is
        // kept with no handle, so no crossing command withdraws it at this point.
        if (auto read = entry.find("ahead"); read != entry.end())
            keep_ahead(*read, std::nullopt, {});
        for (auto const& message : entry["messages"]) {
            // Each message is [kind, data, flag]: "b" data is base64, any other kind is the bytes
            // of the text, and the flag is appended as the last byte.
            auto data = message[1].get<std::string>();
            std::vector<std::uint8_t> bytes;
            if (message[0] == "b")
                bytes = base64_decode(data);
            else
                bytes.assign(data.begin(), data.end());
            bytes.push_back(message[2].get<std::uint8_t>());
            m_host->record(*channel, std::move(bytes));
        }
        // The kept value is the answer the plugin would have given, as JSON text.
        return Answer { true, entry["value"].dump() };
    }

    // Optional so the application is built in the constructor body, after the host is made and its
    // pointer kept.
    std::optional<shell::App> m_app;
    RecordingHost* m_host { nullptr };
    shell::HttpPlugin* m_plugin { nullptr };
    std::mutex m_ahead_mutex;
    // Kept answers by "cmd rid"; m_in_flight maps each handle to the command lists of its
    // in-flight calls.
    std::map<std::string, Json> m_ahead;
    std::map<std::uint64_t, std::vector<Since>> m_in_flight;
};

// A GET config in the shape "fetch" takes: headers as a list of [name, value] pairs and no body.
Json get(std::string url)
{
    return { { "method", "GET" }, { "url", std::move(url) }, { "headers", Json::array() }, { "data", nullptr } };
}

// The rejection's text when it is a JSON string, else the raw JSON; a parse failure yields a
// non-string value, so raw text is returned then too.
std::string rejection(Answer const& answer)
{
    EXPECT_FALSE(answer.ok) << answer.json;
    auto value = Json::parse(answer.json, nullptr, false);
    return value.is_string() ? value.get<std::string>() : answer.json;
}

// A null value on rejection, after recording the failure, so the test goes on.
Json resolved(Answer const& answer)
{
    EXPECT_TRUE(answer.ok) << answer.json;
    return answer.ok ? Json::parse(answer.json) : Json();
}

// Deterministic per offset, so a byte out of place is found wherever it lands. offset*131 alone
// would repeat every 256 bytes; offset/251 shifts the sequence. Example: offset 0 gives 0, offset
// 256 gives (33536 + 1) & 0xff = 1.
std::uint8_t pattern_byte(std::size_t offset)
{
    return static_cast<std::uint8_t>((offset * 131 + offset / 251) & 0xff);
}

// The body bytes from offset `from`, so separately written stages join into pattern(0, total).
std::string pattern(std::size_t from, std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(pattern_byte(from + i));
    return bytes;
}

// The first header whose name matches ignoring case; an empty text also stands for an absent
// header in the checks.
std::string header_value(Json const& sent, std::string_view name)
{
    for (auto const& pair : sent["headers"]) {
        if (test_support::iequals(pair[0].get<std::string>(), name))
            return pair[1].get<std::string>();
    }
    return {};
}

}

// The server sends the head and three stages, holding back each stage until the test releases it,
// so a stage can reach the page only if the plugin sends what has arrived without waiting to fill
// a piece.
TEST(HttpFetch, BodyStreamsInOrderWhileItArrives)
{
    // Each stage is less than one piece: what has arrived must go out without waiting for more.
    std::vector<std::size_t> const stages { 10 * 1024, 50 * 1024, 200 * 1024 };
    // 10 + 50 + 200 KiB = 266,240 bytes, the Content-Length announced.
    std::size_t const total = stages[0] + stages[1] + stages[2];
    LoopbackHttpServer server([&](RecordedRequest const&, Connection& connection) {
        // The Set-Cookie is there to show the headers given to the page leave it out.
        connection.write("HTTP/1.1 200 OK\r\nX-Trace: abc\r\nSet-Cookie: session=hidden; Path=/\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
        std::size_t offset = 0;
        for (std::size_t i = 0; i < stages.size(); ++i) {
            if (i > 0)
                connection.hold("stage " + std::to_string(i));
            connection.write(pattern(offset, stages[i]));
            offset += stages[i];
        }
    });
    TempDir home;
    Client client(home.path, { server.origin() });
    // The read answers once the end is posted: the page's acknowledgements only pace the window.
    client.host().hold_acks();

    auto sent = resolved(client.request(get(server.url("/stream?x=1"))));
    EXPECT_EQ(sent["status"], 200);
    EXPECT_EQ(sent["statusText"], "OK");
    EXPECT_EQ(sent["url"], server.url("/stream?x=1"));
    EXPECT_EQ(header_value(sent, "x-trace"), "abc");
    EXPECT_EQ(header_value(sent, "set-cookie"), "") << "the jar's cookies never reach the page";

    // The read starts before the second stage is released; channel 7 keeps its messages apart.
    auto pending = client.call("fetch_read_body", { { "rid", sent["rid"] }, { "streamChannel", { { "__channel", 7 } } } });
    // Each stage reaches the page while the server still holds back the next one.
    std::size_t expected = 0;
    for (std::size_t i = 0; i < stages.size(); ++i) {
        SCOPED_TRACE("stage " + std::to_string(i));
        if (i > 0)
            server.release("stage " + std::to_string(i));
        expected += stages[i];
        // Messages are not taken during the loop, so the sum is cumulative; each message counts
        // without its flag, and the end message adds nothing.
        ASSERT_TRUE(client.host().wait([&](auto const& messages, std::size_t) {
            std::size_t bytes = 0;
            for (auto const& m : messages)
                bytes += m.bytes.size() - 1;
            return bytes >= expected;
        }));
    }
    ASSERT_TRUE(client.host().ended(7));
    EXPECT_TRUE(Client::await(pending).ok);

    auto messages = client.host().take(7);
    ASSERT_GE(messages.size(), 2u);
    std::string body;
    // All but the last message are pieces; the last must be the bare end flag.
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_FALSE(messages[i].bytes.empty());
        EXPECT_EQ(messages[i].bytes.back(), 0) << "every piece ends with the flag 0";
        body.append(messages[i].bytes.begin(), messages[i].bytes.end() - 1);
    }
    EXPECT_EQ(messages.back().bytes, std::vector<std::uint8_t> { 1 });
    EXPECT_TRUE(body == pattern(0, total)) << "the pieces join into the body, in order";
    // Once the end went out, the plugin holds no transfer for this response.
    EXPECT_EQ(client.plugin().live_transfers(), 0u);
}

// A 204, an empty GET body and a HEAD with a length but no body: none of them may keep a transfer
// open, and a read gives only the end.
TEST(HttpFetch, AnswersWithoutBodies)
{
    LoopbackHttpServer server([&](RecordedRequest const& request, Connection& connection) {
        if (request.target == "/no-content")
            connection.write("HTTP/1.1 204 No Content\r\nX-Done: 1\r\n\r\n");
        else if (request.method == "HEAD")
            connection.write("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n");
        else
            connection.write(http_response(200, "OK", {}, ""));
    });
    TempDir home;
    Client client(home.path, { server.origin() });

    auto no_content = resolved(client.request(get(server.url("/no-content"))));
    EXPECT_EQ(no_content["status"], 204);
    EXPECT_EQ(no_content["statusText"], "No Content");
    EXPECT_EQ(header_value(no_content, "x-done"), "1");
    // The page reads no body for a 204, so nothing may wait for it.
    EXPECT_EQ(client.plugin().live_transfers(), 0u);
    // Nothing was posted for the 204.
    EXPECT_TRUE(client.host().take(1).empty());

    struct Case {
        std::string method;
        std::string path;
    };
    // Pre-incremented, so the two cases read on channels 11 and 12.
    std::uint64_t channel = 10;
    for (auto const& entry : std::vector<Case> { { "GET", "/empty" }, { "HEAD", "/sized" } }) {
        SCOPED_TRACE(entry.method + " " + entry.path);
        auto config = get(server.url(entry.path));
        config["method"] = entry.method;
        auto sent = resolved(client.request(config));
        EXPECT_EQ(sent["status"], 200);
        auto body = client.read(sent, ++channel);
        EXPECT_TRUE(body.answer.ok);
        ASSERT_EQ(body.messages.size(), 1u);
        // The HEAD's Content-Length of 5000 announces no bytes to read.
        EXPECT_EQ(body.messages[0].bytes, std::vector<std::uint8_t> { 1 });
    }
    EXPECT_EQ(client.plugin().live_transfers(), 0u);
}

// A 50 MiB body read while the page acknowledges only in bursts: the plugin must stop near the
// window, and the process must not hold the whole body.
TEST(HttpFetch, LargeBodyStreamsWithBoundedMemory)
{
    constexpr std::size_t total = 50 * 1024 * 1024;
    constexpr std::size_t write_size = 64 * 1024;
    LoopbackHttpServer server([&](RecordedRequest const&, Connection& connection) {
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
        for (std::size_t offset = 0; offset < total; offset += write_size) {
            // A failed write means the client closed; the handler simply ends.
            if (!connection.write(pattern(offset, std::min(write_size, total - offset))))
                return;
        }
    });
    TempDir home;
    Client client(home.path, { server.origin() });
    // Acknowledgements are given only by ack_all in the loop below.
    client.host().hold_acks();

    rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    auto sent = resolved(client.request(get(server.url("/large"))));
    auto pending = client.call("fetch_read_body", { { "rid", sent["rid"] }, { "streamChannel", { { "__channel", 3 } } } });

    // The page takes nothing until the plugin has filled its window, then everything at once:
    // a plugin that kept reading would overrun the window while it waits.
    std::size_t offset = 0;
    bool ended = false;
    while (!ended) {
        std::size_t unacked = 0;
        // Waits until the plugin has filled the window or posted the end; `held` is the count of
        // unacknowledged bytes at that moment.
        ASSERT_TRUE(client.host().wait([&](auto const& messages, std::size_t held) {
            unacked = held;
            bool end = std::any_of(messages.begin(), messages.end(), [](auto const& m) { return !m.bytes.empty() && m.bytes.back() == 1; });
            return held >= window || end;
        })) << "stalled at " << offset;
        // More than the window plus one receive buffer means the plugin kept reading while the
        // page held back.
        ASSERT_LE(unacked, window + window_slack) << "at " << offset;
        for (auto const& message : client.host().take(3)) {
            if (message.bytes.back() == 1) {
                ended = true;
                break;
            }
            // Content bytes only: the flag byte is skipped, so `offset` counts body bytes.
            for (std::size_t i = 0; i + 1 < message.bytes.size(); ++i, ++offset) {
                if (message.bytes[i] != pattern_byte(offset))
                    FAIL() << "wrong byte at " << offset;
            }
        }
        // Opens the window again; the plugin resumes from its delivery callbacks.
        client.host().ack_all();
    }
    EXPECT_TRUE(Client::await(pending).ok);
    EXPECT_EQ(offset, total);
    EXPECT_LE(client.plugin().peak_buffered_bytes(), window + window_slack);

    // The process's peak memory, which no bookkeeping of the plugin's can fake. A sanitizer's
    // quarantine of freed blocks makes it meaningless.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is in KiB on Linux, so 24 * 1024 KiB is 24 MiB, under half the 50 MiB body, which
    // keeping it whole would exceed.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 24 * 1024) << "peak memory grew by more than 24 MiB (ru_maxrss in KiB)";
#endif
}

// Two cancels: one while the send waits for a held response, one by the request handle in the
// middle of a body.
TEST(HttpFetch, CancelAbandonsTheTransfer)
{
    std::promise<bool> rest_written;
    LoopbackHttpServer server([&](RecordedRequest const& request, Connection& connection) {
        if (request.target == "/slow-answer") {
            connection.hold("answer");
            connection.write(http_response(200, "OK", {}, "late"));
            return;
        }
        // 64 MiB, too much to fit in socket buffers once the client has closed its side, so the
        // writes below fail if the connection was really closed.
        constexpr std::size_t total = 64 * 1024 * 1024;
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
        connection.write(pattern(0, 512 * 1024));
        connection.hold("more");
        bool all = true;
        for (std::size_t offset = 512 * 1024; offset < total && all; offset += 1024 * 1024)
            all = connection.write(pattern(offset, 1024 * 1024));
        // False as soon as one write fails.
        rest_written.set_value(all);
    });
    TempDir home;
    Client client(home.path, { server.origin() });

    // While the page waits for the answer.
    auto fetched = resolved(client.invoke("fetch", { { "clientConfig", get(server.url("/slow-answer")) } }));
    // The server holds this response, so the send is still waiting when the cancel arrives.
    auto waiting = client.call("fetch_send", { { "rid", fetched } });
    ASSERT_TRUE(server.wait_for_requests(1));
    EXPECT_TRUE(client.invoke("fetch_cancel", { { "rid", fetched } }).ok);
    EXPECT_EQ(rejection(Client::await(waiting)), "the request was cancelled");
    // Lets the server thread finish the response nobody reads any more.
    server.release("answer");

    // In the middle of the body: the request handle cancels the response too.
    auto request_id = resolved(client.invoke("fetch", { { "clientConfig", get(server.url("/endless")) } }));
    auto sent = resolved(client.invoke("fetch_send", { { "rid", request_id } }));
    auto reading = client.call("fetch_read_body", { { "rid", sent["rid"] }, { "streamChannel", { { "__channel", 5 } } } });
    // Waits for the first piece, so the cancel falls in the middle of the body.
    ASSERT_TRUE(client.host().wait([](auto const& messages, std::size_t) { return !messages.empty(); }));
    // Cancelled by the request handle, not the response handle, and the read of the response ends
    // with it.
    EXPECT_TRUE(client.invoke("fetch_cancel", { { "rid", request_id } }).ok);
    EXPECT_EQ(rejection(Client::await(reading)), "the request was cancelled");
    EXPECT_EQ(client.plugin().live_transfers(), 0u);

    // Only now does the server try the rest of the body, after the client has given up the
    // transfer.
    server.release("more");
    auto outcome = rest_written.get_future();
    ASSERT_EQ(outcome.wait_for(hang_limit), std::future_status::ready);
    EXPECT_FALSE(outcome.get()) << "the server could send the whole body: the connection stayed open";
    for (auto const& message : client.host().take(5))
        EXPECT_NE(message.bytes.back(), 1) << "a cancelled body never ends as complete";
}

// A cookie set by one request goes out with the next, is kept in a file only its owner may read,
// and comes back in a new client.
TEST(HttpFetch, CookieJarIsSharedAndSurvivesRestarts)
{
    LoopbackHttpServer server([&](RecordedRequest const& request, Connection& connection) {
        if (request.target == "/sign-in")
            connection.write(http_response(200, "OK", { { "Set-Cookie", "session=s3cr3t; Max-Age=3600; Path=/; HttpOnly" } }, "{}"));
        else
            connection.write(http_response(200, "OK", {}, "{}"));
    });
    TempDir home;
    // Indexes the server's record, which spans both clients: 0 is the sign-in, 1 the first
    // client's "/me", 2 the second's.
    auto cookie_of = [&](std::size_t index) { return server.requests().at(index).header("cookie").value_or("(none)"); };
    {
        Client first(home.path, { server.origin() });
        resolved(first.request(get(server.url("/sign-in"))));
        resolved(first.request(get(server.url("/me"))));
        EXPECT_EQ(cookie_of(1), "session=s3cr3t");

        // Inside the block, so `first` is destroyed, and its plugin stopped, before `second` loads
        // the jar.
        struct stat info {};
        ASSERT_EQ(::stat(first.cookie_file().c_str(), &info), 0);
        // Only the owner may read or write the jar.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    Client second(home.path, { server.origin() });
    resolved(second.request(get(server.url("/me"))));
    EXPECT_EQ(cookie_of(2), "session=s3cr3t");
}

// Three files the jar cannot load as they stand: binary data, a line with too few fields, and a
// line with text where a number is expected. Each is replaced by a jar holding just the new
// cookie, with owner-only permissions.
TEST(HttpFetch, DamagedCookieFileIsReplaced)
{
    LoopbackHttpServer server([&](RecordedRequest const&, Connection& connection) {
        connection.write(http_response(200, "OK", { { "Set-Cookie", "session=fresh; Max-Age=3600; Path=/" } }, "{}"));
    });
    using namespace std::string_literals;
    std::vector<std::string> const damaged {
        "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe"s,
        "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\n"s,
        "127.0.0.1\tFALSE\t/\tFALSE\tsoon\tsession\told\n"s,
    };
    for (auto const& contents : damaged) {
        // Binary contents are made readable text for the trace.
        SCOPED_TRACE(Json(shell::bytes_to_text_lossy(contents)).dump());
        TempDir home;
        // The path the application uses: data home, identifier, ".cookies".
        auto file = home.path / "com.kuv.client.test" / ".cookies";
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << contents;

        Client client(home.path, { server.origin() });
        auto sent = client.request(get(server.url("/sign-in")));
        EXPECT_TRUE(sent.ok) << sent.json;
        auto reloaded = shell::load_cookie_file(file);
        EXPECT_FALSE(reloaded.damaged) << reloaded.problem;
        ASSERT_EQ(reloaded.lines.size(), 1u);
        EXPECT_NE(reloaded.lines[0].find("session\tfresh"), std::string::npos) << reloaded.lines[0];
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }

    // A jar that cannot even be replaced still leaves the client working.
    TempDir home;
    // A directory where the file should be: it can be neither read nor replaced.
    fs::create_directories(home.path / "com.kuv.client.test" / ".cookies");
    Client client(home.path, { server.origin() });
    EXPECT_TRUE(client.request(get(server.url("/sign-in"))).ok);
}

// A jar with one good line and one bad one drops only the bad line, and what a run writes back
// loads again in the next run.
TEST(HttpFetch, BadCookieLinesAreDroppedAndTheRestKept)
{
    LoopbackHttpServer server([&](RecordedRequest const& request, Connection& connection) {
        // Every answer sets a cookie, so every run saves the jar again.
        connection.write(http_response(200, "OK", { { "Set-Cookie", "seen=" + request.target.substr(1) + "; Max-Age=3600; Path=/" } }, "{}"));
    });
    std::string const kept = "127.0.0.1\tFALSE\t/\tFALSE\t4102444800\tsession\tkeep\n";
    struct Case {
        std::string name;
        std::string contents;
    };
    std::vector<Case> const cases {
        { "a cookie for the domain \".\"", kept + ".\tTRUE\t/\tFALSE\t4102444800\tstray\tvalue\n" },
        { "a domain of dots", "..\tTRUE\t/\tFALSE\t4102444800\tstray\tvalue\n" + kept },
        { "a truncated last line", kept + "127.0.0.1\tFALSE\t/\tFAL" },
        { "an empty domain", "\tFALSE\t/\tFALSE\t4102444800\tstray\tvalue\n" + kept },
        { "a line of binary", kept + std::string("\x89PNG\r\x1a\0\n", 8) },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        TempDir home;
        auto file = home.path / "com.kuv.client.test" / ".cookies";
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << entry.contents;
        auto before = server.requests().size();
        // Two runs: what the first writes back must still load in the second.
        for (int run = 0; run < 2; ++run) {
            Client client(home.path, { server.origin() });
            resolved(client.request(get(server.url("/run" + std::to_string(run)))));
        }
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 2);
        // The first run sends only the kept cookie: the bad line is gone and nothing else was
        // there.
        EXPECT_EQ(requests[before].header("cookie").value_or("(none)"), "session=keep");
        // The second run also sends what the first run set.
        EXPECT_EQ(requests[before + 1].header("cookie").value_or("(none)"), "session=keep; seen=run0");
        auto reloaded = shell::load_cookie_file(file);
        EXPECT_EQ(reloaded.dropped, 0u) << "a saved jar holds only cookies";
        // "session" and "seen": the second run's "seen=run1" replaces "seen=run0", since it has
        // the same name.
        EXPECT_EQ(reloaded.lines.size(), 2u);
    }
}

// At start the plugin removes leftover temporaries of the jar: old regular files named ".cookies."
// plus six letters or digits. A recent one is taken for a save in progress; other shapes and
// directories stay.
TEST(HttpFetch, StaleCookieTemporariesAreRemovedAtStart)
{
    LoopbackHttpServer server([&](RecordedRequest const&, Connection& connection) { connection.write(http_response(200, "OK", {}, "{}")); });
    TempDir home;
    auto folder = home.path / "com.kuv.client.test";
    fs::create_directories(folder);
    // Makes a file look an hour old.
    auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    struct Case {
        std::string name;
        bool old;
        bool removed;
    };
    std::vector<Case> const cases {
        { ".cookies.Ab12Cd", true, true },
        { ".cookies.zzzzzz", true, true },
        { ".cookies.Xy34Zw", false, false }, // a save running right now
        { ".cookies.old", true, false },
        { ".cookies.my-bak", true, false },
        { ".cookies.Ab12Cd7", true, false },
        { "cookies.Ab12Cd", true, false },
    };
    for (auto const& entry : cases) {
        std::ofstream(folder / entry.name) << "127.0.0.1\tFALSE\t/\tFALSE\t0\ta\tb\n";
        if (entry.old)
            fs::last_write_time(folder / entry.name, old);
    }
    // A directory with a temporary's name and age; it is kept.
    fs::create_directory(folder / ".cookies.Dir123");
    fs::last_write_time(folder / ".cookies.Dir123", old);

    Client client(home.path, { server.origin() });
    resolved(client.request(get(server.url("/"))));
    for (auto const& entry : cases)
        EXPECT_EQ(fs::exists(folder / entry.name), !entry.removed) << entry.name;
    EXPECT_TRUE(fs::is_directory(folder / ".cookies.Dir123"));
}

namespace {

// What the next run would send: the cookie pairs of the last request.
std::vector<std::string> cookies_sent(LoopbackHttpServer& server)
{
    // Splits the last request's Cookie header at "; ": "a=1; b=2" gives "a=1" and "b=2", and no
    // header gives an empty list.
    std::vector<std::string> pairs;
    auto const header = server.requests().back().header("cookie").value_or("");
    std::string_view rest = header;
    while (!rest.empty()) {
        auto end = rest.find("; ");
        pairs.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 2);
    }
    return pairs;
}

// True when any item contains `wanted`; a substring match, so a jar line matches on its name and
// value.
bool holds(std::vector<std::string> const& items, std::string_view wanted)
{
    return std::any_of(items.begin(), items.end(), [&](auto const& item) { return item.find(wanted) != std::string::npos; });
}

// One line of libcurl's cookie file, tab-separated: domain, subdomain flag, path, secure flag,
// expiry in seconds, name, value.
std::string jar_line(std::string const& name, std::string const& value, std::int64_t expires)
{
    return "127.0.0.1\tFALSE\t/\tFALSE\t" + std::to_string(expires) + "\t" + name + "\t" + value + "\n";
}

}

// A jar loaded near its bound, then 2,125 new cookies of about 3.9 KB each, must still save within
// its bounds, keep the newest cookies and keep the session.
TEST(HttpFetch, ACookieFloodIsBoundedAndTheSessionOutlivesARestart)
{
    // 85 answers of 25 distinct cookies of 3,900 bytes, on a jar that held 2 MB before.
    std::string const value(3900, 'f');
    LoopbackHttpServer server([&](RecordedRequest const& request, Connection& connection) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (request.target == "/sign-in")
            headers.emplace_back("Set-Cookie", "session=s3cr3t; Max-Age=604800; Path=/; HttpOnly");
        // "/flood?n=" is 9 characters, so substr(9) is n and the cookies are named "j<n>_<k>".
        if (request.target.starts_with("/flood?n=")) {
            for (int k = 0; k < 25; ++k)
                headers.emplace_back("Set-Cookie", "j" + request.target.substr(9) + "_" + std::to_string(k) + "=" + value + "; Max-Age=86400");
        }
        connection.write(http_response(200, "OK", headers, "{}"));
    });
    TempDir home;
    auto file = home.path / "com.kuv.client.test" / ".cookies";
    fs::create_directories(file.parent_path());
    {
        std::ofstream out(file, std::ios::binary);
        out << "# Netscape HTTP Cookie File\n";
        // 500 old cookies of 3,900 bytes, each lasting a day from now: about 2 MB before the
        // flood.
        for (int i = 0; i < 500; ++i)
            out << jar_line("o" + std::to_string(i), value, std::time(nullptr) + 86400);
    }
    {
        Client first(home.path, { server.origin() });
        resolved(first.request(get(server.url("/sign-in"))));
        for (int n = 1; n <= 85; ++n)
            resolved(first.request(get(server.url("/flood?n=" + std::to_string(n)))));
        // The session still goes out at the end of the flood.
        EXPECT_TRUE(holds(cookies_sent(server), "session=s3cr3t"));
    }
    auto saved = shell::load_cookie_file(file);
    EXPECT_FALSE(saved.truncated) << fs::file_size(file) << " bytes";
    EXPECT_LE(saved.lines.size(), 150u);
    // j85_24 is the last cookie of the last answer.
    EXPECT_TRUE(holds(saved.lines, "\tj85_24\t")) << "the newest cookies are kept";

    Client second(home.path, { server.origin() });
    resolved(second.request(get(server.url("/me"))));
    EXPECT_TRUE(holds(cookies_sent(server), "session=s3cr3t")) << "the session still goes out after the restart";
}

// A jar file of about 10 MiB is read only as far as the load limit allows: the session on its
// first line survives, and the file is written back within its bounds.
TEST(HttpFetch, AJarOverTheLoadLimitKeepsWhatCanBeRead)
{
    LoopbackHttpServer server([&](RecordedRequest const&, Connection& connection) { connection.write(http_response(200, "OK", {}, "{}")); });
    TempDir home;
    auto file = home.path / "com.kuv.client.test" / ".cookies";
    fs::create_directories(file.parent_path());
    {
        std::ofstream out(file, std::ios::binary);
        out << "# Netscape HTTP Cookie File\n" << jar_line("session", "s3cr3t", 4102444800);
        std::string const value(3900, 'f');
        // Lines of about 3.9 KB until the file reaches 10 MiB.
        for (int i = 0; out.tellp() < 10 * 1024 * 1024; ++i)
            out << jar_line("o" + std::to_string(i), value, 4102444800);
    }
    Client client(home.path, { server.origin() });
    resolved(client.request(get(server.url("/me"))));
    EXPECT_TRUE(holds(cookies_sent(server), "session=s3cr3t"));
    auto saved = shell::load_cookie_file(file);
    EXPECT_FALSE(saved.truncated) << "the jar is written back within its bounds";
    EXPECT_LE(saved.lines.size(), 150u);
    EXPECT_TRUE(holds(saved.lines, "\tsession\ts3cr3t"));
}

// The sign-in's cookie is written at once; the 30 later cookies wait for the saver's spacing, and
// stop writes them in one more write.
TEST(HttpFetch, TheSignInIsOnDiskWhenAnsweredAndABurstAfterItIsOneWriteMore)
{
    LoopbackHttpServer server([&](RecordedRequest const& request, Connection& connection) {
        auto name = request.target == "/sign-in" ? std::string("session") : "n" + request.target.substr(1);
        connection.write(http_response(200, "OK", { { "Set-Cookie", name + "=1; Max-Age=3600; Path=/" } }, "{}"));
    });
    TempDir home;
    shell::HttpPluginOptions options;
    // So far apart that only the sign-in and the stop can write.
    options.cookie_save_spacing = std::chrono::hours(1);
    Client client(home.path, { server.origin() }, options);
    resolved(client.request(get(server.url("/sign-in"))));
    // What a kill right after the answer would leave.
    EXPECT_TRUE(holds(shell::load_cookie_file(client.cookie_file()).lines, "\tsession\t1"));
    // One write so far: the sign-in's.
    EXPECT_EQ(client.plugin().cookie_writes(), 1u);

    for (int i = 0; i < 30; ++i)
        resolved(client.request(get(server.url("/" + std::to_string(i)))));
    EXPECT_EQ(client.plugin().cookie_writes(), 1u) << "the burst waits for one write";
    client.plugin().stop();
    EXPECT_EQ(client.plugin().cookie_writes(), 2u);
    auto saved = shell::load_cookie_file(client.cookie_file()).lines;
    // The session and n0 through n29.
    EXPECT_EQ(saved.size(), 31u);
    EXPECT_TRUE(holds(saved, "\tn29\t1"));
}

// A cookie can come with a block before the final head: an interim answer, or a redirect. It
// is on disk when the final answer reaches the page, as when the final head sets it, whether
// that answer went with the fetch or waited for the send.
TEST(HttpFetch, CookiesOfTheBlocksBeforeTheFinalHeadAreOnDiskWithTheAnswer)
{
    // "/late/redirect" gives "c_late_redirect".
    auto cookie_name = [](std::string path) {
        std::replace(path.begin(), path.end(), '/', '_');
        return "c" + path;
    };
    LoopbackHttpServer server([&](RecordedRequest const& request, Connection& connection) {
        auto const& target = request.target;
        // A "/late/" response waits for the test's release, so the send is made before the head;
        // "/soon/" ones are not held.
        if (target.starts_with("/late/"))
            connection.hold(target);
        auto cookie = "Set-Cookie: " + cookie_name(target) + "=1; Max-Age=3600; Path=/\r\n";
        if (target.ends_with("/interim")) {
            // A 103 interim block carries a cookie and a header that must not show in the final
            // response.
            connection.write("HTTP/1.1 103 Early Hints\r\n" + cookie + "Link: </app.css>; rel=preload\r\n\r\n");
            connection.write(http_response(200, "OK", { { "X-Final", "1" } }, "final body"));
        } else if (target.ends_with("/redirect")) {
            // A 303 with the cookie; the plugin follows it to "/landing", which answers 200 with
            // X-Final.
            connection.write("HTTP/1.1 303 See Other\r\n" + cookie + "Location: /landing\r\nContent-Length: 0\r\n\r\n");
        } else {
            connection.write(http_response(200, "OK", { { "X-Final", "1" } }, "final body"));
        }
    });
    struct Case {
        std::string path;
        std::string final_path;
    };
    std::vector<Case> const cases {
        { "/soon/interim", "/soon/interim" }, { "/late/interim", "/late/interim" },
        { "/soon/redirect", "/landing" }, { "/late/redirect", "/landing" },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.path);
        // A jar of its own: a second write within the saver's spacing would wait.
        TempDir home;
        Client client(home.path, { server.origin() });
        auto rid = resolved(client.invoke("fetch", { { "clientConfig", get(server.url(entry.path)) } }));
        // The send is made before the release, so for "/late/" paths its answer waits for the
        // head.
        auto sending = client.call("fetch_send", { { "rid", rid } });
        server.release(entry.path);
        auto sent = resolved(Client::await(sending));
        EXPECT_TRUE(holds(shell::load_cookie_file(client.cookie_file()).lines, "\t" + cookie_name(entry.path) + "\t1")) << "not on disk when the page had the answer";
        EXPECT_EQ(sent["status"], 200);
        EXPECT_EQ(sent["url"], server.url(entry.final_path));
        EXPECT_EQ(header_value(sent, "x-final"), "1");
        EXPECT_EQ(header_value(sent, "link"), "") << "an interim answer's headers are not the response's";
        auto body = client.read(sent, 1);
        EXPECT_EQ(std::string(body.bytes.begin(), body.bytes.end()), "final body");
    }
}

// Response headers over 100 KiB in total are refused with a text naming the limit, whether one
// header, many small ones, or several each under the limit make the total.
TEST(HttpFetch, OversizedResponseHeadersAreNamedAsSuch)
{
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 20000; ++i)
        many.emplace_back("X-" + std::to_string(i), "v");
    std::vector<std::pair<std::string, std::string>> several_large;
    // Eight headers of 60 KiB: each alone is under the limit, the sum is 480 KiB.
    for (int i = 0; i < 8; ++i)
        several_large.emplace_back("X-Large-" + std::to_string(i), std::string(60 * 1024, 'b'));
    std::vector<Case> const cases {
        { "one header of 200 KB", { { "X-Huge", std::string(200 * 1024, 'a') } } },
        { "20000 headers", many },
        { "eight headers of 60 KB", several_large },
    };
    // Just under the limit still passes.
    {
        LoopbackHttpServer server([&](RecordedRequest const&, Connection& connection) {
            connection.write(http_response(200, "OK", { { "X-Large", std::string(90 * 1024, 'c') } }, "{}"));
        });
        TempDir home;
        Client client(home.path, { server.origin() });
        EXPECT_TRUE(client.request(get(server.url("/"))).ok);
    }
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        LoopbackHttpServer server([&](RecordedRequest const&, Connection& connection) {
            connection.write(http_response(200, "OK", entry.headers, "{}"));
        });
        TempDir home;
        Client client(home.path, { server.origin() });
        auto sent = client.request(get(server.url("/")));
        EXPECT_FALSE(sent.ok);
        // Only the first 200 characters are compared, so an unexpected, long rejection keeps the
        // failure output short.
        EXPECT_EQ(sent.json.substr(0, 200), Json("request to " + server.origin() + " failed: the response headers are larger than the limit of 100 KiB").dump());
    }
}

// Every refused URL or proxy is rejected at "fetch", and neither server ever sees a connection.
TEST(HttpFetch, AddressesOutsideTheScopeAreRefusedBeforeConnecting)
{
    LoopbackHttpServer allowed([](RecordedRequest const&, Connection& connection) { connection.write(http_response(200, "OK", {}, "")); });
    LoopbackHttpServer other([](RecordedRequest const&, Connection& connection) { connection.write(http_response(200, "OK", {}, "")); });
    TempDir home;
    Client client(home.path, { allowed.origin() });
    // The allowed server's port, reused with another scheme, host name or credentials so only that
    // difference is refused.
    auto port = std::to_string(allowed.port());

    struct Case {
        std::string url;
        std::string refusal;
    };
    std::vector<Case> const cases {
        { other.url("/api/auth/get-session"), "outside the allowed scope" },
        { "https://127.0.0.1:" + port + "/", "outside the allowed scope" },
        { "http://localhost:" + port + "/", "outside the allowed scope" },
        { "http://user:pw@127.0.0.1:" + port + "/", "outside the allowed scope" },
        { "ftp://127.0.0.1:" + port + "/", "not an http or https URL" },
        { "file:///etc/passwd", "not an http or https URL" },
        { "javascript:alert(1)", "not" },
        { "/relative/path", "not a valid URL" },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.url);
        auto text = rejection(client.invoke("fetch", { { "clientConfig", get(entry.url) } }));
        EXPECT_NE(text.find(entry.refusal), std::string::npos) << text;
    }
    // A proxy the page names would see the session cookie and reach any host.
    for (auto const& proxy : { Json { { "all", other.origin() } }, Json { { "http", { { "url", other.origin() } } } } }) {
        SCOPED_TRACE(proxy.dump());
        auto config = get(allowed.url("/"));
        config["proxy"] = proxy;
        auto text = rejection(client.invoke("fetch", { { "clientConfig", config } }));
        EXPECT_NE(text.find("may not name its own proxy"), std::string::npos) << text;
    }
    // Zero on both servers: every refusal came before connecting.
    EXPECT_EQ(allowed.connections(), 0u);
    EXPECT_EQ(other.connections(), 0u);
}

// Redirect hops of each status are followed with the method and body the status calls for, up to
// the limit, and a hop to an origin outside the scope is refused before it is requested.
TEST(HttpFetch, RedirectsAreFollowedAndEveryHopIsChecked)
{
    LoopbackHttpServer outside([](RecordedRequest const&, Connection& connection) { connection.write(http_response(200, "OK", {}, "stolen")); });
    // Set after construction, since the handler needs the server's own origin for an absolute
    // Location.
    std::string self;
    LoopbackHttpServer server([&](RecordedRequest const& request, Connection& connection) {
        auto redirect = [&](int status, std::string location) {
            connection.write(http_response(status, "Redirect", { { "Location", location } }, "moved"));
        };
        auto const& target = request.target;
        if (target == "/a")
            redirect(302, "/b");
        else if (target == "/b")
            redirect(301, self + "/final?x=1");
        else if (target == "/see-other")
            redirect(303, "/final");
        else if (target == "/temporary")
            redirect(307, "final");
        else if (target == "/away")
            redirect(302, outside.url("/steal"));
        else if (target == "/loop")
            redirect(302, "/loop");
        else
            connection.write(http_response(200, "OK", {}, request.method + " " + request.body));
    });
    self = server.origin();
    TempDir home;
    Client client(home.path, { server.origin() });

    struct Case {
        std::string method;
        std::string path;
        std::optional<int> max_redirections;
        int status;
        std::string final_path;
        // The server echoes the method and body it received, so "GET " is a GET with no body.
        std::string final_request; // what the last hop's server saw, or the refusal
    };
    // 302 then 301 lands on "/final?x=1"; 303 and 302 turn a POST into a bodiless GET; 307 keeps
    // the POST and its body, and its relative "final" resolves against "/temporary" to "/final". A
    // limit of 0 returns the 302 itself; "/loop" with a limit of 3 is rejected.
    std::vector<Case> const cases {
        { "GET", "/a", std::nullopt, 200, "/final?x=1", "GET " },
        { "POST", "/see-other", std::nullopt, 200, "/final", "GET " },
        { "POST", "/a", std::nullopt, 200, "/final?x=1", "GET " },
        { "POST", "/temporary", std::nullopt, 200, "/final", "POST payload" },
        { "GET", "/a", 0, 302, "/a", "" },
        { "GET", "/loop", 3, 0, "", "more than 3 redirects" },
        { "GET", "/away", std::nullopt, 0, "", "refused to follow the redirect from " + server.origin() + " to " + outside.origin() },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.method + " " + entry.path);
        auto config = get(server.url(entry.path));
        config["method"] = entry.method;
        if (entry.method == "POST")
            config["data"] = Json::array({ 'p', 'a', 'y', 'l', 'o', 'a', 'd' });
        if (entry.max_redirections)
            config["maxRedirections"] = *entry.max_redirections;
        auto answer = client.request(config);
        if (entry.status == 0) {
            auto text = rejection(answer);
            EXPECT_NE(text.find(entry.final_request), std::string::npos) << text;
            continue;
        }
        auto sent = resolved(answer);
        EXPECT_EQ(sent["status"], entry.status);
        EXPECT_EQ(sent["url"], server.url(entry.final_path));
        auto body = client.read(sent, 20);
        std::string text(body.bytes.begin(), body.bytes.end());
        // A non-200 case, the unfollowed 302, has a body the echo did not write, so only 200s are
        // compared.
        if (entry.status == 200) {
            EXPECT_EQ(text, entry.final_request);
        }
    }
    EXPECT_EQ(outside.connections(), 0u) << "the refused hop was never requested";
}

// A certificate the client does not trust is rejected whether or not the page asks to accept
// invalid certificates and host names; the text names the problem and the origin.
TEST(HttpFetch, UntrustedCertificateIsAnError)
{
    TempDir home;
    test_support::OpenSslServer tls(home.path);
    std::vector<Json> const configs {
        get(tls.origin() + "/"),
        [&] {
            auto config = get(tls.origin() + "/");
            config["danger"] = { { "acceptInvalidCerts", true }, { "acceptInvalidHostnames", true } };
            return config;
        }(),
    };
    {
        Client client(home.path, { tls.origin() });
        for (auto const& config : configs) {
            SCOPED_TRACE(config.dump());
            auto text = rejection(client.request(config));
            EXPECT_NE(text.find("certificate"), std::string::npos) << text;
            EXPECT_NE(text.find(tls.origin()), std::string::npos) << text;
        }
    }
    // The same server passes once its certificate is trusted: the refusal was about trust.
    shell::HttpPluginOptions trusting;
    // Trusting the server's own certificate is the only difference from the first client.
    trusting.ca_bundle = tls.certificate();
    Client client(home.path, { tls.origin() }, trusting);
    EXPECT_EQ(resolved(client.request(configs[0]))["status"], 200);
}

// Over HTTP/2, requests carry the app's origin and the jar's cookie, and an 8 MiB body still
// pauses within the window while the page holds its acknowledgements.
TEST(HttpFetch, Http2ExchangesStreamWithBoundedMemory)
{
    TempDir home;
    test_support::Http2Server server(home.path);
    shell::HttpPluginOptions trusting;
    trusting.ca_bundle = server.certificate();
    Client client(home.path, { server.origin() }, trusting);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto sent = resolved(client.request(get(server.origin() + "/echo")));
        auto body = client.read(sent, 60 + round);
        auto seen = Json::parse(std::string(body.bytes.begin(), body.bytes.end()));
        EXPECT_EQ(seen["version"], "2.0");
        EXPECT_EQ(seen["origin"], "velmora://localhost");
        // No cookie on the first request; the second sends the one the server set in the first
        // answer.
        EXPECT_EQ(seen["cookie"], round == 0 ? Json() : Json("over=h2"));
    }

    // Pausing an HTTP/2 stream works through its flow control, unlike a socket's.
    constexpr std::size_t total = 8 * 1024 * 1024;
    client.host().hold_acks();
    auto sent = resolved(client.request(get(server.origin() + "/bytes?size=" + std::to_string(total))));
    auto pending = client.call("fetch_read_body", { { "rid", sent["rid"] }, { "streamChannel", { { "__channel", 70 } } } });
    std::size_t offset = 0;
    for (bool ended = false; !ended;) {
        std::size_t unacked = 0;
        ASSERT_TRUE(client.host().wait([&](auto const& messages, std::size_t held) {
            unacked = held;
            return held >= window || std::any_of(messages.begin(), messages.end(), [](auto const& m) { return m.bytes.back() == 1; });
        })) << "stalled at " << offset;
        ASSERT_LE(unacked, window + window_slack);
        for (auto const& message : client.host().take(70)) {
            // The end message carries no content, so its loop is skipped.
            ended = message.bytes.back() == 1;
            for (std::size_t i = 0; !ended && i + 1 < message.bytes.size(); ++i, ++offset) {
                if (message.bytes[i] != pattern_byte(offset))
                    FAIL() << "wrong byte at " << offset;
            }
        }
        client.host().ack_all();
    }
    EXPECT_TRUE(Client::await(pending).ok);
    EXPECT_EQ(offset, total);
}

// The server sees the app's origin as the only Origin, no Cookie from the page, a trimmed header
// value, an upper-case method, no Expect header and the exact body; a GET carries the Origin and
// no Content-Type.
TEST(HttpFetch, RequestCarriesThePagesOriginHeadersAndBody)
{
    LoopbackHttpServer server([](RecordedRequest const&, Connection& connection) { connection.write(http_response(200, "OK", {}, "")); });
    TempDir home;
    Client client(home.path, { server.origin() });

    std::string const json = "{\"json\":{\"pin\":1234}}";
    Json config = {
        { "method", "post" },
        { "url", server.url("/rpc/matching/confirmWaiting") },
        { "headers", Json::array({ Json::array({ "Origin", "https://evil.example" }), Json::array({ "content-type", "application/json" }),
                         Json::array({ "X-Custom", " kept " }), Json::array({ "Cookie", "forged=1" }) }) },
        { "data", Json(std::vector<int>(json.begin(), json.end())) },
    };
    resolved(client.request(config));
    resolved(client.request(get(server.url("/api/auth/get-session"))));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    auto const& post = requests[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/rpc/matching/confirmWaiting");
    EXPECT_EQ(post.values("origin"), std::vector<std::string> { "velmora://localhost" });
    EXPECT_EQ(post.header("content-type"), "application/json");
    EXPECT_EQ(post.header("x-custom"), "kept");
    EXPECT_EQ(post.header("cookie"), std::nullopt);
    EXPECT_EQ(post.header("expect"), std::nullopt);
    EXPECT_EQ(post.body, json);

    auto const& plain = requests[1];
    EXPECT_EQ(plain.method, "GET");
    EXPECT_EQ(plain.header("origin"), "velmora://localhost");
    EXPECT_EQ(plain.header("content-type"), std::nullopt);
}

// Each failure is a rejection with a readable text: an unreachable origin, a reply that is not
// HTTP, a body reset or cut short, bad arguments, and unknown handles.
TEST(HttpFetch, FailuresAreRejectionsWithClearTexts)
{
    LoopbackHttpServer server([](RecordedRequest const& request, Connection& connection) {
        if (request.target == "/garbage") {
            connection.write("SSH-2.0-OpenSSH_9.2\r\n\r\n");
            connection.close_after_response();
        } else if (request.target == "/reset") {
            // Announces 100,000 bytes and sends only 1,000 before the reset.
            connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + pattern(0, 1000));
            // Reset only once the first bytes are through, or the reset could swallow them.
            connection.hold("reset");
            connection.reset();
        } else if (request.target == "/short") {
            connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + pattern(0, 1000));
            connection.close_after_response();
        }
    });
    // A port nothing listens on; it is allowed, so the refusal comes from connecting, not from the
    // scope check.
    auto down = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
    TempDir home;
    Client client(home.path, { server.origin(), down });

    auto refused = rejection(client.request(get(down + "/rpc/billing/billingAccount")));
    EXPECT_NE(refused.find("request to " + down + " failed"), std::string::npos) << refused;
    auto garbage = rejection(client.request(get(server.url("/garbage"))));
    EXPECT_NE(garbage.find(server.origin()), std::string::npos) << garbage;

    std::uint64_t channel = 40;
    for (std::string path : { "/reset", "/short" }) {
        SCOPED_TRACE(path);
        auto sent = resolved(client.request(get(server.url(path))));
        auto reading = client.call("fetch_read_body", { { "rid", sent["rid"] }, { "streamChannel", { { "__channel", ++channel } } } });
        if (path == "/reset") {
            ASSERT_TRUE(client.host().wait([&](auto const& messages, std::size_t) {
                return std::any_of(messages.begin(), messages.end(), [&](auto const& m) { return m.channel == channel; });
            }));
            server.release("reset");
        }
        // The answer, no joined bytes, and the channel's messages as posted.
        Client::Body body { Client::await(reading), {}, client.host().take(channel) };
        EXPECT_NE(rejection(body.answer).find(server.origin()), std::string::npos);
        for (auto const& message : body.messages)
            EXPECT_NE(message.bytes.back(), 1) << "a broken body never ends as complete";
    }

    struct Case {
        Json args;
        std::string text;
    };
    std::string const prefix = "invalid args `clientConfig` for command `fetch`: ";
    // A valid config with one field replaced, so each case has exactly one fault.
    auto with = [&](std::string key, Json value) {
        auto config = get(server.url("/"));
        config[key] = std::move(value);
        return Json { { "clientConfig", config } };
    };
    std::vector<Case> const cases {
        { Json::object(), prefix + "command fetch missing required key clientConfig" },
        { { { "clientConfig", "GET /" } }, prefix + "invalid type: string \"GET /\", expected a map" },
        { with("url", 5), prefix + "field `url`: invalid type: integer `5`, expected a string" },
        { with("method", "GE T"), prefix + "`GE T` is not an HTTP method" },
        { with("method", "CONNECT"), "the method CONNECT is not allowed" },
        { with("data", Json::array({ 1, 256 })), prefix + "field `data`: invalid type: integer `256`, expected a byte from 0 to 255" },
        { with("headers", Json::array({ Json::array({ "X-A", "1\r\nInjected: yes" }) })), prefix + "the header `X-A` has a line break or a NUL in its value" },
        { with("headers", Json::array({ "X-A: 1" })), prefix + "field `headers`: invalid type: string \"X-A: 1\", expected a [name, value] pair of texts" },
        { with("maxRedirections", -1), prefix + "field `maxRedirections`: invalid type: integer `-1`, expected a non-negative integer" },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.args.dump());
        EXPECT_EQ(rejection(client.invoke("fetch", entry.args)), entry.text);
    }
    for (auto command : { "fetch_send", "fetch_read_body" }) {
        SCOPED_TRACE(command);
        // Both commands name the unknown handle in their rejection.
        EXPECT_NE(rejection(client.invoke(command, { { "rid", 999999 }, { "streamChannel", { { "__channel", 1 } } } })).find("999999"), std::string::npos);
    }
    // Three requests: "/garbage", "/reset" and "/short"; argument errors never reach the server.
    EXPECT_EQ(server.requests().size(), 3u) << "no bad request reached the server";
}

// Twelve sends are in flight at once: each server thread holds its answer until all twelve have
// arrived, so requests run one after another would never all arrive.
TEST(HttpFetch, ManyRequestsRunAtOnce)
{
    constexpr std::size_t count = 12;
    LoopbackHttpServer server([](RecordedRequest const& request, Connection& connection) {
        connection.hold("all");
        connection.write(http_response(200, "OK", {}, request.target));
    });
    TempDir home;
    Client client(home.path, { server.origin() });

    std::vector<std::future<Answer>> answers;
    for (std::size_t i = 0; i < count; ++i) {
        auto rid = resolved(client.invoke("fetch", { { "clientConfig", get(server.url("/" + std::to_string(i))) } }));
        answers.push_back(client.call("fetch_send", { { "rid", rid } }));
    }
    // Each server thread holds its answer until all of them have arrived.
    ASSERT_TRUE(server.wait_for_requests(count)) << "only " << server.requests().size() << " requests ran at once";
    server.release("all");
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        auto sent = resolved(Client::await(answers[i]));
        // Channels 100 to 111, one per read.
        auto body = client.read(sent, 100 + i);
        EXPECT_EQ(std::string(body.bytes.begin(), body.bytes.end()), "/" + std::to_string(i));
    }
}

// A response that has arrived whole before its send or read is answered on the caller's thread,
// with the body given ahead and the engine forgetting it; the read comes from what the transport
// kept.
TEST(HttpFetch, WholeSmallResponsesAreAnsweredOnTheCallersThread)
{
    LoopbackHttpServer server([](RecordedRequest const& request, Connection& connection) {
        // Slower than the fetch's wait, so the fetch answers with its handle alone.
        connection.hold(request.target);
        auto response = http_response(200, "OK", { { "X-Path", request.target } }, "body of " + request.target);
        if (request.target == "/split") {
            auto head_end = response.find("\r\n\r\n") + 4;
            connection.write(response.substr(0, head_end));
            connection.hold("/split body");
            response.erase(0, head_end);
        }
        connection.write(response);
    });
    TempDir home;
    Client client(home.path, { server.origin() });
    client.host().hold_acks();
    auto const here = std::this_thread::get_id();

    // The read is answered on this thread from the kept answer, gives the body as one piece and
    // the end, and a second read, sent to the plugin, finds no response any more.
    auto check_body = [&](Json const& sent, std::uint64_t channel, std::string const& path) {
        auto body = client.read(sent, channel);
        EXPECT_TRUE(body.answer.ok) << "answered without waiting for the page's acknowledgements";
        EXPECT_EQ(body.answered_on, here);
        ASSERT_EQ(body.messages.size(), 2u);
        auto piece = "body of " + path;
        std::vector<std::uint8_t> expected(piece.begin(), piece.end());
        expected.push_back(0);
        EXPECT_EQ(body.messages[0].bytes, expected);
        EXPECT_EQ(body.messages[1].bytes, std::vector<std::uint8_t> { 1 });
        EXPECT_EQ(rejection(client.invoke("fetch_read_body", { { "rid", sent["rid"] }, { "streamChannel", { { "__channel", channel } } } })),
            "no response with the handle " + sent["rid"].dump());
    };

    // Arrived whole before the send.
    auto rid = resolved(client.invoke("fetch", { { "clientConfig", get(server.url("/early")) } }));
    server.release("/early");
    ASSERT_TRUE(client.wait_ready(1));
    std::thread::id sent_on;
    // Sent only once the whole response has arrived.
    auto sending = client.call("fetch_send", { { "rid", rid } }, 0, &sent_on);
    auto sent = resolved(Client::await(sending));
    EXPECT_EQ(sent_on, here);
    EXPECT_EQ(sent["status"], 200);
    EXPECT_EQ(sent["url"], server.url("/early"));
    EXPECT_EQ(header_value(sent, "x-path"), "/early");
    // Its body went with the answer, so the engine has forgotten the request.
    EXPECT_EQ(rejection(client.invoke("fetch_send", { { "rid", rid } })), "no request with the handle " + rid.dump());
    check_body(sent, 1, "/early");

    // Arrived whole after the send, before the read.
    rid = resolved(client.invoke("fetch", { { "clientConfig", get(server.url("/late")) } }));
    sending = client.call("fetch_send", { { "rid", rid } });
    // The second request in this server's record: the send is already waiting when the response is
    // released.
    ASSERT_TRUE(server.wait_for_requests(2));
    server.release("/late");
    sent = resolved(Client::await(sending));
    EXPECT_EQ(header_value(sent, "x-path"), "/late");
    check_body(sent, 2, "/late");

    // The send answered at the head; the body came whole before the read.
    rid = resolved(client.invoke("fetch", { { "clientConfig", get(server.url("/split")) } }));
    // The head arrives; the body is still held.
    server.release("/split");
    sent = resolved(client.invoke("fetch_send", { { "rid", rid } }));
    server.release("/split body");
    // Waits for the body to arrive whole before reading it.
    ASSERT_TRUE(client.wait_ready(1));
    check_body(sent, 3, "/split");
    EXPECT_EQ(client.plugin().live_transfers(), 0u);
}

// A server's bytes that are no UTF-8 reach the page replaced, whether the answer waited for
// the send or was ready before it.
TEST(HttpFetch, ResponseLinesThatAreNoUtf8AreReplacedOnEveryPath)
{
    // A status text and a header value holding bytes that are not UTF-8 reach the page with U+FFFD
    // in their place, whichever path answers.
    LoopbackHttpServer server([](RecordedRequest const& request, Connection& connection) {
        if (request.target != "/fast")
            connection.hold(request.target);
        connection.write(http_response(200, "O\xffK", { { "X-Odd", "a\xfe" } }, "small"));
    });
    TempDir home;
    Client client(home.path, { server.origin() });
    auto check = [](Json const& sent) {
        EXPECT_EQ(sent["status"], 200);
        // "\xef\xbf\xbd" is U+FFFD in UTF-8.
        EXPECT_EQ(sent["statusText"], "O\xef\xbf\xbdK");
        EXPECT_EQ(header_value(sent, "x-odd"), "a\xef\xbf\xbd");
    };

    // With the fetch's answer, ready before the send, and waited for by the send.
    check(resolved(client.request(get(server.url("/fast")))));

    auto rid = resolved(client.invoke("fetch", { { "clientConfig", get(server.url("/early")) } }));
    server.release("/early");
    ASSERT_TRUE(client.wait_ready(1));
    check(resolved(client.invoke("fetch_send", { { "rid", rid } })));

    rid = resolved(client.invoke("fetch", { { "clientConfig", get(server.url("/late")) } }));
    auto sending = client.call("fetch_send", { { "rid", rid } });
    // "/fast", "/early" and "/late" so far.
    ASSERT_TRUE(server.wait_for_requests(3));
    server.release("/late");
    check(resolved(Client::await(sending)));
}

// A response already waiting whole is let go by a cancel of either handle or by a new document, as
// a running one is.
TEST(HttpFetch, ReadyResponsesAreAbandonedLikeRunningOnes)
{
    // Whole once the fetch has its handle; or its head first, and the body once the send is answered.
    LoopbackHttpServer server([](RecordedRequest const& request, Connection& connection) {
        if (request.target.starts_with("/whole"))
            connection.hold(request.target);
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
        if (request.target.starts_with("/split"))
            connection.hold(request.target);
        connection.write("small");
    });
    TempDir home;
    Client client(home.path, { server.origin() });

    struct Case {
        std::string name;
        bool after_send;
        // Abandons the response behind the two handles.
        std::function<void(Json const& request, Json const& response)> abandon;
    };
    // Each new document bumps this, so each case's fetch belongs to the current document.
    std::uint64_t document = 1;
    std::vector<Case> const cases {
        { "cancel before the send", false, [&](Json const& request, Json const&) { client.invoke("fetch_cancel", { { "rid", request } }); } },
        { "cancel by request after the send", true, [&](Json const& request, Json const&) { client.invoke("fetch_cancel", { { "rid", request } }); } },
        { "cancel by response", true, [&](Json const&, Json const& response) { client.invoke("fetch_cancel", { { "rid", response } }); } },
        { "new document before the send", false, [&](Json const&, Json const&) { client.new_document(++document); } },
        { "new document after the send", true, [&](Json const&, Json const&) { client.new_document(++document); } },
    };
    std::uint64_t channel = 0;
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        // "/whole1", "/split3" and so on: a distinct target per case, so each release frees only
        // that case's response.
        auto path = (entry.after_send ? "/split" : "/whole") + std::to_string(++channel);
        // Made with the current document, so a new document drops it.
        auto fetching = client.call("fetch", { { "clientConfig", get(server.url(path)) } }, document);
        auto rid = resolved(Client::await(fetching));
        if (!entry.after_send) {
            server.release(path);
            ASSERT_TRUE(client.wait_ready(1));
            entry.abandon(rid, Json());
            EXPECT_EQ(client.plugin().ready_responses(), 0u);
            EXPECT_EQ(rejection(client.invoke("fetch_send", { { "rid", rid } })), "no request with the handle " + rid.dump());
        } else {
            auto sent = resolved(client.invoke("fetch_send", { { "rid", rid } }));
            server.release(path);
            ASSERT_TRUE(client.wait_ready(1));
            entry.abandon(rid, sent["rid"]);
            EXPECT_EQ(client.plugin().ready_responses(), 0u);
            auto body = client.read(sent, ++channel);
            // The read is rejected and nothing was posted on its channel.
            EXPECT_EQ(rejection(body.answer), "no response with the handle " + sent["rid"].dump());
            EXPECT_TRUE(body.messages.empty());
        }
        EXPECT_EQ(client.plugin().live_transfers(), 0u);
    }

}

// The body's messages in an answer given ahead: UTF-8 as text, anything else as base64.
Json ahead_messages(std::string const& body)
{
    // The "messages" the plugin gives ahead for a whole body: one piece ["u", body, 0] when the
    // body is valid UTF-8, else ["b", base64, 0], then always the end ["u", "", 1]. An empty body
    // has the end alone. Example: "small body" gives [["u","small body",0],["u","",1]].
    Json messages = Json::array();
    std::vector<std::uint8_t> bytes(body.begin(), body.end());
    if (!body.empty())
        messages.push_back(shell::bytes_to_text_lossy(body) == body ? Json::array({ "u", body, 0 }) : Json::array({ "b", shell::base64_of(bytes), 0 }));
    messages.push_back(Json::array({ "u", "", 1 }));
    return messages;
}

// A response the server holds back until released, so its fetch answers with the handle
// alone: "fetch_send" once the whole answer has arrived, or for "/late" while the server still
// holds it, released once `requests` have reached the server. The send's answer as it came.
Answer send_whole_or_held(Client& client, LoopbackHttpServer& server, std::string const& path, std::size_t requests, Json& rid)
{
    // Every response here is held by the server, so the fetch answers with its handle alone; raw
    // sends show what the plugin gives ahead.
    rid = resolved(client.invoke("fetch", { { "clientConfig", get(server.url(path)) } }));
    std::future<Answer> sending;
    // "/late" is sent first and released once `requests` have reached the server, so the send
    // waits for the response.
    if (path == "/late") {
        sending = client.call_raw("fetch_send", { { "rid", rid } });
        EXPECT_TRUE(server.wait_for_requests(requests));
        server.release(path);
    } else {
        server.release(path);
        EXPECT_TRUE(client.wait_ready(1));
        sending = client.call_raw("fetch_send", { { "rid", rid } });
    }
    return Client::await(sending);
}

// A whole body small enough for one message goes ahead with the send's answer, as a read of the
// named channel that a cancel of either handle withdraws; the engine then forgets the response.
TEST(HttpFetch, WholeBodiesGoWithTheSendToTransportsThatKeepThem)
{
    std::map<std::string, std::string> const bodies {
        { "/ascii", R"({"json":{"a":"b \"c\""}})" },
        { "/utf8", "gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac\n" },
        { "/bytes", std::string("\x00\xff\x80" "A\x01", 5) },
        { "/empty", "" },
        { "/late", "came after the send" },
        { "/big", pattern(0, 300 * 1024) },
    };
    LoopbackHttpServer server([&](RecordedRequest const& request, Connection& connection) {
        // "/big" and "/short" are not held, so they stream and break as they come.
        if (request.target != "/big" && request.target != "/short")
            connection.hold(request.target);
        if (request.target == "/short") {
            connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + pattern(0, 1000));
            return connection.close_after_response();
        }
        connection.write(http_response(200, "OK", {}, bodies.at(request.target)));
    });
    TempDir home;
    Client client(home.path, { server.origin() });
    std::uint64_t channel = 0;

    for (auto path : { "/ascii", "/utf8", "/bytes", "/empty", "/late" }) {
        SCOPED_TRACE(path);
        Json rid;
        // "/late" is the fifth request to the server.
        auto answer = send_whole_or_held(client, server, path, 5, rid);
        auto sent = resolved(answer);
        EXPECT_EQ(sent["status"], 200);
        auto ahead = Json::parse(answer.ahead, nullptr, false);
        ASSERT_TRUE(ahead.is_object()) << answer.ahead;
        EXPECT_EQ(ahead["cmd"], "plugin:http|fetch_read_body");
        EXPECT_EQ(ahead["rid"], sent["rid"]);
        EXPECT_EQ(ahead["channel"], "streamChannel");
        EXPECT_EQ(ahead["value"], nullptr);
        // Cancelling either the request or the response handle withdraws the kept read.
        EXPECT_EQ(ahead["withdraw"], (Json { { "cmd", "plugin:http|fetch_cancel" }, { "rids", { rid, sent["rid"] } } }));
        EXPECT_EQ(ahead["messages"], ahead_messages(bodies.at(path)));
        EXPECT_EQ(rejection(client.read(sent, ++channel).answer), "no response with the handle " + sent["rid"].dump()) << "the engine forgot it";
        EXPECT_EQ(client.plugin().live_transfers(), 0u);
    }

    // A body over one message streams; one that breaks after its head fails its read, as before.
    auto sent = resolved(client.request(get(server.url("/big"))));
    auto big = client.read(sent, ++channel);
    EXPECT_TRUE(big.answer.ok);
    EXPECT_EQ(std::string(big.bytes.begin(), big.bytes.end()), bodies.at("/big"));
    // Goes raw, to show that a response that breaks after its head gives nothing ahead.
    auto answer = client.invoke_raw("fetch_send", { { "rid", resolved(client.invoke("fetch", { { "clientConfig", get(server.url("/short")) } })) } });
    EXPECT_TRUE(answer.ahead.empty());
    EXPECT_NE(rejection(client.read(resolved(answer), ++channel).answer).find(server.origin()), std::string::npos);
    EXPECT_EQ(client.plugin().live_transfers(), 0u);
}

// A body over one message is never kept whole for the page nor given ahead: once all of it
// has arrived, its send still comes without it, and its read streams it in pieces.
TEST(HttpFetch, AWholeBodyOverOneMessageStreamsAfterItsSend)
{
    // 300 KiB, more than one message holds.
    constexpr std::size_t size = 300 * 1024;
    shell::HttpPluginOptions const options;
    LoopbackHttpServer server([&](RecordedRequest const&, Connection& connection) { connection.write(http_response(200, "OK", {}, pattern(0, size))); });
    TempDir home;
    Client client(home.path, { server.origin() }, options);
    auto fetched = client.invoke_raw("fetch", { { "clientConfig", get(server.url("/big")) } });
    EXPECT_EQ(fetched.ahead, "");
    // Everything the engine took from the socket is the one body's: all of it is in once the
    // peak is its size, and the engine reads its send only after that.
    auto give_up = std::chrono::steady_clock::now() + hang_limit;
    // Everything the engine took from the socket is this one body, so once the peak reaches its
    // size the body has arrived whole.
    while (client.plugin().peak_buffered_bytes() < size && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(client.plugin().peak_buffered_bytes(), size);
    auto answer = client.invoke_raw("fetch_send", { { "rid", resolved(fetched) } });
    EXPECT_EQ(answer.ahead, "");
    EXPECT_EQ(client.plugin().ready_responses(), 0u);

    auto body = client.read(resolved(answer), 1);
    EXPECT_TRUE(body.answer.ok);
    EXPECT_TRUE(std::string(body.bytes.begin(), body.bytes.end()) == pattern(0, size));
    // At least two pieces and the end.
    ASSERT_GE(body.messages.size(), 3u);
    EXPECT_EQ(body.messages.back().bytes, std::vector<std::uint8_t> { 1 }) << "the read was answered before its end went out";
    // No message exceeds the piece size plus its flag byte.
    for (auto const& message : body.messages)
        EXPECT_LE(message.bytes.size(), options.piece_bytes + 1);
    EXPECT_EQ(client.plugin().live_transfers(), 0u);
}

// When the page may not read bodies, neither the fetch nor the send gives anything ahead, and a
// response waits for a read until a cancel of the response handle lets it go.
TEST(HttpFetch, BodiesGoAheadOnlyToPagesThatMayReadThem)
{
    LoopbackHttpServer server([](RecordedRequest const& request, Connection& connection) {
        if (request.target == "/late")
            connection.hold("late");
        connection.write(http_response(200, "OK", {}, "small"));
    });
    TempDir home;
    // The authority refuses "fetch_read_body" for this client.
    Client refused(home.path, { server.origin() }, {}, { "plugin:http|fetch_read_body" });
    auto fetched = refused.invoke_raw("fetch", { { "clientConfig", get(server.url("/")) } });
    EXPECT_EQ(fetched.ahead, "") << "a send ahead would carry the read";
    ASSERT_TRUE(refused.wait_ready(1));
    auto answer = refused.invoke_raw("fetch_send", { { "rid", resolved(fetched) } });
    EXPECT_TRUE(resolved(answer).is_object());
    EXPECT_EQ(answer.ahead, "");
    // A second send of the same request is rejected, naming the request's handle.
    EXPECT_EQ(rejection(refused.invoke("fetch_send", { { "rid", resolved(fetched) } })), "the request " + fetched.json + " was already sent");
    // Its body waits for a read; a cancel naming the response lets it go.
    EXPECT_EQ(refused.plugin().ready_responses(), 1u);
    EXPECT_TRUE(refused.invoke("fetch_cancel", { { "rid", resolved(answer)["rid"] } }).ok);
    EXPECT_EQ(refused.plugin().ready_responses(), 0u);

    // Sent before the response came: the engine answers it once the whole response is there.
    fetched = refused.invoke_raw("fetch", { { "clientConfig", get(server.url("/late")) } });
    auto sending = refused.call_raw("fetch_send", { { "rid", resolved(fetched) } });
    server.release("late");
    answer = Client::await(sending);
    EXPECT_EQ(resolved(answer)["status"], 200);
    EXPECT_EQ(answer.ahead, "");
}

// The trailer fields of a chunked body are not added to the headers, whether the send comes after
// the body or before it.
TEST(HttpFetch, TrailersOfAChunkedBodyAreNoHeaders)
{
    LoopbackHttpServer server([](RecordedRequest const& request, Connection& connection) {
        connection.hold(request.target);
        connection.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n"
                         "5\r\nhello\r\n0\r\nX-Checksum: abc\r\nContent-Type: evil/trailer\r\n\r\n");
    });
    TempDir home;
    Client client(home.path, { server.origin() });
    // Sent after the whole answer arrived, and sent before it.
    for (auto path : { "/early", "/late" }) {
        SCOPED_TRACE(path);
        Json rid;
        // The second request of this server makes the "/late" send wait.
        auto answer = send_whole_or_held(client, server, path, 2, rid);
        auto sent = resolved(answer);
        // Only the head's two fields; the trailer's Content-Type does not replace the head's.
        EXPECT_EQ(sent["headers"], Json::array({ Json::array({ "Transfer-Encoding", "chunked" }), Json::array({ "Content-Type", "text/plain" }) }));
        EXPECT_EQ(Json::parse(answer.ahead)["messages"], ahead_messages("hello"));
    }
}


// A response that arrives whole within the fetch's wait goes with the fetch's answer: the send's
// answer, and for a body the read's, given ahead. Bodies over one message, failures, heads whose
// body is still coming and pages that may not send get the handle alone.
TEST(HttpFetch, AResponseThatComesWholeGoesWithItsFetch)
{
    LoopbackHttpServer server([](RecordedRequest const& request, Connection& connection) {
        if (request.target == "/late")
            connection.hold("late");
        // A head, then the rest of the body held back: one of unknown length, one over a message.
        if (request.target == "/stream") {
            connection.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
            connection.hold("stream");
            connection.write("0\r\n\r\n");
        } else if (request.target == "/long") {
            connection.write("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + pattern(0, 1000));
            connection.hold("long");
            connection.write(pattern(1000, 299000));
        } else if (request.target == "/none")
            connection.close_after_response();
        else if (request.target == "/gone")
            connection.write(http_response(204, "No Content", {}, ""));
        else
            connection.write(http_response(200, "OK", { { "X-Kind", "small" } }, request.target == "/big" ? pattern(0, 300 * 1024) : "small body"));
    });
    // Waits for as long as a loaded machine may need, so the whole cases never fall back.
    shell::HttpPluginOptions patient;
    // A wait long enough that the whole responses here are always answered with their fetch.
    patient.send_ahead_wait = std::chrono::minutes(1);
    TempDir home;
    Client client(home.path, { server.origin() }, patient);
    
    auto fetch = [&](Client& from, std::string const& path) { return from.invoke_raw("fetch", { { "clientConfig", get(server.url(path)) } }); };

    for (auto [path, status] : { std::pair { "/small", 200 }, std::pair { "/gone", 204 } }) {
        SCOPED_TRACE(path);
        auto answer = fetch(client, path);
        auto rid = resolved(answer);
        auto ahead = Json::parse(answer.ahead, nullptr, false);
        ASSERT_TRUE(ahead.is_object()) << answer.ahead;
        EXPECT_EQ(ahead["cmd"], "plugin:http|fetch_send");
        EXPECT_EQ(ahead["rid"], rid);
        // A send posts no channel messages; the body goes in the nested read.
        EXPECT_EQ(ahead["messages"], Json::array());
        auto const& sent = ahead["value"];
        EXPECT_EQ(sent["status"], status);
        // The response handle differs from the request handle.
        EXPECT_NE(sent["rid"], rid);
        EXPECT_EQ(ahead["withdraw"], (Json { { "cmd", "plugin:http|fetch_cancel" }, { "rids", { rid, sent["rid"] } } }));
        if (status == 200) {
            EXPECT_EQ(header_value(sent, "x-kind"), "small");
            EXPECT_EQ(ahead["ahead"]["cmd"], "plugin:http|fetch_read_body");
            EXPECT_EQ(ahead["ahead"]["rid"], sent["rid"]);
            EXPECT_EQ(ahead["ahead"]["messages"], ahead_messages("small body"));
        } else {
            EXPECT_FALSE(ahead.contains("ahead"));
        }
        EXPECT_EQ(rejection(client.invoke("fetch_send", { { "rid", rid } })), "no request with the handle " + rid.dump()) << "the engine forgot it";
        EXPECT_EQ(client.plugin().live_transfers(), 0u);
    }

    // A body over one message, and a failure: the handle alone, and the send and read as ever.
    auto big = fetch(client, "/big");
    EXPECT_EQ(big.ahead, "");
    auto sent = resolved(client.invoke("fetch_send", { { "rid", resolved(big) } }));
    EXPECT_EQ(client.read(sent, 1).bytes.size(), 300u * 1024);
    auto none = fetch(client, "/none");
    EXPECT_EQ(none.ahead, "");
    EXPECT_NE(rejection(client.invoke("fetch_send", { { "rid", resolved(none) } })).find(server.origin()), std::string::npos);

    // A head whose body may be long: the handle comes while the server holds the rest back.
    std::uint64_t channel = 1;
    for (auto [path, expected] : { std::pair { "/stream", std::string("hello") }, std::pair { "/long", pattern(0, 300000) } }) {
        SCOPED_TRACE(path);
        auto answer = fetch(client, path);
        EXPECT_EQ(answer.ahead, "");
        auto head = resolved(client.invoke("fetch_send", { { "rid", resolved(answer) } }));
        // The hold name is the path without its slash.
        server.release(std::string(path).substr(1));
        auto body = client.read(head, ++channel);
        EXPECT_EQ(std::string(body.bytes.begin(), body.bytes.end()), expected);
    }

    // While its fetch waits, a handle is the page's to know only by guessing: a send naming it
    // is refused, and a new document answers the fetch with the handle alone.
    TempDir fresh;
    Client guessing(fresh.path, { server.origin() }, patient);
    // The first fetch of a fresh client, made for document 1; its response is held.
    auto waiting = guessing.call("fetch", { { "clientConfig", get(server.url("/late")) } }, 1);
    // Handle 1 is not yet given to the page, so a send naming it is refused.
    EXPECT_EQ(rejection(guessing.invoke("fetch_send", { { "rid", 1 } })), "no request with the handle 1");
    // A new document answers the waiting fetch with its handle and drops the transfer.
    guessing.plugin().document_changed(2);
    auto abandoned = Client::await(waiting);
    EXPECT_EQ(resolved(abandoned), 1);
    EXPECT_EQ(abandoned.ahead, "");
    EXPECT_EQ(guessing.plugin().live_transfers(), 0u);

    // Slower than the wait: the handle comes while the server still holds the response back,
    // so nothing but the fetch's own deadline can have answered it.
    TempDir other;
    // Default wait, too short for the held "/late" response, so the fetch answers with its handle
    // alone.
    Client quick(other.path, { server.origin() });
    auto late = fetch(quick, "/late");
    EXPECT_EQ(late.ahead, "");
    auto sending = quick.call_raw("fetch_send", { { "rid", resolved(late) } });
    server.release("late");
    auto answer = Client::await(sending);
    EXPECT_EQ(resolved(answer)["status"], 200);
    // Sent before the response came, the send still gives the read ahead once the response is
    // whole.
    EXPECT_EQ(Json::parse(answer.ahead, nullptr, false)["messages"], ahead_messages("small body"));

    // Only to a page that may send and read.
    TempDir third;
    // The authority refuses "fetch_send" for this client.
    Client refused(third.path, { server.origin() }, patient, { "plugin:http|fetch_send" });
    EXPECT_EQ(fetch(refused, "/small").ahead, "");
}

namespace {

std::size_t open_descriptors()
{
    // Counts the process's open descriptors; the iterator's own descriptor is counted on every
    // call, so counts taken this way compare directly.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Until nothing of the client's transfers is left; false if something stays.
bool wait_idle(Client& client)
{
    // Polls every millisecond until the plugin holds no transfer.
    auto give_up = std::chrono::steady_clock::now() + hang_limit;
    while (client.plugin().live_transfers() != 0) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Statuses the page reads no body for, each with what the server sends after the head.
LoopbackHttpServer::Handler bodyless_server(std::atomic<int>& ended)
{
    // Each handler counts itself in `ended` once it returns, so a test can tell when every
    // connection has been handled.
    return [&ended](RecordedRequest const& request, Connection& connection) {
        auto const& target = request.target;
        // "/late/...": the head comes once the test has had the fetch's answer.
        if (target.starts_with("/late/"))
            connection.hold(target);
        // The second path segment: "/late/205-long/3" gives "205-long/3", then "205-long".
        auto kind = target.substr(target.find('/', 1) + 1);
        kind = kind.substr(0, kind.find('/'));
        // Writes until a write fails, which happens only once the client has closed the
        // connection.
        auto flood = [&] {
            auto chunk = pattern(0, 64 * 1024);
            while (connection.write(chunk)) { }
        };
        if (kind == "205-long") {
            // Not kept alive, so a connection left open is a leak and not libcurl's cache.
            connection.write("HTTP/1.1 205 Reset Content\r\nConnection: close\r\nContent-Length: 2000000\r\n\r\n");
            // Stops early once a write fails, which is expected when the client lets the
            // connection go.
            for (std::size_t sent = 0; sent < 2000000 && connection.write(pattern(sent, 50000)); sent += 50000) { }
        } else if (kind == "205-cut") {
            // The connection breaks in the body the page never reads.
            connection.write("HTTP/1.1 205 Reset Content\r\nContent-Length: 10\r\n\r\nab");
            // Broken after 2 of the 10 announced bytes.
            connection.reset();
        } else if (kind == "101-short") {
            connection.write("HTTP/1.1 101 Switching Protocols\r\n\r\n0123456789");
            connection.hold("never");
        } else if (kind == "101-endless") {
            connection.write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
            flood();
        } else if (kind == "204") {
            connection.write(http_response(204, "No Content", {}, ""));
        } else if (kind == "304") {
            connection.write("HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n");
        } else if (kind == "head") {
            connection.write("HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n");
        }
        connection.close_after_response();
        ++ended;
    };
}

}

// The page reads no body after these, so none is kept: the send is answered at the head,
// whatever follows is dropped unbuffered, and a connection that keeps sending is closed.
TEST(HttpFetch, StatusesWithoutABodyEndAtTheirHead)
{
    // Seven kinds, each in three timings: the send is answered at the head, nothing after it is
    // buffered, and every transfer ends.
    std::atomic<int> ended { 0 };
    LoopbackHttpServer server(bodyless_server(ended));
    TempDir home;
    Client client(home.path, { server.origin() });

    struct Case {
        std::string kind;
        std::string method;
        long status;
    };
    std::vector<Case> const cases {
        { "205-long", "GET", 205 }, { "205-cut", "GET", 205 }, { "101-short", "GET", 101 }, { "101-endless", "GET", 101 },
        { "204", "GET", 204 }, { "304", "GET", 304 }, { "head", "HEAD", 200 },
    };
    std::uint64_t channel = 0;
    int n = 0;
    for (auto const& entry : cases) {
        // Within the fetch's wait; after it, sent before the head; after it, sent once it came.
        for (std::string when : { "soon", "late-send-first", "late-head-first" }) {
            SCOPED_TRACE(entry.kind + " " + when);
            // A distinct path per run, so each release frees only its own response.
            auto path = (when == "soon" ? "/soon/" : "/late/") + entry.kind + "/" + std::to_string(++n);
            auto config = get(server.url(path));
            config["method"] = entry.method;
            auto rid = resolved(client.invoke("fetch", { { "clientConfig", config } }));
            // A send that crosses shows its answer as it came: with no body, there is no read for
            // the page to keep.
            bool raw = entry.method != "HEAD" && when != "soon";
            auto send = [&] { return raw ? client.call_raw("fetch_send", { { "rid", rid } }) : client.call("fetch_send", { { "rid", rid } }); };
            std::future<Answer> sending;
            if (when == "late-send-first") {
                sending = send();
                server.release(path);
            } else {
                server.release(path);
                if (when == "late-head-first") {
                    ASSERT_TRUE(client.wait_ready(1));
                }
                sending = send();
            }
            auto answer = Client::await(sending);
            auto sent = resolved(answer);
            EXPECT_EQ(sent["status"], entry.status);
            if (raw) {
                EXPECT_EQ(answer.ahead, "");
                EXPECT_EQ(client.plugin().live_transfers(), 0u) << "held after its answer";
            }
            if (entry.method == "HEAD") {
                auto body = client.read(sent, ++channel);
                EXPECT_TRUE(body.answer.ok) << body.answer.json;
                EXPECT_TRUE(body.bytes.empty());
            }
            EXPECT_TRUE(wait_idle(client));
        }
    }
    // Over all 21 runs, no byte after a head without a body was buffered.
    EXPECT_EQ(client.plugin().peak_buffered_bytes(), 0u) << "bytes after a head without a body were kept";
}

// Forty responses without a body, released at once, end every transfer and close every connection,
// and the process's descriptor count comes back to where it started.
TEST(HttpFetch, ManyStatusesWithoutABodyAtOnceLeaveNothingBehind)
{
    std::atomic<int> ended { 0 };
    LoopbackHttpServer server(bodyless_server(ended));
    TempDir home;
    Client client(home.path, { server.origin() });
    // Taken after the client is built, so only descriptors opened for the transfers can differ.
    auto const descriptors = open_descriptors();

    constexpr int count = 40;
    std::vector<std::future<Answer>> sends;
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        // Alternates a 205 with a long body and a 101 with an endless one.
        auto path = std::string("/late/") + (i % 2 ? "205-long/" : "101-endless/") + std::to_string(i);
        auto rid = resolved(client.invoke("fetch", { { "clientConfig", get(server.url(path)) } }));
        sends.push_back(client.call("fetch_send", { { "rid", rid } }));
        paths.push_back(path);
    }
    for (auto const& path : paths)
        server.release(path);
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(resolved(Client::await(sends[static_cast<std::size_t>(i)]))["status"], i % 2 ? 205 : 101);
    EXPECT_TRUE(wait_idle(client));
    // Every connection was let go: the server's side of each sees it closed.
    auto give_up = std::chrono::steady_clock::now() + hang_limit;
    // Each handler ends only when its writes fail or finish, so all 40 ending means the client let
    // every connection go.
    while (ended < count && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ended.load(), count);
    EXPECT_EQ(client.plugin().peak_buffered_bytes(), 0u);
    // The server closes its side right after its handler ends.
    while (open_descriptors() != descriptors && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(open_descriptors(), descriptors);
}

// libcurl ends a head at any line that starts with CR or LF and streams what follows as the
// body; the send is answered there, even while the body never ends.
TEST(HttpFetch, AHeadEndsWhereLibcurlEndsIt)
{
    // A head ended by a CRLF line, one ended by an LF line, and one ended by a line starting with
    // CR followed by text; the server then sends the pattern without end.
    std::vector<std::string> const heads {
        "HTTP/1.1 200 OK\r\nX-A: b\r\n\r\n",
        "HTTP/1.1 200 OK\nX-A: b\n\n",
        "HTTP/1.1 200 OK\r\nX-A: b\r\n\r not a header\n",
    };
    LoopbackHttpServer server([&](RecordedRequest const& request, Connection& connection) {
        // The path's number selects the head: "/2" sends the third.
        connection.write(heads.at(std::stoul(request.target.substr(1))));
        for (std::size_t offset = 0; connection.write(pattern(offset, 64 * 1024)); offset += 64 * 1024) { }
        connection.close_after_response();
    });
    TempDir home;
    Client client(home.path, { server.origin() });
    for (std::size_t i = 0; i < heads.size(); ++i) {
        SCOPED_TRACE(i);
        auto rid = resolved(client.invoke("fetch", { { "clientConfig", get(server.url("/" + std::to_string(i))) } }));
        auto sent = resolved(client.invoke("fetch_send", { { "rid", rid } }));
        EXPECT_EQ(sent["status"], 200);
        EXPECT_EQ(sent["headers"], Json::array({ Json::array({ "X-A", "b" }) }));
        auto channel = 10 + i;
        auto reading = client.call("fetch_read_body", { { "rid", sent["rid"] }, { "streamChannel", { { "__channel", channel } } } });
        auto body_so_far = [channel](auto const& messages) {
            std::string body;
            for (auto const& message : messages) {
                if (message.channel == channel && !message.bytes.empty())
                    body.append(message.bytes.begin(), message.bytes.end() - 1);
            }
            return body;
        };
        // Waits until at least 16 body bytes of this channel are queued.
        ASSERT_TRUE(client.host().wait([&](auto const& messages, std::size_t) { return body_so_far(messages).size() >= 16; }));
        // The body starts with the pattern: the line that ended the head is not part of it.
        EXPECT_EQ(body_so_far(client.host().take(channel)).substr(0, 16), pattern(0, 16)) << "the body starts right after the head";
        // Cancelling the request handle ends the read of a body that never ends.
        EXPECT_TRUE(client.invoke("fetch_cancel", { { "rid", rid } }).ok);
        EXPECT_EQ(rejection(Client::await(reading)), "the request was cancelled");
        EXPECT_TRUE(wait_idle(client));
    }
}

// A response slower than the fetch's wait: the fetch's answer comes at its deadline, long
// before the head. The server gives up holding the head after ten times the wait, so a fetch
// answered only when the head came, or by some later wake of the engine, is seen as such.
TEST(HttpFetch, AFetchWaitsForItsResponseNoLongerThanItsWait)
{
    // The server holds the head for up to ten times the fetch's wait, until the test has the
    // fetch's answer. A fetch answered by its own deadline lets the server see `answered` in time;
    // one answered only when the head came would leave the server waiting the whole ten times and
    // recording false.
    shell::HttpPluginOptions const production;
    std::mutex mutex;
    std::condition_variable changed;
    bool answered = false;
    std::optional<bool> held_until_answered;
    LoopbackHttpServer server([&](RecordedRequest const&, Connection& connection) {
        {
            std::unique_lock lock(mutex);
            // True when the test had the fetch's answer within ten waits.
            held_until_answered = changed.wait_for(lock, 10 * production.send_ahead_wait, [&] { return answered; });
        }
        changed.notify_all();
        connection.write(http_response(200, "OK", {}, "slow"));
    });
    TempDir home;
    Client client(home.path, { server.origin() }, production);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            std::lock_guard lock(mutex);
            answered = false;
            held_until_answered.reset();
        }
        // Raw, so an answer given ahead would show; none may, since the head is still held.
        auto fetched = client.invoke_raw("fetch", { { "clientConfig", get(server.url("/slow")) } });
        {
            std::lock_guard lock(mutex);
            // Set as soon as the fetch returns, which lets the server send the head.
            answered = true;
        }
        changed.notify_all();
        EXPECT_EQ(fetched.ahead, "");
        EXPECT_EQ(resolved(client.invoke("fetch_send", { { "rid", resolved(fetched) } }))["status"], 200);
        std::unique_lock lock(mutex);
        // Waits for the handler's outcome, so the next round's reset cannot race with it.
        changed.wait(lock, [&] { return held_until_answered.has_value(); });
        EXPECT_TRUE(*held_until_answered) << "the fetch was answered only after the head came";
    }
}
