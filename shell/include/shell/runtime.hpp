#pragma once

#include <shell/result.hpp>
#include <shell/unique_function.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace shell {

// What a blocking job's caller is handed: a job that returns a Result is answered with that
// Result, its own error and the task's failure alike, never a Result of a Result.
template<typename R>
struct BlockingOutcome {
    using type = Result<R>;
};
template<typename T>
struct BlockingOutcome<Result<T>> {
    using type = Result<T>;
};

// Worker threads for tasks plus a separate pool, at most 512 threads, for blocking work.
// Created on first use and shared by the whole program.
class Runtime {
public:
    static Runtime& shared();
    static constexpr std::size_t max_blocking_threads = 512;

    ~Runtime();

    // Starts a detached task; returns its number.
    std::uint64_t spawn(UniqueFunction<void()> task);

    // Runs `job` on the blocking pool, then `done` on a worker with the job's value or, when the
    // job threw, an error holding the task-failure text ("task N panicked with message \"...\"").
    // A job returning Result<T> hands `done` a Result<T>.
    template<typename R>
    void spawn_blocking(UniqueFunction<R()> job, UniqueFunction<void(typename BlockingOutcome<R>::type)> done)
    {
        using Outcome = typename BlockingOutcome<R>::type;
        auto shared_job = std::make_shared<UniqueFunction<R()>>(std::move(job));
        auto shared_done = std::make_shared<UniqueFunction<void(Outcome)>>(std::move(done));
        auto slot = std::make_shared<std::optional<R>>();
        spawn_blocking_erased(
            [shared_job, slot]() { slot->emplace((*shared_job)()); },
            [shared_done, slot](Result<void> outcome) mutable {
                if (outcome.is_error())
                    return (*shared_done)(Outcome(outcome.release_error()));
                (*shared_done)(Outcome(std::move(**slot)));
            });
    }

    // Makes the blocking pool fail to start threads, as a system out of threads would.
    static void refuse_new_blocking_threads_for_testing(bool refuse);

private:
    Runtime();
    void spawn_blocking_erased(UniqueFunction<void()> job, UniqueFunction<void(Result<void>)> done);

    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The text a task that ended by throwing reports: "task N panicked" or "... with message \"M\"".
std::string task_failure_text(std::uint64_t task_number, std::string const* message);

}
