/*
 * Keeps one process-wide log sink behind a mutex and hands each record to it. set_log_sink
 * replaces the sink, held as a shared pointer. log copies that pointer under the lock and calls
 * the sink only after releasing it, so a sink that logs itself, or is replaced during a call,
 * still works. With no sink installed, records are dropped.
 */
#include "core/log_sink.hpp"

#include <memory>
#include <mutex>

namespace shell {

namespace {

std::mutex& sink_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<std::function<void(LogRecord const&)>>& sink_slot()
{
    static std::shared_ptr<std::function<void(LogRecord const&)>> slot;
    return slot;
}

}

void set_log_sink(std::function<void(LogRecord const&)> sink)
{
    std::lock_guard lock(sink_mutex());
    // An empty function clears the slot rather than storing a callable that would throw when
    // invoked.
    sink_slot() = sink ? std::make_shared<std::function<void(LogRecord const&)>>(std::move(sink)) : nullptr;
}

void log(LogRecord record)
{
    std::shared_ptr<std::function<void(LogRecord const&)>> sink;
    {
        std::lock_guard lock(sink_mutex());
        sink = sink_slot();
    }
    if (sink)
        (*sink)(record);
}

void log(LogLevel level, std::string_view target, std::string message)
{
    LogRecord record;
    record.level = level;
    record.target = std::string(target);
    record.message = std::move(message);
    log(std::move(record));
}

std::string_view level_text(LogLevel level)
{
    switch (level) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
    }
    return "INFO";
}

}
