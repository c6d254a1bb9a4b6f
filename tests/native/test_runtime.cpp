#include <shell/runtime.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace {

constexpr auto hang_limit = std::chrono::seconds(30);

}

// Runs first in its process, so the blocking pool has no thread yet.
TEST(Runtime, BlockingJobIsAnsweredWhenNoThreadCanBeStarted)
{
    auto& runtime = shell::Runtime::shared();
    shell::Runtime::refuse_new_blocking_threads_for_testing(true);
    std::promise<shell::Result<int>> answered;
    bool ran = false;
    runtime.spawn_blocking<int>([&ran] { ran = true; return 1; },
        [&answered](shell::Result<int> result) { answered.set_value(std::move(result)); });
    auto future = answered.get_future();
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
    ASSERT_FALSE(value.is_error()) << value.error().message;
    EXPECT_EQ(value.value(), 7);
}
