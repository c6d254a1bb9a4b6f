#include "core/window_host.hpp"
#include "dispatcher.hpp"
#include "run.hpp"

#include <shell/app.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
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
    EXPECT_EQ(level.error().message, "invalid args `level` for command `log`: invalid value: integer `18446744073709551615`, expected an integer from -9223372036854775808 to 9223372036854775807");

    auto fits = make_call("log", Json { { "level", 9223372036854775807ull } }, recorded.responder());
    auto largest = shell::read_integer_arg(fits, "level");
    ASSERT_FALSE(largest.is_error());
    EXPECT_EQ(largest.value(), 9223372036854775807ll);
}

TEST(TaskFailure, TextQuotesTheMessage)
{
    EXPECT_EQ(shell::task_failure_text(7, nullptr), "task 7 panicked");
    std::string const message = "a\"b\\\n\t\x01";
    EXPECT_EQ(shell::task_failure_text(7, &message), "task 7 panicked with message \"a\\\"b\\\\\\n\\t\\x01\"");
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
        options.on_message(message, std::move(origin), recorded.responder());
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
