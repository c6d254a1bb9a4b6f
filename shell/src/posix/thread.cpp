#include <shell/fatal.hpp>
#include <shell/thread.hpp>

#include <cstring>
#include <pthread.h>

namespace shell {

void name_current_thread(std::string const& name)
{
    // Linux keeps at most 15 bytes of a thread's name and refuses a longer one.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

namespace {

struct ThreadStart {
    std::string name;
    UniqueFunction<void()> routine;
    ThreadEnd end { ThreadEnd::Returned };
};

void* thread_main(void* data)
{
    auto* start = static_cast<ThreadStart*>(data);
    name_current_thread(start->name);
    if (!run_reporting_failure(start->name, start->routine))
        start->end = ThreadEnd::Failed;
    return nullptr;
}

}

Result<ThreadEnd> run_on_thread_and_join(std::string const& name, std::size_t stack_reservation, UniqueFunction<void()> routine)
{
    ThreadStart start { name, std::move(routine) };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // glibc maps the stack lazily, so this reserves address space rather than committing memory.
    int code = pthread_attr_setstacksize(&attributes, stack_reservation);
    pthread_t thread {};
    if (code == 0)
        code = pthread_create(&thread, &attributes, thread_main, &start);
    pthread_attr_destroy(&attributes);
    if (code != 0)
        return Error::from_errno(code);
    pthread_join(thread, nullptr);
    return start.end;
}

}
