#pragma once

#include <shell/result.hpp>
#include <shell/unique_function.hpp>

#include <cstddef>
#include <string>

namespace shell {

enum class ThreadEnd {
    Returned,
    Failed, // the routine ended in a fatal error, already reported on standard error
};

// Runs `routine` on a new thread with `stack_reservation` bytes of stack reserved (committed
// only as it grows) and waits for it without limit. An error means the thread could not be created.
Result<ThreadEnd> run_on_thread_and_join(std::string const& name, std::size_t stack_reservation, UniqueFunction<void()> routine);

}
