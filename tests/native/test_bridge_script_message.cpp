// How the window backend reads a script message's text: the length first, from the string
// itself, so an oversized message is refused before it is converted.
#include "gtk/base64.hpp"
#include "gtk/script_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Context {
    Context() : js(jsc_context_new()) { }
    ~Context() { g_object_unref(js); }
    JSCValue* evaluate(char const* code) { return jsc_context_evaluate(js, code, -1); }
    JSCContext* js;
};

}

TEST(BridgeScriptMessage, ReadsTextsUpToTheLimitAndRefusesLongerOnes)
{
    Context context;
    struct Case {
        char const* code;
        std::size_t limit;
        shell::MessageFault fault;
        std::string text; // for a string within the limit
    };
    Case const cases[] = {
        { "'x'.repeat(1000)", 1000, shell::MessageFault::None, std::string(1000, 'x') },
        { "'x'.repeat(1001)", 1000, shell::MessageFault::TooLarge, {} },
        { "'x'.repeat(100000)", 1000, shell::MessageFault::TooLarge, {} },
        // Counted in UTF-16 units, as the page counts: the last character takes two.
        { "'\\u00e9\\u65e5\\ud83d\\ude00'", 4, shell::MessageFault::None, "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80" },
        { "'\\u00e9\\u65e5\\ud83d\\ude00'", 3, shell::MessageFault::TooLarge, {} },
        { "''", 0, shell::MessageFault::None, "" },
        // A zero character is part of the text, not its end.
        { "'a\\u0000b'", 3, shell::MessageFault::None, std::string("a\0b", 3) },
        { "42", 1000, shell::MessageFault::None, {} },
        { "({ length: 1 })", 1000, shell::MessageFault::None, {} },
        { "['x']", 1000, shell::MessageFault::None, {} },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(std::string(entry.code) + " within " + std::to_string(entry.limit));
        auto* value = context.evaluate(entry.code);
        auto message = shell::gtk::read_script_message(value, entry.limit);
        EXPECT_EQ(message.fault, entry.fault);
        if (entry.fault == shell::MessageFault::None && jsc_value_is_string(value)) {
            ASSERT_TRUE(message.bytes);
            EXPECT_EQ(message.text(), entry.text);
        } else {
            EXPECT_FALSE(message.bytes);
        }
        g_object_unref(value);
    }
}

// Every length's tail (none, one or two bytes after the last whole group) and every byte value
// in every place of a group.
TEST(BridgeScriptMessage, Base64OfBytesIsGLibsBase64)
{
    for (std::size_t size = 0; size <= 3 * 256 + 2; ++size) {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<std::uint8_t>(i);
        auto* expected = g_base64_encode(bytes.data(), bytes.size());
        EXPECT_EQ(shell::gtk::base64_text(bytes.data(), bytes.size()), expected) << size << " bytes";
        g_free(expected);
    }
}
