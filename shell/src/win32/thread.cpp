/*
 * Names the current thread, and runs a routine on a new thread that is joined before returning.
 * The caller's stack-held ThreadStart carries the name, the routine and the outcome to
 * thread_main, which names the thread and sets end to Failed when run_reporting_failure returns
 * false.
 */
#include <shell/fatal.hpp>
#include <shell/platform.hpp>

#include "win32/text.hpp"


#include <windows.h>

namespace shell {

void name_current_thread(std::string const& name)
{
    // Looked up at run time, as the cross compiler's headers do not declare it.
    using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    auto describe = reinterpret_cast<Describe>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    // Naming is skipped when the function is missing or the name is not well-formed UTF-8.
    if (auto wide = win32::widen(name); describe && wide)
        describe(GetCurrentThread(), wide->c_str());
}

namespace {

struct ThreadStart {
    std::string name;
    UniqueFunction<void()> routine;
    ThreadEnd end { ThreadEnd::Returned };
};

DWORD WINAPI thread_main(void* data)
{
    auto* start = static_cast<ThreadStart*>(data);
    name_current_thread(start->name);
    if (!run_reporting_failure(start->name, start->routine))
        start->end = ThreadEnd::Failed;
    return 0;
}

}

Result<ThreadEnd> run_on_thread_and_join(std::string const& name, std::size_t stack_reservation, UniqueFunction<void()> routine)
{
    ThreadStart start { name, std::move(routine) };
    // Reserved, not committed: pages are committed as the stack grows into them.
    HANDLE thread = CreateThread(nullptr, stack_reservation, thread_main, &start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread)
        return win32::last_error();
    // The infinite wait keeps start alive for as long as thread_main uses it.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return start.end;
}

}
