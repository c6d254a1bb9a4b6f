/*
 * Exercises the path of a command from a page to a native handler and back. It covers the
 * Responder's one-answer rule, argument readers and their exact error texts, the dispatcher's
 * exact name matching, plugin registration order, and App::dispatch routing through a permission
 * authority. The BridgeMessages tests play the window's side through the callbacks that App::build
 * puts in WindowOptions. Page frames each message with the bridge token and a per-document name,
 * and on_document_changed announces which origin is loaded. The tests that build an App point
 * XDG_DATA_HOME at a temporary directory and capture stdout around the calls.
 */
#include "context/permissions.hpp"
#include "core/bridge.hpp"
#include "core/window_host.hpp"
#include "dispatcher.hpp"
#include "plugins/http/http_plugin.hpp"
#include "run.hpp"
#include "support/command_reply.hpp"
#include "support/fetch_authority.hpp"
#include "support/loopback_http_server.hpp"
#include "support/null_window_host.hpp"
#include "support/temp_dir.hpp"

#include <shell/app.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <unistd.h>

using shell::Answer;
using shell::CommandCall;
using shell::Json;

// resolve answers first, so the later reject_text is dropped. Only one answer reaches the
// recorder, even after the responder is destroyed at the end of the block, and the resolved text
// is recorded as its JSON string.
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

// Answers are the library's JSON text exactly, whichever way a text is written out.
TEST(Responder, AnswersAreTheLibrarysJsonText)
{
    // The texts cover each escape class, an embedded zero byte, DEL, valid and invalid UTF-8, a
    // slash, and a very long text ending in a quote.
    std::string const texts[] = { "", "plain words ~", "say \"hi\"", "back\\slash", "tab\there", std::string("nul\0in", 6), "\x7f", "caf\xC3\xA9",
        "bad \xFF byte", "/slash", std::string(100000, 'x') + "\"" };
    for (auto const& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        Recorded recorded;
        recorded.responder().resolve(text);
        recorded.responder().reject(shell::Json(text));
        // The reference dumps with no indent, leaves non-ASCII bytes unescaped, and replaces
        // invalid UTF-8 instead of throwing, so the bad-byte text still has an expected form.
        auto expected = shell::Json(text).dump(-1, ' ', false, shell::Json::error_handler_t::replace);
        ASSERT_EQ(recorded.answers.size(), 2u);
        EXPECT_EQ(recorded.answers[0].json, expected);
        EXPECT_EQ(recorded.answers[1].json, expected);
        // In parts, cut anywhere: inside a UTF-8 sequence too.
        for (std::size_t cut = 0; cut <= std::min<std::size_t>(text.size(), 12); ++cut) {
            std::string_view whole(text);
            bool escaped = false;
            // json_string_text takes the text as two pieces and must give the same output whether
            // the cut falls inside an escape or between characters. escaped reports whether any
            // character needed escaping; when it stays false, the output must be the input wrapped
            // in quotes. Cuts stop at 12 to keep the long text cheap.
            EXPECT_EQ(shell::json_string_text({ whole.substr(0, cut), whole.substr(cut) }, &escaped), expected) << cut;
            if (!escaped) {
                EXPECT_EQ(expected, "\"" + text + "\"") << "said to be written as it is";
            }
        }
    }
}

// Moving passes on the duty to answer: the moved-from responder adds nothing, and dropping the
// moved one unanswered records exactly one rejection carrying abandoned_text.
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

// Assigning over an unanswered responder rejects it at once, before either object is destroyed,
// and leaves the new target unanswered.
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

// Each wrong shape has its own wording. Integers keep their sign, a float with no fraction keeps
// its .0, and arrays and objects are called sequence and map.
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

// A list argument refuses a plain string and names the first item that is not a string. Extra keys
// in args are ignored, and empty strings and spaces inside items are kept.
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

// handle_invoke returns false for any name that is not an exact match. It must leave the responder
// unanswered, so the caller can still route or refuse the call.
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

// Adding a plugin whose name is already present removes the earlier one and appends the new one at
// the end, so adding a, b, a yields b then a.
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

// Admits only plugin:log|log from a local page and refuses everything else, ignoring the window
// label. A routed call can thus be told from a refused one by its answer.
class RecordingAuthority final : public shell::PermissionAuthority {
public:
    shell::Result<shell::GrantedScopes> admit(shell::CommandName const& name, bool local_page, std::string_view) const override
    {
        auto command = name.full;
        if (local_page && command == "plugin:log|log")
            return shell::GrantedScopes {};
        return shell::Error::denied(std::string(command) + " not allowed");
    }
};

// The App is never built and has no windows, so calls go straight to dispatch.
struct AppFixture {
    AppFixture()
    {
        shell::ApplicationContext context;
        context.config.identifier = "com.kuv.client.test";
        context.config.product_name = "Velmora_Client_Test";
        context.authority = std::make_unique<RecordingAuthority>();
        app.emplace(velmora::configure_builder(), std::move(context), std::make_unique<NullWindowHost>());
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

    // Held in an optional so that a test can emplace an App with another context, as the
    // not-supported test does.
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

// The JSON holds the value as unsigned, and the reader accepts it only if it fits a signed 64-bit
// integer. So 2^64−1 is refused with the range in the message, while 2^63−1 passes.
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

// Without a message the text ends at panicked. With one, the message is quoted with its quotes,
// backslashes and control characters escaped, and a control byte with no short escape is written
// as \x01.
TEST(TaskFailure, TextQuotesTheMessage)
{
    EXPECT_EQ(shell::task_failure_text(7, nullptr), "task 7 panicked");
    std::string const message = "a\"b\\\n\t\x01";
    EXPECT_EQ(shell::task_failure_text(7, &message), "task 7 panicked with message \"a\\\"b\\\\\\n\\t\\x01\"");
}

namespace {

// Plays the page's side of the window: raw text in, the answer's envelope out.
struct Page {
    // Callbacks that App::build fills in through NullWindowHost; they stand in for the window's
    // message and navigation events.
    shell::WindowOptions& options;
    std::string token;
    // Sixteen-character document name sent after the token. A document's first message fixes its
    // name, and messages carrying another name are refused until the next document change.
    std::string name = "0123456789abcdef";

    // A frame is the token, then the name, then the JSON body, joined with no separator.
    std::string framed(std::string const& body) const { return token + name + body; }

    // The answer arrives through the callback, which may run on another thread, so the promise is
    // shared into it. Text that is not JSON parses to a discarded value instead of throwing.
    std::future<Json> post(std::string const& raw, shell::MessageFault fault = shell::MessageFault::None)
    {
        auto promise = std::make_shared<std::promise<Json>>();
        auto future = promise->get_future();
        options.on_message(raw, fault, [promise](std::string text) { promise->set_value(Json::parse(text, nullptr, false)); });
        return future;
    }

    // Waits up to 30 seconds, so a lost answer fails the test instead of hanging the suite; the
    // first 60 characters identify the message.
    Json send(std::string const& raw, shell::MessageFault fault = shell::MessageFault::None)
    {
        auto future = post(raw, fault);
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << raw.substr(0, 60);
        return future.get();
    }
};

// Gives the context one window, main, loading index.html, so build() has a window to describe in
// WindowOptions.
shell::ApplicationContext test_context(std::unique_ptr<shell::PermissionAuthority> authority)
{
    shell::ApplicationContext context;
    context.config.identifier = "com.kuv.client.test";
    context.config.product_name = "Velmora_Client_Test";
    context.config.windows.push_back({ .label = "main", .url = "index.html", .title = "t" });
    context.authority = std::move(authority);
    return context;
}

}

// The cases run in order against one App. When a case's committed origin differs from the previous
// one, a document change is announced first, and for the own origin a valid greeting claims the
// name. Each bad message must be answered with ok false and its text, while later good messages
// keep working.
TEST(BridgeMessages, MalformedOrHostileOnesAreAnsweredNeverFatal)
{
    TempDir home;
    ::setenv("XDG_DATA_HOME", home.path.c_str(), 1);
    shell::WindowOptions options;
    shell::App app(velmora::configure_builder(), test_context(std::make_unique<RecordingAuthority>()), std::make_unique<NullWindowHost>(&options));
    ASSERT_FALSE(app.build().is_error());
    EXPECT_EQ(options.start_url, "velmora://localhost/");
    EXPECT_NE(options.bridge_script.find(app.bridge().token()), std::string::npos);
    Page page { options, app.bridge().token() };
    std::string const greet = R"({"cmd":"greet","args":{"name":"x"}})";
    auto other_token = page.token;
    // Changing only the first character keeps the token's length but makes it a different token.
    other_token[0] = other_token[0] == 'a' ? 'b' : 'a';
    auto deep = std::string(100000, '[') + std::string(100000, ']');

    struct Case {
        std::string what;
        std::string committed;
        std::string raw;
        shell::MessageFault fault;
        std::string answer; // the rejection text, or empty for a greeting
    };
    std::string const own = "velmora://localhost";
    std::string const refused = "Command greet refused: only the program's own pages may call native commands";
    // Counting the outer object, 63 brackets make 64 levels and are read, failing only on the
    // missing name, while 64 brackets make 65 and are refused. A frame of 17 MiB of spaces is
    // refused for size, as is a message the window already marked TooLarge.
    std::vector<Case> const cases {
        { "a call from the program's page", own, page.framed(greet), shell::MessageFault::None, "" },
        { "brackets inside texts are no nesting", own, page.framed(R"({"cmd":"greet","args":{"name":")" + std::string(200, '[') + "\"}}"), shell::MessageFault::None, "" },
        { "no frame", own, greet, shell::MessageFault::None, "malformed command message" },
        { "no token, padded to length", own, std::string(48, ' ') + greet, shell::MessageFault::None, refused },
        { "another token", own, other_token + page.name + greet, shell::MessageFault::None, refused },
        { "another document of the program", own, page.token + "fedcba9876543210" + greet, shell::MessageFault::None, refused },
        { "the token in a page elsewhere", "https://checkout.example", page.framed(greet), shell::MessageFault::None, refused },
        { "the token under another port", "velmora://localhost:8080", page.framed(greet), shell::MessageFault::None, refused },
        { "the token under another case", "velmora://LOCALHOST", page.framed(greet), shell::MessageFault::None, refused },
        { "not JSON", own, page.framed("not json"), shell::MessageFault::None, "malformed command message" },
        { "no command", own, page.framed(R"({"args":{}})"), shell::MessageFault::None, "malformed command message" },
        { "a list", own, page.framed("[1,2]"), shell::MessageFault::None, "malformed command message" },
        { "a number for a name", own, page.framed(R"({"cmd":5})"), shell::MessageFault::None, "malformed command message" },
        { "too deep", own, page.framed(R"({"cmd":"greet","args":)" + deep + "}"), shell::MessageFault::None, "the message is nested too deeply" },
        { "nested to the limit", own, page.framed(R"({"cmd":"greet","args":)" + std::string(63, '[') + std::string(63, ']') + "}"), shell::MessageFault::None,
            "invalid args `name` for command `greet`: command greet missing required key name" },
        { "one deeper than the limit", own, page.framed(R"({"cmd":"greet","args":)" + std::string(64, '[') + std::string(64, ']') + "}"), shell::MessageFault::None,
            "the message is nested too deeply" },
        { "too large", own, page.framed(std::string(17 * 1024 * 1024, ' ')), shell::MessageFault::None, "the message is too large" },
        { "too large before it was read", own, "", shell::MessageFault::TooLarge, "the message is too large" },
    };
    testing::internal::CaptureStdout();
    std::string committed;
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.what);
        if (entry.committed != committed) {
            options.on_document_changed(entry.committed);
            committed = entry.committed;
            // A new document names itself in its first message.
            if (committed == own) {
                // The greeting claims the name for this document, so the case that follows is
                // judged on its own message alone.
                EXPECT_EQ(page.send(page.framed(greet))["ok"], true);
            }
        }
        auto answer = page.send(entry.raw, entry.fault);
        if (entry.answer.empty()) {
            // A greeting echoes the name it was given: 200 brackets for the case whose name is
            // brackets, and x otherwise.
            EXPECT_EQ(answer, (Json { { "ok", true }, { "value", "Hello, " + std::string(entry.raw.find('[') != std::string::npos ? std::string(200, '[') : "x") + "! You've been greeted from C++!" } }));
        } else {
            EXPECT_EQ(answer, (Json { { "ok", false }, { "value", entry.answer } }));
        }
    }
    // A later document of the program names itself anew.
    options.on_document_changed(own);
    page.name = "00000000ffffffff";
    EXPECT_EQ(page.send(page.framed(greet))["ok"], true);
    testing::internal::GetCapturedStdout();
    ::unsetenv("XDG_DATA_HOME");
}

// make_authority grants these commands, but no plugin registered by configure_builder handles
// them. Dispatch therefore answers that they are not supported, rather than that they are denied
// or not found.
TEST(Dispatch, GrantedCommandsNoPluginImplementsAreNotSupported)
{
    AppFixture fixture;
    fixture.app.emplace(velmora::configure_builder(), [] {
        shell::ApplicationContext context;
        context.config.identifier = "com.kuv.client.test";
        context.config.product_name = "Velmora_Client_Test";
        context.authority = velmora::make_authority();
        return context;
    }(), std::make_unique<NullWindowHost>());
    // One granted command of each core group.
    for (auto const* name : { "plugin:app|version", "plugin:event|listen", "plugin:image|new", "plugin:menu|new", "plugin:path|resolve",
             "plugin:resources|close", "plugin:tray|new", "plugin:webview|get_all_webviews", "plugin:window|scale_factor" }) {
        SCOPED_TRACE(name);
        auto answer = fixture.call(name, Json::object());
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.json, Json("Command " + std::string(name) + " is not supported by this shell").dump());
    }
}

// The 4096-character origin is not the program's own, so every message is refused and logged. The
// first command name is 1 MiB long, and both names end in a newline and an escape byte. The log
// must stay under 8 KiB and contain no escape byte, so each refusal must be logged with a short,
// cleaned prefix.
TEST(BridgeMessages, RefusalsLogAShortPrefixAndOnlyAFewLinesASecond)
{
    TempDir home;
    ::setenv("XDG_DATA_HOME", home.path.c_str(), 1);
    shell::WindowOptions options;
    shell::App app(velmora::configure_builder(), test_context(std::make_unique<RecordingAuthority>()), std::make_unique<NullWindowHost>(&options));
    ASSERT_FALSE(app.build().is_error());
    Page page { options, app.bridge().token() };
    options.on_document_changed(std::string(4096, 'o'));

    Json huge { { "cmd", std::string(1024 * 1024, 'n') + "\n\x1b" }, { "args", Json::object() } };
    Json small { { "cmd", "nope\n\x1b" }, { "args", Json::object() } };
    auto huge_text = page.framed(huge.dump());
    auto small_text = page.framed(small.dump());
    constexpr int sends = 60;
    testing::internal::CaptureStdout();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(page.send(huge_text)["ok"], false);
    for (int i = 1; i < sends; ++i)
        EXPECT_EQ(page.send(small_text)["ok"], false);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    auto printed = testing::internal::GetCapturedStdout();
    EXPECT_GT(printed.size(), 0u);
    EXPECT_LT(printed.size(), 8u * 1024) << printed.substr(0, 200);
    // At most a few lines for every second the sends took, however slow the build.
    EXPECT_LE(std::count(printed.begin(), printed.end(), '\n'), 5 * (seconds + 2));
    // If the sends took long enough for the bound to reach 60, one log line per send would still
    // pass, so the sends must finish faster than that.
    EXPECT_LT(5 * (seconds + 2), sends) << "too slow to tell a limit from none";
    EXPECT_EQ(printed.find('\x1b'), std::string::npos);
    ::unsetenv("XDG_DATA_HOME");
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
    shell::Builder builder;
    builder.add_plugin(std::make_unique<shell::HttpPlugin>());
    shell::App app(std::move(builder), test_context(std::make_unique<FetchAuthority>(std::vector<std::string> { server.origin() })), std::make_unique<NullWindowHost>(&options));
    ASSERT_FALSE(app.build().is_error());
    auto* http = app.plugin_as<shell::HttpPlugin>("http");
    Page page { options, app.bridge().token() };

    // Sends one request from the current document and waits for its answer; the body is never read.
    auto send = [&] {
        auto call = [&](std::string command, Json args) {
            return page.send(page.framed(Json { { "cmd", "plugin:http|" + command }, { "args", std::move(args) } }.dump()));
        };
        auto fetched = call("fetch", { { "clientConfig", { { "method", "GET" }, { "url", server.url("/") }, { "headers", Json::array() }, { "data", nullptr } } } });
        ASSERT_EQ(fetched["ok"], true) << fetched.dump();
        // The value that fetch returned is passed as rid to fetch_send.
        auto sent = call("fetch_send", { { "rid", fetched["value"] } });
        ASSERT_EQ(sent["ok"], true) << sent.dump();
    };
    // Transfers are released asynchronously, so this polls every 10 ms for up to 30 seconds. It
    // returns the last count, so a timeout shows the actual number.
    auto live_becomes = [&](std::size_t count) {
        for (int i = 0; i < 3000 && http->live_transfers() != count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return http->live_transfers();
    };
    options.on_document_changed("velmora://localhost");
    for (int i = 0; i < 5; ++i)
        send();
    EXPECT_EQ(live_becomes(5), 5u);
    options.on_document_changed("velmora://localhost");
    page.name = "00000000ffffffff";
    send();
    EXPECT_EQ(live_becomes(1), 1u) << "the first document's unread answers are still held";
    options.on_document_changed("https://checkout.example");
    EXPECT_EQ(live_becomes(0), 0u);
    http->stop();
    ::unsetenv("XDG_DATA_HOME");
}

// The bridge's own reader must agree with the JSON library on every input: the same value
// (down to the number types) where it reads one, a failure where it fails.
TEST(BridgeMessages, TheMessageReaderAgreesWithTheJsonLibrary)
{
    // A text passes only if both parsers reject it, or both read the same value with the same dump
    // and, recursively, the same type at every node. A number read as unsigned by one and signed
    // by the other fails even where the two values compare equal.
    auto agree = [](std::string const& text) {
        SCOPED_TRACE(testing::PrintToString(text));
        auto ours = shell::Bridge::parse_message(text);
        auto library = shell::Json::parse(text, nullptr, false);
        ASSERT_EQ(ours.is_discarded(), library.is_discarded());
        if (library.is_discarded())
            return;
        EXPECT_EQ(ours, library);
        EXPECT_EQ(ours.dump(), library.dump());
        std::function<void(shell::Json const&, shell::Json const&)> same_types = [&](shell::Json const& a, shell::Json const& b) {
            ASSERT_EQ(a.type(), b.type());
            if (a.is_structured()) {
                ASSERT_EQ(a.size(), b.size());
                auto i = a.begin();
                for (auto j = b.begin(); j != b.end(); ++i, ++j)
                    same_types(*i, *j);
            }
        };
        same_types(ours, library);
    };
    // The seeds cover duplicate keys, numbers at and just past the 64-bit ranges, malformed
    // numbers, every escape and lone surrogates, each kind of ill-formed UTF-8, a byte-order mark
    // at the start and after a space, trailing text, a zero after the value, and a 70000-character
    // string.
    std::string const seeds[] = {
        R"({"cmd":"greet","args":{"name":"Ana"}})", R"({"a":1,"a":2})", R"( [1, -0, 0.5, 1e3, -1E-2, 18446744073709551615, 18446744073709551616, -9223372036854775809] )",
        "[01]", "[1.]", "[.5]", "[-]", "[1e]", "[+1]", "[1-2]", "[0x10]", "[1e400]", "[-1e400]", "true", "false", "null", "nul", "truex", "[true false]",
        R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u0041\u00e9\u20AC\uD83D\uDE00")", R"("\u0000")", R"("\uD800")", R"("\uDC00")", R"("\uD800\u0041")", R"("\uD800\uD800")",
        R"("\u12")", R"("\u12G4")", R"("\x")", "\"\t\"", "\"a\nb\"", std::string("\"a\0b\"", 5), std::string("[1]\0", 4),
        "\"\xC3\xA9\"", "\"\xC0\x80\"", "\"\xC2\"", "\"\xE0\x80\x80\"", "\"\xE0\xA0\x80\"", "\"\xED\xA0\x80\"", "\"\xED\x9F\xBF\"", "\"\xF0\x8F\xBF\xBF\"",
        "\"\xF0\x90\x80\x80\"", "\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\xFF\"", "\"\x80\"",
        "\xEF\xBB\xBF{}", "\xEF\xBB{}", " \xEF\xBB\xBF{}", "", " ", "{", "}", "[", "[]", "{}", "[,]", "[1,]", "{\"a\":}", "{\"a\" 1}", "{a:1}", "{\"a\":1,}",
        "[1]x", "[1] \r\n\t", "\f[1]", "[\"unterminated", "{\"\":{\"\":[[],{}]}}", "\"" + std::string(70000, 'x') + "\"",
    };
    for (auto const& seed : seeds)
        agree(seed);
    // Plain runs of a text are read a word at a time: each byte that ends one, at each place in the first words.
    for (std::string special : { "\"", "\\n", "\\u00e9", "\\", "\n", "\x1f", " ", "\x7f", "\xC3\xA9", "\xFF", "\x80" }) {
        for (std::size_t at = 0; at < 20; ++at)
            agree("\"" + std::string(at, 'a') + special + std::string(19 - at, 'b') + "\"");
    }
    // Mutations of the seeds find what the table does not list.
    std::mt19937 random(1234);
    std::string const alphabet = "{}[]\",:\\u0123456789abcdefEe+-. \t\n\xC3\xA9\xED\xA0\xF0\x90\x80\xFF\0";
    for (int round = 0; round < 20000; ++round) {
        auto text = seeds[random() % std::size(seeds)];
        // Each round makes one to three edits, each an insert, a delete or an overwrite at a
        // random place. A delete or overwrite drawn at the very end changes nothing.
        for (int edits = 1 + random() % 3; edits > 0; --edits) {
            auto at = text.empty() ? 0 : random() % (text.size() + 1);
            char c = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
            case 0:
                text.insert(text.begin() + at, c);
                break;
            case 1:
                if (at < text.size())
                    text.erase(at, 1);
                break;
            default:
                if (at < text.size())
                    text[at] = c;
                break;
            }
        }
        agree(text);
        // Stops at the first failure, so one disagreement does not flood the log with thousands of
        // mutated reports.
        if (testing::Test::HasFailure())
            return;
    }
}
