/*
 * Checks how shell::serve_asset_request turns a requested URL into an asset key, a content type
 * and a fixed pair of response headers. The requests run against a FakeAssets table built by
 * page_assets, so each case names the exact key whose bytes must come back.
 * shell::asset_content_type is also tested on its own: byte signatures are tried first, and the
 * last extension of the requested path is the fallback. The remaining tests cover lossy UTF-8
 * conversion of HTML bodies, the 500 answer when even the entry page is absent, and
 * shell::base64_of against fixed encodings.
 */
#include "core/asset_protocol.hpp"

#include <shell/text.hpp>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

using namespace std::literals;

namespace {

// Origin passed to every request. Each response is expected to echo it in
// Access-Control-Allow-Origin, including responses to URLs from other hosts or from hosts that
// only begin with localhost.
constexpr std::string_view ORIGIN = "velmora://localhost";

// Copies the text byte for byte into the vector form that get_asset returns and that response
// bodies are compared against. Because string_view carries its own length, embedded zero bytes
// survive the copy.
std::vector<std::uint8_t> bytes_of(std::string_view text)
{
    return { text.begin(), text.end() };
}

using Files = std::map<std::string, std::string, std::less<>>;

// Plain bytes by key, so each serving case below names exactly what the table holds.
class FakeAssets final : public shell::Assets {
public:
    explicit FakeAssets(Files files)
        : m_files(std::move(files))
    {
    }

    // Looks the key up exactly, with no case folding, decoding or path cleanup. Any fallback a
    // case relies on must therefore come from serve_asset_request itself. A missing key gives
    // nullopt, not an empty body, and the transparent std::less<> lets find take the string_view
    // directly.
    std::optional<std::vector<std::uint8_t>> get_asset(std::string_view key) const override
    {
        auto found = m_files.find(key);
        if (found == m_files.end())
            return std::nullopt;
        return bytes_of(found->second);
    }
    // The serving path under test never needs a listing or CSP hashes, so both answer empty.
    std::vector<shell::AssetView> list_assets() const override { return {}; }
    std::vector<shell::CspHash> csp_hashes_for(std::string_view) const override { return {}; }

    // Lets the tests read back the stored text of a key. std::map::at throws on a key the table
    // lacks, so a mistyped served_key fails the test instead of comparing against nothing.
    std::string const& at(std::string const& key) const { return m_files.at(key); }

private:
    Files m_files;
};

// Entry page that the tests expect for every route, unknown file and foreign origin.
std::string const ENTRY_PAGE = "<!DOCTYPE html>\n<html lang=\"en\"><head><title>kuv</title></head><body><div id=\"app\"></div></body></html>\n";
// The s suffix builds these strings from the whole literal, so their zero bytes are kept; a plain
// char pointer would end at the first zero.
std::string const PNG = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x01"s;
std::string const WEBP = "RIFF\x1A\0\0\0WEBPVP8X\x0A\0\0\0\x30\0\0\0"s;

// Besides the page's own files, the table holds near-miss keys: a .html file next to a folder
// index, a key ending .txt.html, names with a literal percent sign or a broken escape, a question
// mark inside a name, and both a well-formed non-ASCII name and the name an ill-formed escape is
// expected to be replaced into. With these, each decoding rule can land on exactly one key.
FakeAssets page_assets()
{
    return FakeAssets(Files {
        { "/index.html", ENTRY_PAGE },
        { "/assets/index-CKlOcpnE.js", "import{a as b}from\"./x.js\";b();\n" },
        { "/assets/index-zHCcdSHQ.css", ":root{--radius:0.625rem}\n" },
        { "/assets/kuv-logo-EYW0H2HC.png", PNG },
        { "/assets/instance-original-B7yv8X8L.webp", WEBP },
        { "/about.html", "<p>about</p>" },
        { "/docs/index.html", "<p>docs</p>" },
        { "/guide.html", "<p>guide page</p>" },
        { "/guide/index.html", "<p>guide folder</p>" },
        { "/report.txt.html", "plain words, no markup" },
        { "/broken.html", "<p>\xFF</p>" },
        { "/images/outline.svg", "<!-- drawn by hand -->\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>" },
        { "/notes/100%.txt", "percent" },
        { "/notes/%zz.txt", "not an escape" },
        { "/notes/a%4", "short escape" },
        { "/notes/%4g.txt", "half an escape" },
        { "/notes/what?.txt", "question" },
        { "/notes/caf\xC3\xA9.txt", "well-formed" },
        { "/notes/caf\xEF\xBF\xBD.txt", "replaced" },
        { "/notes/bom.css", "\xEF\xBB\xBF" "body{margin:0}" },
    });
}

// One serving expectation: the URL asked for, the key whose stored bytes must be the body, and the
// content type the response must name.
struct ServingCase {
    std::string_view url;
    std::string_view served_key;
    std::string_view content_type;
};

}

// Every case must answer 200, because an unmatched request is served the entry page rather than an
// error. So the served key, not the status, is what tells the routes apart.
TEST(AssetProtocol, ServesEachRequestFromTheExpectedKeyWithItsType)
{
    auto const assets = page_assets();
    ServingCase const cases[] = {
        // The page's routes and anything unknown load the entry page.
        { "velmora://localhost/", "/index.html", "text/html" },
        { "velmora://localhost", "/index.html", "text/html" },
        { "velmora://localhost/dashboard/", "/index.html", "text/html" },
        { "velmora://localhost/using", "/index.html", "text/html" },
        { "velmora://localhost/paymentReturn/ABC?x=1", "/index.html", "text/html" },
        { "velmora://localhost/orders/ABC#frag", "/index.html", "text/html" },
        { "velmora://localhost/orders/ABC/?status=PAID#top", "/index.html", "text/html" },
        { "velmora://localhost/INDEX.HTML", "/index.html", "text/html" },
        { "velmora://localhost/favicon.ico", "/index.html", "text/html" },
        { "velmora://localhost/assets/nope.js", "/index.html", "text/html" },
        // Files by their exact keys; signatures decide before extensions.
        { "velmora://localhost/index.html", "/index.html", "text/html" },
        { "velmora://localhost/assets/index-CKlOcpnE.js?v=1", "/assets/index-CKlOcpnE.js", "text/javascript" },
        { "velmora://localhost/assets/index-CKlOcpnE.js#top", "/assets/index-CKlOcpnE.js", "text/javascript" },
        { "velmora://localhost/assets/index-zHCcdSHQ.css", "/assets/index-zHCcdSHQ.css", "text/css" },
        { "velmora://localhost/assets/kuv-logo-EYW0H2HC.png", "/assets/kuv-logo-EYW0H2HC.png", "image/png" },
        { "velmora://localhost/assets/instance-original-B7yv8X8L.webp", "/assets/instance-original-B7yv8X8L.webp", "image/webp" },
        { "velmora://localhost/images/outline.svg", "/images/outline.svg", "image/svg+xml" },
        { "velmora://localhost/notes/bom.css", "/notes/bom.css", "text/css" },
        // The ".html" and "/index.html" fallbacks; the requested path, not the key, names the type.
        { "velmora://localhost/about", "/about.html", "text/html" },
        { "velmora://localhost/about/", "/about.html", "text/html" },
        { "velmora://localhost/docs/", "/docs/index.html", "text/html" },
        { "velmora://localhost/guide", "/guide.html", "text/html" },
        { "velmora://localhost/report.txt", "/report.txt.html", "text/plain" },
        // Separators, escapes and ill-formed text.
        { "velmora://localhost/assets%2Findex-CKlOcpnE.js", "/assets/index-CKlOcpnE.js", "text/javascript" },
        { "velmora://localhost/assets\\index-CKlOcpnE.js", "/assets/index-CKlOcpnE.js", "text/javascript" },
        { "velmora://localhost/assets%5Cindex-CKlOcpnE.js", "/assets/index-CKlOcpnE.js", "text/javascript" },
        { "velmora://localhost//assets///index-CKlOcpnE.js", "/assets/index-CKlOcpnE.js", "text/javascript" },
        { "velmora://localhost/notes/100%.txt", "/notes/100%.txt", "text/plain" },
        { "velmora://localhost/notes/%zz.txt", "/notes/%zz.txt", "text/plain" },
        { "velmora://localhost/notes/a%4", "/notes/a%4", "text/html" },
        { "velmora://localhost/notes/%4g.txt", "/notes/%4g.txt", "text/plain" },
        { "velmora://localhost/notes/what%3F.txt?q=1", "/notes/what?.txt", "text/plain" },
        { "velmora://localhost/notes/caf%C3%A9.txt", "/notes/caf\xC3\xA9.txt", "text/plain" },
        { "velmora://localhost/notes/caf%E9.txt", "/notes/caf\xEF\xBF\xBD.txt", "text/plain" },
        // Another origin, or a host that merely starts like ours, is the empty path.
        { "https://evil.example/assets/index-CKlOcpnE.js", "/index.html", "text/html" },
        { "velmora://localhost.evil/assets/index-CKlOcpnE.js", "/index.html", "text/html" },
        { "velmora://localhostabout", "/index.html", "text/html" },
    };
    // The cases share one loop, so the scoped trace labels any failure with its URL.
    for (auto const& test : cases) {
        SCOPED_TRACE(test.url);
        auto const response = shell::serve_asset_request(assets, test.url, ORIGIN);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.content_type, test.content_type);
        // The body is compared with the stored bytes of served_key. A request that lands on the
        // wrong key therefore fails even when both keys share a type, as all the entry-page
        // fallbacks do.
        EXPECT_EQ(response.body, bytes_of(assets.at(std::string(test.served_key))));
        using Headers = std::vector<std::pair<std::string, std::string>>;
        // Headers are compared as an ordered list: exactly Content-Type and then
        // Access-Control-Allow-Origin, with no others. The origin header is the same for every
        // case, the foreign-origin ones included.
        EXPECT_EQ(response.headers, (Headers { { "Content-Type", std::string(test.content_type) }, { "Access-Control-Allow-Origin", std::string(ORIGIN) } }));
    }
}

// An invalid byte inside HTML becomes the replacement sequence, yet the PNG must come back
// unchanged. This shows the lossy conversion depends on the HTML type and is not applied to every
// body.
TEST(AssetProtocol, ReadsHtmlAsUtf8AndLeavesOtherBytesAlone)
{
    auto const assets = page_assets();
    EXPECT_EQ(shell::serve_asset_request(assets, "velmora://localhost/broken.html", ORIGIN).body, bytes_of("<p>\xEF\xBF\xBD</p>"));
    // 0x89 is not UTF-8 either; the picture must reach the page untouched.
    EXPECT_EQ(shell::serve_asset_request(assets, "velmora://localhost/assets/kuv-logo-EYW0H2HC.png", ORIGIN).body, bytes_of(PNG));
}

// With only a script in the table, both the root and an unknown route need the entry page. Since
// it is absent, each answers 500 with a non-empty text/plain body and the same two headers, in the
// same order, as a success.
TEST(AssetProtocol, AnswersFiveHundredWhenEvenTheEntryPageIsMissing)
{
    FakeAssets const assets(Files { { "/assets/index-CKlOcpnE.js", "x" } });
    for (auto url : { "velmora://localhost/"sv, "velmora://localhost/dashboard"sv }) {
        SCOPED_TRACE(url);
        auto const response = shell::serve_asset_request(assets, url, ORIGIN);
        EXPECT_EQ(response.status, 500);
        EXPECT_EQ(response.content_type, "text/plain");
        EXPECT_FALSE(response.body.empty());
        using Headers = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(response.headers, (Headers { { "Content-Type", "text/plain" }, { "Access-Control-Allow-Origin", std::string(ORIGIN) } }));
    }
}

// Every sample is typed under the path assets/x.js, so any content that matches no signature falls
// back to text/javascript. The expected type thus shows whether detection fired. Leading
// whitespace and an uppercase doctype still count as HTML; abbr is not taken for a, and svg, a tag
// cut short and markup behind a byte-order mark all fall through.
TEST(AssetContentType, RecognisesSignaturesBeforeTheExtension)
{
    struct Case {
        std::string bytes;
        std::string_view type;
    };
    Case const cases[] = {
        { PNG, "image/png" },
        { WEBP, "image/webp" },
        { "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg" },
        { "GIF89a\x01\0\x01\0"s, "image/gif" },
        { "\0\0\x01\0\x01\0\x20\x20"s, "image/vnd.microsoft.icon" },
        { "wOFF\0\x01\0\0"s, "font/woff" },
        { "wOF2\0\x01\0\0"s, "font/woff2" },
        { "\0\x01\0\0\0\x0F\0\x80"s, "font/ttf" },
        { "OTTO\0\x0B\0\x80"s, "font/otf" },
        { "%PDF-1.7\n"s, "application/pdf" },
        { "PK\x03\x04\x14\0\0\0"s, "application/zip" },
        { "\x1F\x8B\x08\0\0\0\0\0"s, "application/gzip" },
        { "\0asm\x01\0\0\0"s, "application/wasm" },
        { "\0\0\0\x20" "ftypisom\0\0\x02\0"s, "video/mp4" },
        { "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm" },
        { "OggS\0\x02\0\0"s, "audio/ogg" },
        { "ID3\x04\0\0\0\0"s, "audio/mpeg" },
        { "<!DOCTYPE html><html></html>", "text/html" },
        { " \t\r\n<!doctype HTML>", "text/html" },
        { "<div class=\"x\">", "text/html" },
        { "<P>", "text/html" },
        { "<a href=\"/\">home</a>", "text/html" },
        { "<!-- note -->", "text/html" },
        // Near misses fall through to the extension.
        { "<abbr>x</abbr>", "text/javascript" },
        { "<svg></svg>", "text/javascript" },
        { "<b", "text/javascript" },
        { "\xEF\xBB\xBF<p>", "text/javascript" },
        { "export default 1", "text/javascript" },
    };
    for (auto const& test : cases) {
        // PrintToString escapes the non-printing bytes, so a failing signature is shown legibly.
        SCOPED_TRACE(testing::PrintToString(test.bytes));
        EXPECT_EQ(shell::asset_content_type(bytes_of(test.bytes), "assets/x.js"), test.type);
    }
}

// Content that matches no signature leaves the choice to the text after the last dot, so
// a.tar.json is JSON. A path with no extension, an empty path, or a dot only in a directory name
// such as v1.2/readme is HTML. An unlisted extension such as .wasm is HTML too, while .bin has its
// own entry.
TEST(AssetContentType, FallsBackToTheLastExtensionOfTheRequestedPath)
{
    struct Case {
        std::string_view path;
        std::string_view type;
    };
    Case const cases[] = {
        { "a.css", "text/css" }, { "a.less", "text/css" }, { "a.sass", "text/css" }, { "a.styl", "text/css" },
        { "a.csv", "text/csv" }, { "a.html", "text/html" }, { "a.ico", "image/vnd.microsoft.icon" },
        { "a.js", "text/javascript" }, { "a.mjs", "text/javascript" }, { "a.json", "application/json" },
        { "a.jsonld", "application/ld+json" }, { "a.mp4", "video/mp4" }, { "a.bin", "application/octet-stream" },
        { "a.rtf", "application/rtf" }, { "a.svg", "image/svg+xml" }, { "a.txt", "text/plain" },
        { "a.tar.json", "application/json" }, { "a.wasm", "text/html" }, { "dashboard", "text/html" },
        { "v1.2/readme", "text/html" }, { "", "text/html" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.path);
        // The word plain matches no signature, so only the path decides.
        EXPECT_EQ(shell::asset_content_type(bytes_of("plain"), test.path), test.type);
    }
    // A drawing's markup would read as HTML; its name keeps it a drawing.
    EXPECT_EQ(shell::asset_content_type(bytes_of(PNG), "images/logo.svg"), "image/svg+xml");
}

// A truncated prefix of a valid sequence is replaced once as a whole, as in the cut-short case.
// Bytes that can never continue a valid sequence at their place, as in the overlong, surrogate and
// out-of-range cases, are replaced one per byte: two, three and four replacements.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart)
{
    struct Case {
        std::string_view input;
        std::string_view output;
    };
    Case const cases[] = {
        { "caf\xC3\xA9", "caf\xC3\xA9" },
        { "\xF0\x9F\x8E\xAE", "\xF0\x9F\x8E\xAE" },
        { "a\xFF" "b", "a\xEF\xBF\xBD" "b" },
        { "\xC3(", "\xEF\xBF\xBD(" },
        { "\xE2\x82", "\xEF\xBF\xBD" },           // cut short: one replacement
        { "\xE2\x82\xE2\x82\xAC", "\xEF\xBF\xBD\xE2\x82\xAC" },
        { "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD" }, // overlong
        { "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" }, // surrogate
        { "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" }, // above U+10FFFF
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(test.input)));
        EXPECT_EQ(shell::bytes_to_text_lossy(test.input), test.output);
    }
}

// Lengths 0 through 6 cover every remainder: a leftover of one byte ends in two padding signs, and
// a leftover of two bytes ends in one. The last case is built with an explicit length so its
// leading zero byte is kept, and it mixes zero with values above 0x7F.
TEST(Text, Base64OfBytes)
{
    struct Case {
        std::string_view bytes;
        std::string_view text;
    };
    std::vector<Case> const cases {
        { "", "" },
        { "f", "Zg==" },
        { "fo", "Zm8=" },
        { "foo", "Zm9v" },
        { "foob", "Zm9vYg==" },
        { "fooba", "Zm9vYmE=" },
        { "foobar", "Zm9vYmFy" },
        { std::string_view("\x00\xff\xfe\x80\x3f", 5), "AP/+gD8=" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(test.text)));
        // base64_of takes a byte span; the cast views the same characters as unsigned bytes
        // without copying them.
        auto const* data = reinterpret_cast<std::uint8_t const*>(test.bytes.data());
        EXPECT_EQ(shell::base64_of({ data, test.bytes.size() }), test.text);
    }
}
