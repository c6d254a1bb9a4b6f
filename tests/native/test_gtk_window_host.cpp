// The GTK backend's order between channel messages and jobs, seen from a real page: a job
// posted after some messages answers a call only once the page holds every one of them, which
// the HTTP engine relies on when it answers a body read behind the body's last piece.
#include "core/window_host.hpp"

#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_display.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int messages_per_round = 150;

// Records, in the shell's world, the number each delivered message starts with; for each round
// it asks native code to post, and keeps what it had received when the answer came.
constexpr char const* page_side = R"js(
(() => {
  const handler = window.webkit.messageHandlers.velmora;
  let seen = [];
  const bytesText = (list) => String.fromCharCode(...list);
  const number = (kind, data) => {
    if (kind === "b") return parseInt(atob(data), 10);
    if (kind === "t") return parseInt(data, 10);
    const value = JSON.parse(data);
    return parseInt(Array.isArray(value) ? bytesText(value) : value, 10);
  };
  window.__VELMORA_BYTES__ = {
    batch: (doc, list) => {
      for (const [kind, , data] of list) seen.push(number(kind, data));
    },
  };
  const round = (poster) => {
    seen = [];
    // The answer travels as the rejection's text.
    return handler.postMessage("go " + poster).then(
      () => ({ answer: null, seen: seen.slice() }),
      (error) => ({ answer: typeof error === "string" ? error : error.message, seen: seen.slice() }));
  };
  window.addEventListener("load", async () => {
    const rounds = {};
    for (const poster of ["worker", "ui"]) rounds[poster] = await round(poster);
    handler.postMessage("report " + JSON.stringify(rounds));
  });
})();
)js";

std::vector<std::uint8_t> bytes_of(std::string const& text)
{
    return { text.begin(), text.end() };
}

// Every kind of message the backend queues, each starting with its number: text, printable
// bytes, bytes of any value, a piece large enough to go in a call of its own, and the base
// class's bytes as a JSON list.
void post_round(shell::WindowHost& host, std::uint64_t channel)
{
    for (int i = 0; i < messages_per_round; ++i) {
        auto number = std::to_string(i) + ":";
        switch (i % 5) {
        case 0:
            host.post_channel_message(channel, "\"" + number + "text\"");
            break;
        case 1: {
            auto bytes = bytes_of(number + "ascii");
            bytes.push_back(0);
            host.post_channel_bytes(channel, std::move(bytes), [] { });
            break;
        }
        case 2: {
            auto bytes = bytes_of(number);
            bytes.insert(bytes.end(), { 0x00, 0xff, 0x80 });
            host.post_channel_bytes(channel, std::move(bytes), [] { });
            break;
        }
        case 3:
            host.post_channel_bytes(channel, bytes_of(number + std::string(100 * 1024, 'x')), [] { });
            break;
        case 4:
            host.WindowHost::post_channel_bytes(channel, bytes_of(number + "list"), [] { });
            break;
        }
    }
}

}

TEST(GtkWindowHost, ChannelMessagesReachThePageBeforeAJobPostedAfterThem)
{
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    ScopedEnvironment environment;
    environment.set("DISPLAY", display.name).set("GDK_BACKEND", "x11");
    TempDir data;

    auto host = shell::make_window_host();
    std::vector<std::thread> workers;
    std::string report;

    shell::WindowOptions options;
    options.config.title = "order";
    options.scheme = "velmora";
    options.own_origin = "velmora://localhost";
    options.start_url = "velmora://localhost/";
    options.bridge_script = page_side;
    options.data_dir = data.path.string();
    options.serve = [](std::string_view) {
        shell::AssetResponse response;
        response.content_type = "text/html";
        response.body = bytes_of("<!doctype html><title>order</title>");
        return response;
    };
    options.on_document_changed = [](std::string) { };
    options.document_name = [] { return std::string("document"); };
    options.on_message = [&](std::string_view message, shell::MessageFault, shell::UniqueFunction<void(std::string)> reply) {
        if (message.starts_with("report ")) {
            report = message.substr(7);
            reply("");
            host->quit(0);
            return;
        }
        auto answer_after_messages = [&host = *host](std::uint64_t channel, shell::UniqueFunction<void(std::string)> reply) {
            post_round(host, channel);
            host.post_to_ui([reply = std::move(reply)]() mutable { reply("answered"); });
        };
        if (message == "go worker")
            workers.emplace_back([answer_after_messages, reply = std::move(reply)]() mutable { answer_after_messages(1, std::move(reply)); });
        else
            answer_after_messages(2, std::move(reply));
    };
    ASSERT_FALSE(host->create_window(std::move(options)).is_error());

    // Only a hang guard: a page that never reports ends the loop instead of the suite's timeout.
    std::mutex guard_mutex;
    std::condition_variable guard_done;
    bool finished = false;
    std::thread guard([&] {
        std::unique_lock lock(guard_mutex);
        if (!guard_done.wait_for(lock, std::chrono::minutes(2), [&] { return finished; }))
            host->post_to_ui([&] { host->quit(1); });
    });
    int code = host->run_loop();
    {
        std::lock_guard lock(guard_mutex);
        finished = true;
    }
    guard_done.notify_one();
    guard.join();
    for (auto& worker : workers)
        worker.join();

    ASSERT_EQ(code, 0) << "the page never reported";
    auto rounds = nlohmann::json::parse(report);
    std::vector<int> all;
    for (int i = 0; i < messages_per_round; ++i)
        all.push_back(i);
    for (auto poster : { "worker", "ui" }) {
        SCOPED_TRACE(std::string("posted from the ") + poster + " thread");
        auto const& round = rounds.at(poster);
        EXPECT_EQ(round.at("answer"), "answered");
        auto seen = round.at("seen").get<std::vector<int>>();
        EXPECT_EQ(seen.size(), all.size()) << "messages the page had when the answer came";
        EXPECT_EQ(seen, all);
    }
}
