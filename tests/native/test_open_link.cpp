#include "commands/open_link.hpp"
#include "support/command_reply.hpp"

#include <shell/text.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <stdlib.h>
#endif

using namespace std::literals;
namespace fs = std::filesystem;
using shell::Json;

namespace {

Reply open_link(Json args)
{
    return wait_for_reply(start_command("open_link", std::move(args), velmora::open_link));
}

#ifdef _WIN32
// The handler registered in the test prefix's registry (see tests/windows/run.sh) for http,
// https and mailto, and for javascript, data and velmora, which must never be opened: it
// appends the arguments it was started with, in hex, to a file.
class OpenLink : public testing::Test {
protected:
    void SetUp() override { fs::remove(log_path()); }
    static fs::path log_path() { return fs::u8path(VELMORA_TEST_BINARY_DIR) / "handler-record.txt"; }

    static std::string from_hex(std::string_view hex)
    {
        std::string bytes;
        for (std::size_t index = 0; index + 1 < hex.size(); index += 2)
            bytes.push_back(static_cast<char>(shell::hex_digit_value(hex[index]) * 16 + shell::hex_digit_value(hex[index + 1])));
        return bytes;
    }
    // One argument per line: a line with a blank holds several and stays as it is.
    static std::string address_of(std::string const& line)
    {
        return line.find(' ') == std::string::npos ? from_hex(line) : line;
    }
#else
// The desktop's default handlers, replaced for this test binary by a recorder: the Moonlight
// double, which appends the address it was started with to a log. It is also registered for
// schemes and file types that must never be opened, so that a leak shows up in the log rather
// than as a handler missing on this machine.
class OpenLink : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string templ = (fs::temp_directory_path() / "velmora-open-link-XXXXXX").string();
        s_root = ::mkdtemp(templ.data());
        auto const recorder = fs::read_symlink("/proc/self/exe").parent_path() / "resources/squashfs-win64/moonlight.exe";
        fs::create_directories(s_root / "data/applications");
        fs::create_directories(s_root / "config");
        fs::create_directories(s_root / "none");
        std::ofstream(s_root / "data/applications/velmora-link-recorder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Link recorder\nNoDisplay=true\n"
            << "Exec=\"" << recorder.string() << "\" %u\n"
            << "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
               "x-scheme-handler/javascript;x-scheme-handler/file;x-scheme-handler/data;x-scheme-handler/velmora;"
               "text/plain;application/x-executable;application/x-sharedlib;inode/directory;\n";
        std::ofstream mimeapps(s_root / "config/mimeapps.list");
        mimeapps << "[Default Applications]\n";
        for (auto type : { "x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
                 "x-scheme-handler/javascript", "x-scheme-handler/file", "x-scheme-handler/data",
                 "x-scheme-handler/velmora", "text/plain", "application/x-executable", "application/x-sharedlib",
                 "inode/directory" })
            mimeapps << type << "=velmora-link-recorder.desktop\n";
        mimeapps.close();
        // Set before GIO first reads them, and never changed while a handler may be starting.
        ::setenv("XDG_DATA_HOME", (s_root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (s_root / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (s_root / "none").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (s_root / "none").c_str(), 1);
        ::setenv("MOONLIGHT_DOUBLE_LOG", log_path().c_str(), 1);
    }
    static void TearDownTestSuite() { fs::remove_all(s_root); }

    void SetUp() override { fs::remove(log_path()); }

    static fs::path log_path() { return s_root / "opened.log"; }

    static std::string address_of(std::string const& line)
    {
        auto argv = Json::parse(line, nullptr, false)["argv"];
        return argv.size() == 2 ? argv[1].get<std::string>() : line;
    }

    static inline fs::path s_root;
#endif

    // The handler starts asynchronously; a wrong result shows as a missing line after a
    // generous bound rather than a hang.
    static std::vector<std::string> wait_for_openings(std::size_t count)
    {
        std::vector<std::string> opened;
        auto const give_up = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < give_up) {
            opened.clear();
            std::ifstream log(log_path());
            for (std::string line; std::getline(log, line);)
                opened.push_back(address_of(line));
            if (opened.size() >= count)
                break;
            std::this_thread::sleep_for(10ms);
        }
        return opened;
    }
};

}

TEST_F(OpenLink, OpensWebAndMailAddressesWithTheDefaultHandler)
{
    std::vector<std::string> const addresses = {
        "https://velmora.example/help?topic=billing#top",
        "mailto:support@velmora.example?subject=Hello",
        "mailto:support@velmora.example?body=line%0D%0Aline",
        "http://127.0.0.1:8787/orders/42",
    };
    for (auto const& address : addresses) {
        SCOPED_TRACE(address);
        auto reply = open_link({ { "url", address } });
        EXPECT_TRUE(reply.ok) << reply.value;
        EXPECT_EQ(reply.value, nullptr);
    }
    auto opened = wait_for_openings(addresses.size());
    std::sort(opened.begin(), opened.end());
    auto expected = addresses;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(opened, expected);
}

TEST_F(OpenLink, RefusesEverythingElseAndOpensNothing)
{
    struct Case {
        Json args;
        std::string_view rejection_prefix;
    };
    constexpr auto refused = "refused to open the link"sv;
    constexpr auto argument_error = "invalid args `url` for command `open_link`: "sv;
    for (auto const& c : {
             Case { { { "url", "javascript:alert(1)" } }, refused },
             Case { { { "url", "JaVaScRiPt:alert(1)" } }, refused },
             Case { { { "url", "  JavaScript:x" } }, refused },
             Case { { { "url", "ht\ntp://x" } }, refused },
             Case { { { "url", "java\tscript:alert(1)" } }, refused },
             Case { { { "url", "\x01https://velmora.example" } }, refused },
             Case { { { "url", "https://velmora.example/ " } }, refused },
             Case { { { "url", "https://velmora.example/a b" } }, refused },
             Case { { { "url", "file:///etc/passwd" } }, refused },
             Case { { { "url", "/usr/bin/xterm" } }, refused },
             Case { { { "url", "/etc/passwd" } }, refused },
             Case { { { "url", "xterm" } }, refused },
             Case { { { "url", "" } }, refused },
             Case { { { "url", "data:text/html,<script>alert(1)</script>" } }, refused },
             Case { { { "url", "velmora://localhost/index.html" } }, refused },
             Case { { { "url", "https:velmora.example" } }, refused },
             Case { { { "url", "https://" } }, refused },
             Case { { { "url", "1https://velmora.example" } }, refused },
             Case { { { "url", "https://evil.example\\@velmora.example/" } }, refused },
             Case { { { "url", "https://velmora.example@evil.example/" } }, refused },
             Case { { { "url", "https://velmora.example:99999/" } }, refused },
             Case { { { "url", "https://evil\u202Eelpmaxe.com/" } }, refused },
             Case { { { "url", "https://evil%E2%80%AEelpmaxe.com/" } }, refused },
             Case { { { "url", "https://velmora.example/\u2066x" } }, refused },
             Case { { { "url", "mailto:help\u200F@velmora.example" } }, refused },
             Case { { { "url", "https://velmora.example/\u009B" } }, refused },
             Case { Json::object(), argument_error },
             Case { { { "link", "https://velmora.example" } }, argument_error },
             Case { { { "url", 5 } }, argument_error },
             Case { { { "url", { "https://velmora.example" } } }, argument_error },
         }) {
        SCOPED_TRACE(c.args.dump());
        auto reply = open_link(c.args);
        EXPECT_FALSE(reply.ok);
        ASSERT_TRUE(reply.value.is_string());
        EXPECT_TRUE(reply.value.get<std::string>().starts_with(c.rejection_prefix)) << reply.value;
    }
    // Anything wrongly handed on would have been started before this one.
    ASSERT_TRUE(open_link({ { "url", "https://velmora.example/sentinel" } }).ok);
    EXPECT_EQ(wait_for_openings(1), std::vector<std::string> { "https://velmora.example/sentinel" });
}

TEST_F(OpenLink, RejectsWithTheSystemsTextWhenNoHandlerOpensIt)
{
    auto reply = open_link({ { "url", "tel:+84901234567" } });
    EXPECT_FALSE(reply.ok);
    ASSERT_TRUE(reply.value.is_string());
    EXPECT_NE(reply.value.get<std::string>(), "");
    EXPECT_FALSE(reply.value.get<std::string>().starts_with("refused")) << reply.value;
}
