/*
 * Classifies HTTP status codes, turns libcurl's header lines into a ResponseHead one line at a
 * time, and builds the JSON answer to the page's send. HeadReader::feed is called for each header
 * line; a status line starts a new block, so after redirects or interim responses only the last
 * block is kept. send_answer hides cookie-setting headers from the page and fills an empty status
 * text from standard_reason_phrase.
 */
#include "plugins/http/response_head.hpp"

#include <shell/text.hpp>

namespace shell {

bool has_no_body(long status)
{
    // Statuses whose responses carry no body; answer_send drops such an entry as soon as its send
    // is answered.
    return status == 101 || status == 103 || status == 204 || status == 205 || status == 304;
}

bool is_redirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_interim(long status)
{
    return status >= 100 && status < 200 && status != 101;
}

HeadReader::Line HeadReader::feed(std::string_view line)
{
    m_bytes += line.size();
    // The limit counts every line of the current block; a status line resets the count to its own
    // length.
    if (m_bytes > max_header_bytes)
        return Line::TooLarge;
    if (line.starts_with("HTTP/")) {
        auto rest = trim_ascii_space(line);
        auto space = rest.find(' ');
        // Takes the text after the first space: "HTTP/1.1 404 Not Found" gives 404 and "Not
        // Found", and "HTTP/2 200" gives 200 with an empty text. At most three digits are read;
        // with no space at all the status is 0.
        rest = space == std::string_view::npos ? std::string_view {} : rest.substr(space + 1);
        long status = 0;
        std::size_t i = 0;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && i < 3)
            status = status * 10 + (rest[i++] - '0');
        m_block = {};
        m_block.status = status;
        m_block.status_text = std::string(trim_ascii_space(rest.substr(i)));
        m_bytes = line.size();
        m_sets_cookies = false;
        return Line::Taken;
    }
    // libcurl ends the head at a line that starts with CR or LF, whatever follows on it, and
    // takes what comes next as the body.
    if (line.front() == '\r' || line.front() == '\n' || trim_ascii_space(line).empty())
        return Line::BlockEnded;
    auto& headers = m_block.headers;
    // A line starting with a space or tab folds into the previous header, joined by one space;
    // before any header, it is read as a header line of its own.
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
        headers.back().second.append(" ").append(trim_ascii_space(line));
        return Line::Taken;
    }
    auto colon = line.find(':');
    // A line with no colon is dropped without error.
    if (colon == std::string_view::npos)
        return Line::Taken;
    auto name = trim_ascii_space(line.substr(0, colon));
    headers.emplace_back(std::string(name), std::string(trim_ascii_space(line.substr(colon + 1))));
    // Matched without regard to case, so both "Set-Cookie" and "set-cookie" mark the block; a new
    // status line clears the mark.
    if (ascii_iequals(name, "set-cookie"))
        m_sets_cookies = true;
    return Line::Taken;
}

Json send_answer(ResponseHead const& head, std::string const& url, std::uint64_t response_id)
{
    Json headers = Json::array();
    for (auto const& [name, value] : head.headers) {
        // The session cookie stays in the native jar: the page never sees it, as in a browser.
        if (ascii_iequals(name, "set-cookie") || ascii_iequals(name, "set-cookie2"))
            continue;
        headers.push_back(Json::array({ name, value }));
    }
    // An empty status text, as in an HTTP/2 response, is replaced by the standard phrase: 404 gets
    // "Not Found". A status the table does not list keeps an empty text.
    auto status_text = head.status_text.empty() ? std::string(standard_reason_phrase(head.status)) : head.status_text;
    return Json {
        { "status", head.status },
        { "statusText", status_text },
        { "url", url },
        { "headers", std::move(headers) },
        { "rid", response_id },
    };
}

std::string_view standard_reason_phrase(long status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Content";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Any status not listed gets an empty phrase.
    default: return "";
    }
}

}
