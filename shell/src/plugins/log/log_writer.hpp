#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace shell {

// One place the log's lines go. A write may block for as long as the disk or pipe behind it.
class LogTarget {
public:
    virtual ~LogTarget() = default;
    // Whole lines, one or more, each ending in a line break.
    virtual void write(std::string_view lines) = 0;
    // The writer gave up while a write may still wait here; nothing more is written.
    virtual void abandon() { }
};

struct LogQueueLimits {
    // Lines waiting to be written, in bytes; one line alone is always taken.
    std::size_t bytes { 1024 * 1024 };
    // How long a line waits for room while the writer still makes progress.
    std::chrono::milliseconds room_wait { 100 };
};

// Writes lines to one target, in the order they came, from a thread of its own: whoever logs
// waits for no disk. When the queue is full a line waits a little for room; once the writer
// has made no progress within that wait, lines are dropped at once until it does, and the
// next line written says how many were.
class LogWriter {
public:
    using Clock = std::chrono::steady_clock;

    // How long the end waits for the lines still queued.
    static constexpr std::chrono::milliseconds end_patience { 1000 };

    // `dropped_notice` makes the line that tells how many lines were dropped before it.
    explicit LogWriter(std::function<std::string(std::size_t)> dropped_notice, LogQueueLimits limits = {});
    // Stops as stop() does, with the end's patience.
    ~LogWriter();
    LogWriter(LogWriter const&) = delete;
    LogWriter& operator=(LogWriter const&) = delete;

    // Takes one line ending in a line break; after stop() lines are dropped.
    void push(std::string line);
    // The lines after this one go to `target`; until a first one comes they go nowhere.
    void use_target(std::unique_ptr<LogTarget> target);
    // Waits up to `limit` until every line taken so far is written; false when they are not.
    bool flush(std::chrono::milliseconds limit);
    // Takes no more lines and waits until `deadline` for those taken to be written. Returns how
    // many were not (dropped ones among them); those are given up, and the thread is let go.
    std::size_t stop(Clock::time_point deadline);
    std::size_t stop(std::chrono::milliseconds patience) { return stop(Clock::now() + patience); }

private:
    struct Entry {
        std::string line;
        std::size_t dropped_before { 0 };
        // Set on an entry that changes the target instead of writing a line.
        std::unique_ptr<LogTarget> target;
    };
    struct State;

    void start_locked();
    static void serve(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

}
