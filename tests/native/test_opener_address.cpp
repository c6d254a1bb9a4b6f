#include "plugins/opener/address_syntax.hpp"
#include "plugins/opener/opener_plugin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <glib.h>
#endif

// The opener's own reading of an address. On Linux GLib's URI parser, which the desktop's
// handlers use, must agree on every row.
TEST(OpenerAddress, WellFormedAsTheDesktopReadsIt)
{
    struct Case {
        std::string_view address;
        bool well_formed;
    };
    std::vector<Case> const cases = {
        { "https://velmora.example/help?topic=billing#top", true },
        { "mailto:support@velmora.example?subject=Hello%20there", true },
        { "tel:+84901234567", true },
        { "http://127.0.0.1:8787/orders/42", true },
        { "https://[::1]:8443/", true },
        { "https://[2001:db8::7]/", true },
        { "https://[::ffff:192.0.2.1]/", true },
        { "https://caf%C3%A9.example/", true },
        { "https://velmora.example/%e2%82%ac", true },
        { "https://velmora.example:65535/", true },
        { "https://velmora.example/Tiếng", true },
        { "https://velmora.example:65536/", false },
        { "https://velmora.example:99999/", false },
        { "https://velmora.example:8a/", false },
        { "https://velmora.example/%zz", false },
        { "https://velmora.example/%4", false },
        { "https://velmora.example/a%", false },
        { "https://velmora.example/?q=%G0", false },
        { "https://velmora.example/#%", false },
        { "mailto:a%2", false },
        { "https://velmora.example/%00", false },
        { "https://velmora.example/%ff", false },
        { "https://velmora.example/\xff", false },
        { "https://ve%zzlmora.example/", false },
        { "https://[::1/", false },
        { "https://[::1]x/", false },
        { "https://[velmora]/", false },
        { "https://[1:2:3:4:5:6:7:8:9]/", false },
        { "https://[1::]/", true },
        { "https://[1:2:3:4:5:6:7::]/", true },
        { "https://[::1:2:3:4:5:6:7]/", true },
        { "https://[1:2:3:4:5:6:7:8]/", true },
        { "https://[1:2:3:4:5:6:1.2.3.4]/", true },
        { "https://[1::2::3]/", false },
        { "https://[1:2:3:4:5:6:7:1.2.3.4]/", false },
        { "https://[::1.2.3.256]/", false },
        { "https://[:1]/", false },
        { "https://[1:]/", false },
        { "https://[12345::]/", false },
        { "https://[v1.x]/", false },
        { "https://[fe80::1%25eth0]/", true },
        { "https://[fe80::1%25]/", false },
        { "https://[fe80::1%eth0]/", false },
        { "https://[fe80::1%25%zz]/", false },
        { "https://velmora.example:/", true },
        { "https://velmora.example:0080/", true },
        { "https://user%zz@velmora.example/", false },
        { "https://user:pa%41ss@velmora.example/", true },
        { "mailto:%e2%82", false },
        { "tel:", true },
        { "https://velm[ora/", true }, // a bracket inside a name is left to the handler
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.address));
        EXPECT_EQ(shell::address_is_well_formed(c.address), c.well_formed);
#ifndef _WIN32
        GError* error = nullptr;
        GUri* parsed = g_uri_parse(std::string(c.address).c_str(), G_URI_FLAGS_NONE, &error);
        EXPECT_EQ(parsed != nullptr, c.well_formed) << (error ? error->message : "parsed");
        if (parsed)
            g_uri_unref(parsed);
        if (error)
            g_error_free(error);
#endif
    }
}

// Characters a reader of a link cannot see, or that make it read in another order, are
// refused as blanks and controls are: raw, and as escapes that a handler decodes.
TEST(OpenerChecks, RefusesHiddenAndDirectionCharactersRawAndEscaped)
{
    constexpr std::string_view refusal = "refused to open the link: it holds a blank or a control character";
    struct Case {
        std::string address;
        bool refused;
    };
    std::vector<Case> const cases = {
        { "https://evil\u202Eelpmaxe.com/", true },
        { "https://velmora.example/\u202Efdp.exe", true },
        { "https://velmora.example/?q=\u2066x\u2069", true },
        { "mailto:help\u200E@velmora.example", true },
        { "tel:+84\u200F90", true },
        { "https://velmora.example/\u061C", true },
        { "https://velmora.example/\u2028", true },
        { "\uFEFFhttps://velmora.example/", true },
        { "https://velmora.example/#\uFFF9a\uFFFBb", true },
        { "https://velmora.example/\U000E0041\U000E007F", true },
        { "https://velmora.example/\u0085", true },
        { "https://velmora.example/\u009B2J", true },
        // Escaped: the host as a browser decodes it, the rest as the handler hands it on.
        { "https://evil%E2%80%AEelpmaxe.com/", true },
        { "https://evil%e2%80%aeelpmaxe.com/", true },
        { "https://velmora.example/%E2%80%AEfdp.exe", true },
        { "mailto:help@velmora.example?subject=%E2%81%A6x", true },
        { "https://velmora.example/#%F3%A0%81%81", true },
        { "https://velmora.example%0A.evil.example/", true },
        { "https://velmora.example%C2%85/", true },
        // Below the host a control is part of what the link says, as the lines of a mail body.
        { "mailto:help@velmora.example?body=line%0D%0Aline", false },
        { "https://velmora.example/?q=%0A", false },
        // Neighbours that are ordinary text.
        { "https://velmora.example/\u200D\u2010\u2027\u2030\u2065\u206A\uFEFE\uFFF8\uFFFC\U000E0080", false },
        { "https://velmora.example/%E2%80%8D%E2%80%A7%EF%BF%BC", false },
        { "https://caf%C3%A9.example/Ti\u1EBFng", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address);
        auto checked = shell::check_openable_url(c.address);
        if (c.refused) {
            ASSERT_TRUE(checked.is_error()) << checked.value();
            EXPECT_EQ(checked.error().message, refusal);
        } else {
            EXPECT_FALSE(checked.is_error()) << checked.error().message;
        }
    }
    // Escapes are checked with the bytes around them: a raw byte that completes an escaped
    // sequence, to a direction control or to anything else, leaves a text that is no UTF-8.
    for (std::string_view address : { "https://velmora.example/%E2%80\xAE", "https://velmora.example/%F1%A0%81\xB2", "https://ev%E2%80\xAEil.example/" }) {
        SCOPED_TRACE(address);
        auto checked = shell::check_openable_url(address);
        ASSERT_TRUE(checked.is_error()) << checked.value();
        EXPECT_EQ(checked.error().message, "refused to open the link: it is not a well-formed address");
    }
}
