#include <shell/runtime.hpp>
#include <shell/text.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace shell {

namespace {

// A plain job queue served by a set of threads; the blocking pool grows on demand and lets
// idle threads go, the worker pool is fixed.
class ThreadPool {
public:
    ThreadPool(std::size_t max_threads, bool grows)
        : m_max_threads(max_threads)
        , m_grows(grows)
    {
        if (!m_grows) {
            for (std::size_t i = 0; i < m_max_threads; ++i)
                start_thread();
        }
    }

    ~ThreadPool()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        // Threads are detached: a blocking job may last longer than the process wants to wait.
    }

    // Gives the job back when no thread can ever run it: none could be started and none runs.
    std::optional<UniqueFunction<void()>> push(UniqueFunction<void()> job)
    {
        std::unique_lock lock(m_mutex);
        m_jobs.push_back(std::move(job));
        // Each queued job needs a thread of its own: a blocking job may hold its thread for hours.
        if (m_grows && m_jobs.size() > m_idle + m_starting && m_threads < m_max_threads) {
            ++m_threads;
            ++m_starting;
            lock.unlock();
            try {
                if (refuse_new_threads.load())
                    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                std::thread([this] { serve(); }).detach();
            } catch (std::system_error const&) {
                std::lock_guard relock(m_mutex);
                --m_threads;
                --m_starting;
                // With a thread running, the job stays queued for it; with none, nothing would
                // ever take it, and its caller would wait for good.
                if (m_threads == 0 && !m_jobs.empty()) {
                    auto back = std::move(m_jobs.back());
                    m_jobs.pop_back();
                    return back;
                }
            }
            return std::nullopt;
        }
        lock.unlock();
        m_wake.notify_one();
        return std::nullopt;
    }

    static inline std::atomic<bool> refuse_new_threads { false };


private:
    void start_thread()
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_threads;
        }
        std::thread([this] { serve(); }).detach();
    }

    void serve()
    {
        std::unique_lock lock(m_mutex);
        if (m_grows)
            --m_starting;
        for (;;) {
            ++m_idle;
            bool woke = true;
            if (m_grows)
                woke = m_wake.wait_for(lock, std::chrono::seconds(10), [this] { return m_stopping || !m_jobs.empty(); });
            else
                m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            --m_idle;
            if (m_stopping || !woke) {
                --m_threads;
                return;
            }
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<UniqueFunction<void()>> m_jobs;
    std::size_t m_max_threads;
    std::size_t m_threads { 0 };
    std::size_t m_idle { 0 };
    std::size_t m_starting { 0 };
    bool m_grows;
    bool m_stopping { false };
};

std::size_t worker_count()
{
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

void report_task_failure(std::uint64_t number, std::string const* message)
{
    auto text = task_failure_text(number, message);
    std::fprintf(stderr, "%s\n", text.c_str());
}

}

std::string task_failure_text(std::uint64_t task_number, std::string const* message)
{
    std::string text = "task " + std::to_string(task_number) + " panicked";
    if (!message)
        return text;
    text += " with message " + quoted_for_display(*message);
    return text;
}

struct Runtime::Impl {
    ThreadPool workers { worker_count(), false };
    ThreadPool blocking { Runtime::max_blocking_threads, true };
    std::atomic<std::uint64_t> next_task { 1 };
};

Runtime::Runtime()
    : m_impl(std::make_unique<Impl>())
{
}

Runtime::~Runtime() = default;

Runtime& Runtime::shared()
{
    // Never destroyed: detached tasks may still be running while the process exits.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

std::uint64_t Runtime::spawn(UniqueFunction<void()> task)
{
    auto number = m_impl->next_task.fetch_add(1);
    m_impl->workers.push([number, task = std::move(task)]() mutable {
        // A failing task ends alone; the process and other tasks go on.
        try {
            task();
        } catch (std::exception const& error) {
            std::string message = error.what();
            report_task_failure(number, &message);
        } catch (...) {
            report_task_failure(number, nullptr);
        }
    });
    return number;
}

void Runtime::refuse_new_blocking_threads_for_testing(bool refuse)
{
    ThreadPool::refuse_new_threads.store(refuse);
}

void Runtime::spawn_blocking_erased(UniqueFunction<void()> job, UniqueFunction<void(Result<void>)> done)
{
    auto number = m_impl->next_task.fetch_add(1);
    auto shared_done = std::make_shared<UniqueFunction<void(Result<void>)>>(std::move(done));
    auto refused = m_impl->blocking.push([this, number, job = std::move(job), shared_done]() mutable {
        Result<void> outcome;
        try {
            job();
        } catch (std::exception const& error) {
            std::string message = error.what();
            outcome = Error::generic(task_failure_text(number, &message));
        } catch (...) {
            outcome = Error::generic(task_failure_text(number, nullptr));
        }
        spawn([shared_done, outcome = std::move(outcome)]() mutable { (*shared_done)(std::move(outcome)); });
    });
    if (refused) {
        refused.reset();
        spawn([shared_done]() mutable {
            (*shared_done)(Error::generic("no thread could be started for blocking work"));
        });
    }
}


}
