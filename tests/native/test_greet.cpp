// The greeting through the dispatcher, as the page calls it; built for Linux and Windows.
#include "dispatcher.hpp"
#include "support/command_reply.hpp"

#include <shell/command.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using shell::Answer;
using shell::CommandCall;
using shell::Json;

// Every case goes through handle_invoke as one "greet" call and is checked twice: the JSON text of
// the answer and the exact stdout line. The answer is the greeting with only JSON escaping, while
// the printed line turns backslashes, line breaks, control and bidirectional characters and
// cut-short bytes into visible escapes, so one name has two different expectations.
TEST(Greet, AnswersAndPrintsTheGreeting)
{
    struct Case {
        std::string name;
        std::string answer_json;
        std::string printed;
    };
    // In `printed`, a doubled backslash is one literal backslash of the log's escape, so only the
    // final newline is a real line break.
    std::vector<Case> const cases {
        { "Ana", R"("Hello, Ana! You've been greeted from C++!")", "Hello, Ana! You've been greeted from C++!\n" },
        { "", R"("Hello, ! You've been greeted from C++!")", "Hello, ! You've been greeted from C++!\n" },
        { "a\"b\nc", R"("Hello, a\"b\nc! You've been greeted from C++!")", "Hello, a\"b\\nc! You've been greeted from C++!\n" },
        { "Zoë 日本 😀", R"("Hello, Zoë 日本 😀! You've been greeted from C++!")", "Hello, Zoë 日本 😀! You've been greeted from C++!\n" },
        // The page's text reaches a terminal as the log writes it: no control sequence, no line
        // of its own, no reordering; the answer is the page's text.
        { "\x1b]0;title\x07\x1b[2J", R"("Hello, \u001b]0;title\u0007\u001b[2J! You've been greeted from C++!")",
            "Hello, \\x1b]0;title\\x07\\x1b[2J! You've been greeted from C++!\n" },
        { "x\n2026-01-01T00:00:00.000Z[app][ERROR] y", R"("Hello, x\n2026-01-01T00:00:00.000Z[app][ERROR] y! You've been greeted from C++!")",
            "Hello, x\\n2026-01-01T00:00:00.000Z[app][ERROR] y! You've been greeted from C++!\n" },
        { "csi \u009b2J \u202eevil\u2069 del\x7f", "\"Hello, csi \u009b2J \u202eevil\u2069 del\x7f! You've been greeted from C++!\"",
            "Hello, csi \\u009b2J \\u202eevil\\u2069 del\\x7f! You've been greeted from C++!\n" },
        { "C:\\Users", R"("Hello, C:\\Users! You've been greeted from C++!")", "Hello, C:\\\\Users! You've been greeted from C++!\n" },
        // Cut short: the answer carries a replacement, the line the bytes as escapes.
        { "x\xF0\x9F\x8E", "\"Hello, x\xEF\xBF\xBD! You've been greeted from C++!\"", "Hello, x\\xf0\\x9f\\x8e! You've been greeted from C++!\n" },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Fresh for each case, so the size check below counts only this call's answers.
        Recorded recorded;
        auto call = make_call("greet", Json { { "name", entry.name } }, recorded.responder());
        // Capture spans just the call, so whatever it prints belongs to this greeting alone.
        testing::internal::CaptureStdout();
        // True means the dispatcher took the command; success or failure travels in the recorded
        // answer.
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
    // A number where the name must be text: the call is still taken (true below) but answered with
    // a rejection, and no greeting reaches stdout.
    auto call = make_call("greet", Json { { "name", 42 } }, recorded.responder());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(velmora::handle_invoke(call));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(recorded.answers.size(), 1u);
    EXPECT_FALSE(recorded.answers[0].ok);
}
