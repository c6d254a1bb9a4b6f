#pragma once

#include <shell/command.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// An early answer is the answer to a call the page has not made yet, given with the answer to
// the call before it; the page's transport (shell/js/bridge_page.js) keeps it and answers that
// later call itself, so it never crosses. Every entry has this one shape:
//
//   {
//     "cmd":      the command it answers, "plugin:http|fetch_send" or "plugin:http|fetch_read_body",
//     "rid":      the handle that command names (the request's for a send, the response's for a read),
//     "channel":  for a read only: the argument that names the page's channel, "streamChannel",
//     "messages": the channel messages, in order, each [encoding, data, flag]: encoding "u" has
//                 the payload as text (its UTF-8 bytes), "b" as base64; flag is the message's
//                 last byte (0 a piece of the body, 1 the end). A send's list is empty,
//     "value":    the command's answer: the send's {status, statusText, url, headers, rid}, or a
//                 read's null,
//     "withdraw": {"cmd": "plugin:http|fetch_cancel", "rids": [request handle, response handle]}:
//                 a cancel naming either handle, sent before the entry is used, drops it,
//     "ahead":    for a send only, when the status has a body: the read's entry, kept in turn
//   }

// The read of a body that came whole: its one piece (none when empty) and its end.
Json read_ahead_entry(std::uint64_t request_id, std::uint64_t response_id, std::vector<std::uint8_t> body);

// The send of a response that came whole; `read`, the read's entry, for a status with a body.
Json send_ahead_entry(std::uint64_t request_id, std::uint64_t response_id, Json answer, std::optional<Json> read);

// The text the transport receives; a head's text that is no UTF-8 comes out replaced.
std::string early_answer_text(Json const& entry);

}
