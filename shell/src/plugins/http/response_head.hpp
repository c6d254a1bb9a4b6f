#pragma once

#include <shell/command.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ResponseHead {
    long status { 0 };
    std::string status_text;
    HeaderList headers;
};

// The page reads no body for these; libcurl may still read one, which nobody wants.
bool has_no_body(long status);
bool is_redirect(long status);
// An interim answer (100, 103, ...) that the final one follows; 101 is final.
bool is_interim(long status);

// The header lines of one transfer as libcurl hands them over, one block per response
// (interim answers and redirects each have their own), checked against one size limit.
class HeadReader {
public:
    enum class Line {
        Taken,
        // The blank line: block() is whole.
        BlockEnded,
        // All lines of the block together are past the limit.
        TooLarge,
    };
    Line feed(std::string_view line);

    ResponseHead const& block() const { return m_block; }
    ResponseHead take_block() { return std::exchange(m_block, {}); }
    // The block being read has a Set-Cookie line.
    bool sets_cookies() const { return m_sets_cookies; }

private:
    ResponseHead m_block;
    std::size_t m_bytes { 0 };
    bool m_sets_cookies { false };
};

inline constexpr std::size_t max_header_bytes = 100 * 1024;
inline constexpr std::string_view headers_too_large_text = "the response headers are larger than the limit of 100 KiB";

// The send's answer: {status, statusText, url, headers, rid}, without the cookies the jar keeps.
Json send_answer(ResponseHead const& head, std::string const& url, std::uint64_t response_id);

// The reason phrase HTTP/2 leaves out, for the page's `statusText`.
std::string_view standard_reason_phrase(long status);

}
