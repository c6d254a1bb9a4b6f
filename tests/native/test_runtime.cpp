/*
 * Tests that the shared runtime's spawn_blocking always calls its completion callback, even when
 * no worker thread can be started. It also checks that a job whose own return type is a Result
 * reaches a Responder as a single Result, whether the job returns a value, returns an error or
 * throws. Each test waits on a std::promise that the callback fulfils.
 */
#include <shell/command.hpp>
#include <shell/runtime.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <stdexcept>
#include <vector>
#include <string>

namespace {

// Every wait is bounded, so a callback that never fires fails the test instead of blocking the
// whole run.
constexpr auto hang_limit = std::chrono::seconds(30);

}

// Runs first in its process, so the blocking pool has no thread yet.
TEST(Runtime, BlockingJobIsAnsweredWhenNoThreadCanBeStarted)
{
    auto& runtime = shell::Runtime::shared();
    shell::Runtime::refuse_new_blocking_threads_for_testing(true);
    std::promise<shell::Result<int>> answered;
    // Shows that the job body was never invoked, rather than run with its result thrown away.
    bool ran = false;
    runtime.spawn_blocking<int>([&ran] { ran = true; return 1; },
        [&answered](shell::Result<int> result) { answered.set_value(std::move(result)); });
    auto future = answered.get_future();
    // ASSERT returns here when the wait times out, so get() is never reached on a promise that was
    // never set.
    ASSERT_EQ(future.wait_for(hang_limit), std::future_status::ready) << "the job was left waiting";
    auto result = future.get();
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().message, "no thread could be started for blocking work");
    EXPECT_FALSE(ran);

    // Once threads can be started again, jobs run as before.
    shell::Runtime::refuse_new_blocking_threads_for_testing(false);
    std::promise<shell::Result<int>> second;
    runtime.spawn_blocking<int>([] { return 7; }, [&second](shell::Result<int> result) { second.set_value(std::move(result)); });
    auto next = second.get_future();
    ASSERT_EQ(next.wait_for(hang_limit), std::future_status::ready);
    auto value = next.get();
    // gtest evaluates the streamed message only when the assertion fails, so error() is read only
    // when there is an error.
    ASSERT_FALSE(value.is_error()) << value.error().message;
    EXPECT_EQ(value.value(), 7);
}

// A job that returns a Result hands its caller that Result: its own error, the task's
// failure and its value arrive alike, and a responder settles from each.
TEST(Runtime, BlockingJobsReturningAResultAreAnsweredFlat)
{
    struct Case {
        std::string name;
        // A move-only job, consumed by spawn_blocking, so each case can be run only once.
        shell::UniqueFunction<shell::Result<shell::Json>()> job;
        shell::Answer answer;
    };
    std::vector<Case> cases;
    cases.push_back({ "value", [] { return shell::Result<shell::Json>(shell::Json { { "a", 1 } }); }, { true, "{\"a\":1}" } });
    cases.push_back({ "error", [] { return shell::Result<shell::Json>(shell::Error::not_found("no such file")); }, { false, "\"no such file\"" } });
    // Its expected text is never compared: the message includes a task number, which is matched by
    // a pattern below.
    cases.push_back({ "throws", []() -> shell::Result<shell::Json> { throw std::runtime_error("broken"); }, { false, "" } });
    for (auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        std::promise<shell::Answer> answered;
        shell::Responder responder([&answered](shell::Answer answer) { answered.set_value(std::move(answer)); });
        shell::Runtime::shared().spawn_blocking<shell::Result<shell::Json>>(std::move(entry.job),
            [responder = std::move(responder)](shell::Result<shell::Json> outcome) mutable { responder.settle(std::move(outcome)); });
        auto future = answered.get_future();
        ASSERT_EQ(future.wait_for(hang_limit), std::future_status::ready);
        auto answer = future.get();
        EXPECT_EQ(answer.ok, entry.answer.ok);
        if (entry.name == "throws") {
            // \d+ accepts any task number; the escaped quotes are the message's own quotes inside
            // the JSON string.
            EXPECT_TRUE(std::regex_match(answer.json, std::regex(R"("task \d+ panicked with message \\"broken\\"")"))) << answer.json;
        } else {
            EXPECT_EQ(answer.json, entry.answer.json);
        }
    }
}
