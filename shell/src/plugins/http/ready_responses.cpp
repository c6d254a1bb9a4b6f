/*
 * Keeps small responses that arrived whole, so the page's next send or read can be answered on the
 * calling thread without the engine. One mutex guards both maps, the abandonment mark and the
 * closed flag. An entry lives in m_entries under its request handle and, once its send is
 * answered, also in m_by_response; erase keeps the two in step. m_count mirrors the entry count so
 * that size reads it without locking.
 */
#include "plugins/http/ready_responses.hpp"

#include "plugins/http/early_answers.hpp"
#include "plugins/http/response_head.hpp"

#include <algorithm>

namespace shell {

bool ReadyResponses::add(ReadyResponse entry)
{
    std::lock_guard lock(m_mutex);
    // Refusing here stops an entry built after drop_before or close from slipping in.
    if (m_closed || entry.document < m_abandoned_below)
        return false;
    if (entry.sent)
        m_by_response.emplace(entry.response_id, entry.request_id);
    auto request_id = entry.request_id;
    m_entries.emplace(request_id, std::move(entry));
    m_count = m_entries.size();
    return true;
}

ReadyResponses::Send ReadyResponses::answer_send(std::uint64_t request_id, Responder& responder, bool body_ahead)
{
    std::unique_lock lock(m_mutex);
    auto it = m_entries.find(request_id);
    if (it == m_entries.end())
        return Send::Unknown;
    auto& entry = it->second;
    if (entry.sent)
        return Send::AlreadySent;
    entry.sent = true;
    auto answer = std::move(entry.answer);
    std::string ahead;
    // A status with no body has no read to follow, so the entry goes as soon as the send is
    // answered.
    if (has_no_body(entry.status)) {
        erase(it);
    } else if (body_ahead) {
        auto response_id = entry.response_id;
        auto body = std::move(entry.body);
        erase(it);
        // The early answer text is built outside the lock; the entry is already erased, so nothing
        // else can reach its body.
        lock.unlock();
        ahead = early_answer_text(read_ahead_entry(request_id, response_id, std::move(body)));
    } else {
        // Indexed by response handle only now, so take_body can find it when the page reads.
        m_by_response.emplace(entry.response_id, request_id);
    }
    if (lock.owns_lock())
        lock.unlock();
    // The responder runs with the lock released.
    responder.resolve_json_text(std::move(answer), std::move(ahead));
    return Send::Answered;
}

std::optional<std::vector<std::uint8_t>> ReadyResponses::take_body(std::uint64_t response_id)
{
    std::lock_guard lock(m_mutex);
    auto found = m_by_response.find(response_id);
    if (found == m_by_response.end())
        return std::nullopt;
    auto it = m_entries.find(found->second);
    auto body = std::move(it->second.body);
    erase(it);
    return body;
}

void ReadyResponses::drop(std::uint64_t id)
{
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end()) {
        auto found = m_by_response.find(id);
        if (found == m_by_response.end())
            return;
        // The request handle is tried first, then the response handle.
        it = m_entries.find(found->second);
    }
    erase(it);
}

void ReadyResponses::drop_before(std::uint64_t document)
{
    std::lock_guard lock(m_mutex);
    // max keeps the mark from moving back if an older document number arrives later.
    m_abandoned_below = std::max(m_abandoned_below, document);
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        auto next = std::next(it);
        if (it->second.document < document)
            erase(it);
        it = next;
    }
}

void ReadyResponses::close()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_entries.clear();
    m_by_response.clear();
    m_count = 0;
}

void ReadyResponses::erase(std::map<std::uint64_t, ReadyResponse>::iterator it)
{
    if (it->second.sent)
        m_by_response.erase(it->second.response_id);
    m_entries.erase(it);
    m_count = m_entries.size();
}

}
