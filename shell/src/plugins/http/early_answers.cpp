/*
 * Builds the early-answer entries described in the header as JSON, which the page's transport
 * keeps and later uses to answer its own fetch_send and fetch_read_body calls. read_ahead_entry
 * makes a read's entry from a whole body. send_ahead_entry wraps a send's answer and may nest that
 * read under "ahead". early_answer_text turns either one into the text handed over. Both entries
 * carry the same withdraw command, naming the request and response handles.
 */
#include "plugins/http/early_answers.hpp"

#include <shell/text.hpp>

#include <utility>

namespace shell {

namespace {

constexpr std::string_view send_command = "plugin:http|fetch_send";
constexpr std::string_view read_body_command = "plugin:http|fetch_read_body";
constexpr std::string_view cancel_command = "plugin:http|fetch_cancel";

Json withdraw(std::uint64_t request_id, std::uint64_t response_id)
{
    return { { "cmd", cancel_command }, { "rids", { request_id, response_id } } };
}

// ASCII bytes step one at a time. Any other byte must start a sequence utf8_sequence_at accepts,
// and a length of 0 fails the whole text.
bool is_utf8(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        auto sequence = utf8_sequence_at(text, at);
        if (sequence.length == 0)
            return false;
        at += sequence.length;
    }
    return true;
}

}

Json read_ahead_entry(std::uint64_t request_id, std::uint64_t response_id, std::vector<std::uint8_t> body)
{
    Json messages = Json::array();
    if (!body.empty()) {
        // The bytes are copied unchanged into a string so they can be checked and sent as text.
        std::string text(body.begin(), body.end());
        // Text spares the page a base64 decode; bytes that are no UTF-8 could not cross as text.
        if (is_utf8(text))
            messages.push_back({ "u", std::move(text), 0 });
        else
            messages.push_back({ "b", base64_of(body), 0 });
    }
    // The end message always follows, with an empty payload and flag 1, so an empty body is just
    // this one message.
    messages.push_back({ "u", "", 1 });
    return {
        { "cmd", read_body_command },
        { "rid", response_id },
        { "channel", "streamChannel" },
        { "messages", std::move(messages) },
        { "value", nullptr },
        { "withdraw", withdraw(request_id, response_id) },
    };
}

Json send_ahead_entry(std::uint64_t request_id, std::uint64_t response_id, Json answer, std::optional<Json> read)
{
    Json entry {
        { "cmd", send_command },
        { "rid", request_id },
        { "messages", Json::array() },
        { "value", std::move(answer) },
        { "withdraw", withdraw(request_id, response_id) },
    };
    // The key is absent, not null, when there is no read to keep.
    if (read)
        entry["ahead"] = std::move(*read);
    return entry;
}

std::string early_answer_text(Json const& entry)
{
    // The dump is compact, and non-ASCII characters stay as UTF-8 instead of being escaped.
    return entry.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}
