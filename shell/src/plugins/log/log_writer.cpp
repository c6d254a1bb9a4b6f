#include "plugins/log/log_writer.hpp"

#include <shell/platform.hpp>

#include <utility>
#include <vector>

namespace shell {

namespace {

constexpr std::size_t batch_bytes = 64 * 1024;

}

struct LogWriter::State {
    std::mutex mutex;
    // The writer waits on `work`; those who push, flush or stop wait on `progress`.
    std::condition_variable work;
    std::condition_variable progress;
    std::deque<Entry> queue;
    // Of the queued lines and the one being written.
    std::size_t queued_bytes { 0 };
    // Dropped since the last line taken, which is told of them.
    std::size_t dropped { 0 };
    // The lines the writer holds: the one it writes and those dropped before it.
    std::size_t in_flight { 0 };
    bool busy { false };
    // A wait for room ended without progress: the target hangs, so lines no longer wait.
    bool stalled { false };
    bool closed { false };
    bool quit { false };
    bool abandoned { false };
    LogQueueLimits limits;
    std::function<std::string(std::size_t)> dropped_notice;
    // Replaced by the writer only, under the mutex, so stop() may abandon it at any time.
    std::unique_ptr<LogTarget> target;

    bool fits(std::size_t size) const { return queued_bytes == 0 || queued_bytes + size <= limits.bytes; }
    bool drained() const { return queue.empty() && !busy; }
};

LogWriter::LogWriter(std::function<std::string(std::size_t)> dropped_notice, LogQueueLimits limits)
    : m_state(std::make_shared<State>())
{
    m_state->limits = limits;
    m_state->dropped_notice = std::move(dropped_notice);
}

LogWriter::~LogWriter()
{
    stop(end_patience);
}

void LogWriter::start_locked()
{
    if (!m_thread.joinable())
        m_thread = std::thread(serve, m_state);
}

void LogWriter::push(std::string line)
{
    auto& state = *m_state;
    std::unique_lock lock(state.mutex);
    if (state.closed)
        return;
    start_locked();
    auto const size = line.size();
    if (!state.fits(size)) {
        if (!state.stalled)
            state.progress.wait_for(lock, state.limits.room_wait, [&] { return state.fits(size) || state.closed; });
        if (state.closed)
            return;
        if (!state.fits(size)) {
            state.stalled = true;
            ++state.dropped;
            return;
        }
    }
    state.queue.push_back(Entry { std::move(line), std::exchange(state.dropped, 0), nullptr });
    state.queued_bytes += size;
    state.work.notify_one();
}

void LogWriter::use_target(std::unique_ptr<LogTarget> target)
{
    auto& state = *m_state;
    std::unique_lock lock(state.mutex);
    if (state.closed)
        return;
    start_locked();
    state.queue.push_back(Entry { {}, 0, std::move(target) });
    state.work.notify_one();
}

bool LogWriter::flush(std::chrono::milliseconds limit)
{
    auto& state = *m_state;
    std::unique_lock lock(state.mutex);
    return state.progress.wait_for(lock, limit, [&] { return state.drained(); });
}

std::size_t LogWriter::stop(Clock::time_point deadline)
{
    auto& state = *m_state;
    std::unique_lock lock(state.mutex);
    state.closed = true;
    // Those waiting for room give up their lines.
    state.progress.notify_all();
    if (!m_thread.joinable())
        return std::exchange(state.dropped, 0);
    if (state.progress.wait_until(lock, deadline, [&] { return state.drained(); })) {
        state.quit = true;
        state.work.notify_one();
        lock.unlock();
        m_thread.join();
        return std::exchange(state.dropped, 0);
    }
    std::size_t left = std::exchange(state.dropped, 0) + state.in_flight;
    for (auto const& entry : state.queue) {
        if (!entry.target)
            left += 1 + entry.dropped_before;
    }
    auto given_up = std::move(state.queue);
    state.queue.clear();
    state.abandoned = true;
    if (state.target)
        state.target->abandon();
    state.work.notify_one();
    lock.unlock();
    // The thread keeps the state alive until its write returns, then ends.
    m_thread.detach();
    return left;
}

void LogWriter::serve(std::shared_ptr<State> shared)
{
    name_current_thread("velmora-log");
    auto& state = *shared;
    std::unique_lock lock(state.mutex);
    for (;;) {
        state.work.wait(lock, [&] { return state.abandoned || state.quit || !state.queue.empty(); });
        if (state.abandoned || state.queue.empty())
            break;
        auto entry = std::move(state.queue.front());
        state.queue.pop_front();
        if (entry.target) {
            auto replaced = std::exchange(state.target, std::move(entry.target));
            lock.unlock();
            replaced.reset();
            lock.lock();
            state.progress.notify_all();
            continue;
        }
        // The lines queued behind it go in the same write, up to a piece: a disk that keeps up
        // with a burst pays one write for many lines.
        std::vector<Entry> taken;
        taken.push_back(std::move(entry));
        std::size_t bytes = taken.back().line.size();
        while (!state.queue.empty() && !state.queue.front().target && bytes + state.queue.front().line.size() <= batch_bytes) {
            bytes += state.queue.front().line.size();
            taken.push_back(std::move(state.queue.front()));
            state.queue.pop_front();
        }
        state.busy = true;
        for (auto const& line : taken)
            state.in_flight += 1 + line.dropped_before;
        auto* target = state.target.get();
        lock.unlock();

        if (target) {
            std::string text;
            text.reserve(bytes);
            for (auto const& line : taken) {
                if (line.dropped_before > 0)
                    text.append(state.dropped_notice(line.dropped_before));
                text.append(line.line);
            }
            target->write(text);
        }

        lock.lock();
        state.busy = false;
        state.in_flight = 0;
        state.queued_bytes -= bytes;
        state.stalled = false;
        state.progress.notify_all();
    }
}

}
