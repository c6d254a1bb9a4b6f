#include "context/permissions.hpp"
#include "core/window_host.hpp"
#include "dispatcher.hpp"
#include "plugins/http/http_plugin.hpp"
#include "run.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"

#include <shell/app.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <unistd.h>

using shell::Answer;
using shell::CommandCall;
using shell::Json;

namespace {

struct Recorded {
    std::vector<Answer> answers;
    shell::Responder responder()
    {
        return shell::Responder([this](Answer answer) { answers.push_back(std::move(answer)); });
    }
};

CommandCall make_call(std::string name, Json args, shell::Responder responder)
{
    CommandCall call;
    call.name = std::move(name);
    call.args = std::move(args);
    call.origin = "velmora://localhost";
    call.window_label = "main";
    call.responder = std::move(responder);
    return call;
}

}

TEST(Responder, AnswersExactlyOnce)
{
    Recorded recorded;
    {
        auto responder = recorded.responder();
        responder.resolve("first");
        responder.reject_text("second");
        EXPECT_TRUE(responder.answered());
    }
    ASSERT_EQ(recorded.answers.size(), 1u);
    EXPECT_TRUE(recorded.answers[0].ok);
    EXPECT_EQ(recorded.answers[0].json, "\"first\"");
}

TEST(Responder, DroppedUnansweredRejects)
{
    Recorded recorded;
    {
        auto responder = recorded.responder();
        auto moved = std::move(responder);
        (void)moved;
    }
    ASSERT_EQ(recorded.answers.size(), 1u);
    EXPECT_FALSE(recorded.answers[0].ok);
    EXPECT_EQ(recorded.answers[0].json, Json(std::string(shell::Responder::abandoned_text)).dump());
}

TEST(Responder, OverwritingAnUnansweredResponderRejectsIt)
{
    Recorded first;
    Recorded second;
    auto responder = first.responder();
    responder = second.responder();
    ASSERT_EQ(first.answers.size(), 1u);
    EXPECT_FALSE(first.answers[0].ok);
    EXPECT_TRUE(second.answers.empty());
}

TEST(CommandArguments, ErrorTexts)
{
    struct Case {
        Json args;
        std::string expected;
    };
    std::vector<Case> const cases {
        { Json::object(), "invalid args `name` for command `greet`: command greet missing required key name" },
        { Json { { "other", "x" } }, "invalid args `name` for command `greet`: command greet missing required key name" },
        { Json { { "name", 5 } }, "invalid args `name` for command `greet`: invalid type: integer `5`, expected a string" },
        { Json { { "name", -3 } }, "invalid args `name` for command `greet`: invalid type: integer `-3`, expected a string" },
        { Json { { "name", 1.5 } }, "invalid args `name` for command `greet`: invalid type: floating point `1.5`, expected a string" },
        { Json { { "name", 2.0 } }, "invalid args `name` for command `greet`: invalid type: floating point `2.0`, expected a string" },
        { Json { { "name", true } }, "invalid args `name` for command `greet`: invalid type: boolean `true`, expected a string" },
        { Json { { "name", nullptr } }, "invalid args `name` for command `greet`: invalid type: null, expected a string" },
        { Json { { "name", Json::array() } }, "invalid args `name` for command `greet`: invalid type: sequence, expected a string" },
        { Json { { "name", Json::object() } }, "invalid args `name` for command `greet`: invalid type: map, expected a string" },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.args.dump());
        Recorded recorded;
        auto call = make_call("greet", entry.args, recorded.responder());
        auto name = shell::read_string_arg(call, "name");
        ASSERT_TRUE(name.is_error());
        EXPECT_EQ(name.error().message, entry.expected);
    }
}

TEST(CommandArguments, StringListRejectsTextsAndNumbers)
{
    Recorded recorded;
    auto text = make_call("run_moonlight", Json { { "args", "stream" } }, recorded.responder());
    auto as_text = shell::read_string_list_arg(text, "args");
    ASSERT_TRUE(as_text.is_error());
    EXPECT_EQ(as_text.error().message, "invalid args `args` for command `run_moonlight`: invalid type: string \"stream\", expected a sequence");

    auto number = make_call("run_moonlight", Json { { "args", Json::array({ "pair", 7 }) } }, recorded.responder());
    auto with_number = shell::read_string_list_arg(number, "args");
    ASSERT_TRUE(with_number.is_error());
    EXPECT_EQ(with_number.error().message, "invalid args `args` for command `run_moonlight`: invalid type: integer `7`, expected a string");

    auto fine = make_call("run_moonlight", Json { { "args", Json::array({ "a b", "" }) }, { "extra", 1 } }, recorded.responder());
    auto list = shell::read_string_list_arg(fine, "args");
    ASSERT_FALSE(list.is_error());
    EXPECT_EQ(list.value(), (std::vector<std::string> { "a b", "" }));
}

TEST(Greet, AnswersAndPrintsTheGreeting)
{
    struct Case {
        std::string name;
        std::string answer_json;
        std::string printed;
    };
    std::vector<Case> const cases {
        { "Ana", R"("Hello, Ana! You've been greeted from C++!")", "Hello, Ana! You've been greeted from C++!\n" },
        { "", R"("Hello, ! You've been greeted from C++!")", "Hello, ! You've been greeted from C++!\n" },
        { "a\"b\nc", R"("Hello, a\"b\nc! You've been greeted from C++!")", "Hello, a\"b\nc! You've been greeted from C++!\n" },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        Recorded recorded;
        auto call = make_call("greet", Json { { "name", entry.name } }, recorded.responder());
        testing::internal::CaptureStdout();
        EXPECT_TRUE(velmora::handle_invoke(call));
        auto printed = testing::internal::GetCapturedStdout();
        ASSERT_EQ(recorded.answers.size(), 1u);
        EXPECT_TRUE(recorded.answers[0].ok);
        EXPECT_EQ(recorded.answers[0].json, entry.answer_json);
        EXPECT_EQ(printed, entry.printed);
    }
}

TEST(Greet, ArgumentErrorPrintsNothing)
{
    Recorded recorded;
    auto call = make_call("greet", Json { { "name", 42 } }, recorded.responder());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(velmora::handle_invoke(call));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(recorded.answers.size(), 1u);
    EXPECT_FALSE(recorded.answers[0].ok);
}

TEST(Dispatcher, NamesMatchExactly)
{
    for (auto const* name : { "Greet", "greet ", "greets", "GREET", "run_Moonlight", "open_link2", "", "plugin:greet" }) {
        SCOPED_TRACE(name);
        Recorded recorded;
        auto call = make_call(name, Json { { "name", "x" } }, recorded.responder());
        EXPECT_FALSE(velmora::handle_invoke(call));
        EXPECT_TRUE(recorded.answers.empty());
        EXPECT_FALSE(call.responder.answered());
    }
}

TEST(Builder, PluginsInRegistrationOrderAndReplacedByName)
{
    EXPECT_EQ(velmora::configure_builder().plugin_names(), (std::vector<std::string> { "fs", "log", "http", "opener" }));

    struct Named final : shell::Plugin {
        explicit Named(std::string name)
            : m_name(std::move(name))
        {
        }
        std::string_view name() const override { return m_name; }
        bool handle(std::string_view, CommandCall&, shell::GrantedScopes const&) override { return false; }
        std::string m_name;
    };
    shell::Builder builder;
    builder.add_plugin(std::make_unique<Named>("a")).add_plugin(std::make_unique<Named>("b")).add_plugin(std::make_unique<Named>("a"));
    EXPECT_EQ(builder.plugin_names(), (std::vector<std::string> { "b", "a" }));
}

namespace {

// Runs posted jobs at once, on the calling thread.
class ImmediateHost final : public shell::WindowHost {
public:
    shell::Result<void> create_window(shell::WindowOptions) override { return {}; }
    int run_loop() override { return 0; }
    void quit(int) override { }
    void post_to_ui(shell::UniqueFunction<void()> job) override { job(); }
    void post_channel_message(std::uint64_t, std::string) override { }
};

class RecordingAuthority final : public shell::PermissionAuthority {
public:
    shell::Result<shell::GrantedScopes> admit(std::string_view command, bool local_page, std::string_view) const override
    {
        if (local_page && command == "plugin:log|log")
            return shell::GrantedScopes {};
        return shell::Error::denied(std::string(command) + " not allowed");
    }
};

struct AppFixture {
    AppFixture()
    {
        shell::ApplicationContext context;
        context.config.identifier = "com.kuv.client.test";
        context.config.product_name = "Velmora_Client_Test";
        context.authority = std::make_unique<RecordingAuthority>();
        app.emplace(velmora::configure_builder(), std::move(context), std::make_unique<ImmediateHost>());
    }

    Answer call(std::string name, Json args, std::string origin = "velmora://localhost")
    {
        Recorded recorded;
        auto command = make_call(std::move(name), std::move(args), recorded.responder());
        command.origin = std::move(origin);
        app->dispatch(std::move(command));
        EXPECT_EQ(recorded.answers.size(), 1u);
        return recorded.answers.empty() ? Answer {} : recorded.answers.front();
    }

    std::optional<shell::App> app;
};

}

TEST(Dispatch, RoutesAndRefuses)
{
    AppFixture fixture;
    testing::internal::CaptureStdout();

    auto greeted = fixture.call("greet", { { "name", "x" } });
    EXPECT_TRUE(greeted.ok);

    auto unknown = fixture.call("greet2", { { "name", "x" } });
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.json, R"("Command greet2 not found")");

    auto refused = fixture.call("plugin:window|close", Json::object());
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, R"("plugin:window|close not allowed")");

    auto logged = fixture.call("plugin:log|log", { { "level", 3 }, { "message", "hello" } });
    EXPECT_TRUE(logged.ok);
    EXPECT_EQ(logged.json, "null");

    for (auto const* origin : { "https://checkout.example", "", "velmora://localhost.evil", "http://localhost" }) {
        SCOPED_TRACE(origin);
        for (auto const* name : { "greet", "plugin:log|log", "run_moonlight" }) {
            auto foreign = fixture.call(name, { { "name", "x" }, { "level", 3 }, { "message", "m" } }, origin);
            EXPECT_FALSE(foreign.ok);
        }
    }
    testing::internal::GetCapturedStdout();
}

TEST(CommandArguments, IntegersOutsideTheSignedRangeAreRefused)
{
    Recorded recorded;
    auto big = make_call("log", Json { { "level", 18446744073709551615ull } }, recorded.responder());
    auto level = shell::read_integer_arg(big, "level");
    ASSERT_TRUE(level.is_error());
    EXPECT_EQ(level.error().message, "invalid args `level` for command `log`: invalid value: integer `18446744073709551615`, expected i64");

    auto fits = make_call("log", Json { { "level", 9223372036854775807ull } }, recorded.responder());
    auto largest = shell::read_integer_arg(fits, "level");
    ASSERT_FALSE(largest.is_error());
    EXPECT_EQ(largest.value(), 9223372036854775807ll);
}

TEST(TaskFailure, TextQuotesTheMessage)
{
    EXPECT_EQ(shell::task_failure_text(7, nullptr), "task 7 panicked");
    std::string const message = "a\"b\\\n\t\x01";
    EXPECT_EQ(shell::task_failure_text(7, &message), "task 7 panicked with message \"a\\\"b\\\\\\n\\t\\u{1}\"");
}

namespace {

// Keeps what the app hands the window so a test can play the page's side of the bridge.
class CapturingHost final : public shell::WindowHost {
public:
    explicit CapturingHost(shell::WindowOptions* slot)
        : m_slot(slot)
    {
    }
    shell::Result<void> create_window(shell::WindowOptions options) override
    {
        *m_slot = std::move(options);
        return {};
    }
    int run_loop() override { return 0; }
    void quit(int) override { }
    void post_to_ui(shell::UniqueFunction<void()> job) override { job(); }
    void post_channel_message(std::uint64_t, std::string) override { }

private:
    shell::WindowOptions* m_slot;
};

}

TEST(BridgeMessages, MalformedOrHostileOnesAreAnsweredNeverFatal)
{
    auto home = std::filesystem::temp_directory_path() / ("velmora-bridge-" + std::to_string(::getpid()));
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    shell::WindowOptions options;
    shell::ApplicationContext context;
    context.config.identifier = "com.kuv.client.test";
    context.config.product_name = "Velmora_Client_Test";
    context.config.windows.push_back({ .label = "main", .url = "index.html", .title = "t" });
    context.authority = std::make_unique<RecordingAuthority>();
    shell::App app(velmora::configure_builder(), std::move(context), std::make_unique<CapturingHost>(&options));
    ASSERT_FALSE(app.build().is_error());
    EXPECT_EQ(options.start_url, "velmora://localhost/");

    auto send = [&](std::string const& message, std::string origin = "velmora://localhost") {
        Recorded recorded;
        testing::internal::CaptureStdout();
        options.on_message(message, std::move(origin), 1, recorded.responder(), shell::MessageFault::None);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(recorded.answers.size(), 1u) << message.substr(0, 40);
        return recorded.answers.empty() ? Answer {} : recorded.answers.front();
    };
    auto deep = std::string(100000, '[') + std::string(100000, ']');
    for (auto const& message : { std::string("not json"), std::string("{\"args\":{}}"), std::string("[1,2]"), std::string("{\"cmd\":5}"),
             "{\"cmd\":\"greet\",\"args\":" + deep + "}", std::string(17 * 1024 * 1024, ' ') }) {
        EXPECT_FALSE(send(message).ok);
    }
    // Brackets inside texts are no nesting.
    auto greeted = send("{\"cmd\":\"greet\",\"args\":{\"name\":\"" + std::string(200, '[') + "\"}}");
    EXPECT_TRUE(greeted.ok);
    EXPECT_FALSE(send("{\"cmd\":\"greet\",\"args\":{\"name\":\"x\"}}", "https://checkout.example").ok);
    std::filesystem::remove_all(home);
    ::unsetenv("XDG_DATA_HOME");
}

TEST(Dispatch, GrantedCommandsNoPluginImplementsAreNotSupported)
{
    AppFixture fixture;
    fixture.app.emplace(velmora::configure_builder(), [] {
        shell::ApplicationContext context;
        context.config.identifier = "com.kuv.client.test";
        context.config.product_name = "Velmora_Client_Test";
        context.authority = velmora::make_authority();
        return context;
    }(), std::make_unique<ImmediateHost>());
    // One granted command of each core group.
    for (auto const* name : { "plugin:app|version", "plugin:event|listen", "plugin:image|new", "plugin:menu|new", "plugin:path|resolve",
             "plugin:resources|close", "plugin:tray|new", "plugin:webview|get_all_webviews", "plugin:window|scale_factor" }) {
        SCOPED_TRACE(name);
        auto answer = fixture.call(name, Json::object());
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.json, Json("Command " + std::string(name) + " is not supported by this shell").dump());
    }
}

TEST(BridgeMessages, RefusalsLogAShortPrefixAndOnlyAFewLinesASecond)
{
    TempDir home;
    ::setenv("XDG_DATA_HOME", home.path.c_str(), 1);
    shell::WindowOptions options;
    shell::ApplicationContext context;
    context.config.identifier = "com.kuv.client.test";
    context.config.product_name = "Velmora_Client_Test";
    context.config.windows.push_back({ .label = "main", .url = "index.html", .title = "t" });
    context.authority = std::make_unique<RecordingAuthority>();
    shell::App app(velmora::configure_builder(), std::move(context), std::make_unique<CapturingHost>(&options));
    ASSERT_FALSE(app.build().is_error());

    Json message { { "cmd", std::string(1024 * 1024, 'n') + "\n\x1b" }, { "args", Json::object() } };
    auto text = message.dump();
    testing::internal::CaptureStdout();
    for (int i = 0; i < 20; ++i) {
        Recorded recorded;
        options.on_message(text, std::string(4096, 'o'), 0, recorded.responder(), shell::MessageFault::None);
        ASSERT_EQ(recorded.answers.size(), 1u);
        EXPECT_FALSE(recorded.answers[0].ok);
    }
    auto printed = testing::internal::GetCapturedStdout();
    EXPECT_GT(printed.size(), 0u);
    EXPECT_LT(printed.size(), 8u * 1024) << printed.substr(0, 200);
    // The limit counts per second: two windows at most while the loop runs.
    EXPECT_LE(std::count(printed.begin(), printed.end(), '\n'), 11);
    EXPECT_EQ(printed.find('\x1b'), std::string::npos);
    ::unsetenv("XDG_DATA_HOME");
}

namespace {

class HttpAuthority final : public shell::PermissionAuthority {
public:
    explicit HttpAuthority(std::string origin)
        : m_origin(std::move(origin))
    {
    }
    shell::Result<shell::GrantedScopes> admit(std::string_view command, bool, std::string_view) const override
    {
        if (!command.starts_with("plugin:http|"))
            return shell::Error::denied(std::string(command) + " not allowed");
        shell::GrantedScopes scopes;
        scopes.command.allow.emplace_back(m_origin);
        return scopes;
    }

private:
    std::string m_origin;
};

}

TEST(BridgeMessages, ADocumentChangeAbandonsTheTransfersOfEarlierDocuments)
{
    test_support::LoopbackHttpServer server([](test_support::RecordedRequest const&, test_support::Connection& connection) {
        connection.write(test_support::http_response(200, "OK", {}, std::string(300 * 1024, 'b')));
    });
    TempDir home;
    ::setenv("XDG_DATA_HOME", home.path.c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    shell::WindowOptions options;
    shell::ApplicationContext context;
    context.config.identifier = "com.kuv.client.test";
    context.config.windows.push_back({ .label = "main", .url = "index.html", .title = "t" });
    context.authority = std::make_unique<HttpAuthority>(server.origin());
    shell::Builder builder;
    builder.add_plugin(std::make_unique<shell::HttpPlugin>());
    shell::App app(std::move(builder), std::move(context), std::make_unique<CapturingHost>(&options));
    ASSERT_FALSE(app.build().is_error());
    auto* http = app.plugin_as<shell::HttpPlugin>("http");

    // Sends one request from `document` and waits for its answer; the body is never read.
    auto send_from = [&](std::uint64_t document) {
        auto call = [&](std::string command, Json args) {
            auto promise = std::make_shared<std::promise<Answer>>();
            auto future = promise->get_future();
            Json message { { "cmd", "plugin:http|" + command }, { "args", std::move(args) } };
            options.on_message(message.dump(), "velmora://localhost", document,
                shell::Responder([promise](Answer answer) { promise->set_value(std::move(answer)); }), shell::MessageFault::None);
            EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            return future.get();
        };
        auto fetched = call("fetch", { { "clientConfig", { { "method", "GET" }, { "url", server.url("/") }, { "headers", Json::array() }, { "data", nullptr } } } });
        ASSERT_TRUE(fetched.ok) << fetched.json;
        auto sent = call("fetch_send", { { "rid", Json::parse(fetched.json) } });
        ASSERT_TRUE(sent.ok) << sent.json;
    };
    auto live_becomes = [&](std::size_t count) {
        for (int i = 0; i < 3000 && http->live_transfers() != count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return http->live_transfers();
    };
    for (int i = 0; i < 5; ++i)
        send_from(1);
    send_from(2);
    EXPECT_EQ(live_becomes(6), 6u);
    options.on_document_changed(2);
    EXPECT_EQ(live_becomes(1), 1u) << "the first document's unread answers are still held";
    options.on_document_changed(3);
    EXPECT_EQ(live_becomes(0), 0u);
    http->stop();
    ::unsetenv("XDG_DATA_HOME");
}
