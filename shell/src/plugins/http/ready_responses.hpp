#pragma once

#include <shell/command.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// A response that arrived whole, small enough for one message, before the page asked for it.
struct ReadyResponse {
    std::uint64_t request_id { 0 };
    std::uint64_t response_id { 0 };
    std::uint64_t document { 0 };
    long status { 0 };
    // The send was answered: only the read is left.
    bool sent { false };
    // The send's answer, as JSON text, while it is not sent.
    std::string answer;
    std::vector<std::uint8_t> body;
};

// Ready responses answer the page's next command on whichever thread it arrives, without the
// engine: filled by the engine's thread, emptied by any. Keyed by request handle; the sent ones
// are found by their response handle too.
class ReadyResponses {
public:
    // False when the entry's document is gone or the engine has stopped: it is dropped.
    bool add(ReadyResponse entry);

    enum class Send { Unknown, AlreadySent, Answered };
    // Answers the send of `request_id`; with `body_ahead`, a body goes with it and the entry is
    // forgotten.
    Send answer_send(std::uint64_t request_id, Responder& responder, bool body_ahead);
    // The body of a sent response, taking the entry; none when the handle is unknown.
    std::optional<std::vector<std::uint8_t>> take_body(std::uint64_t response_id);

    // Drops the entry named by either handle.
    void drop(std::uint64_t id);
    // Drops every entry of a document numbered below `document`, and refuses later ones.
    void drop_before(std::uint64_t document);
    // Drops everything and refuses whatever comes later.
    void close();

    std::size_t size() const { return m_count.load(); }

private:
    void erase(std::map<std::uint64_t, ReadyResponse>::iterator it);

    std::mutex m_mutex;
    std::map<std::uint64_t, ReadyResponse> m_entries;
    std::map<std::uint64_t, std::uint64_t> m_by_response;
    std::uint64_t m_abandoned_below { 0 };
    bool m_closed { false };
    std::atomic<std::size_t> m_count { 0 };
};

}
