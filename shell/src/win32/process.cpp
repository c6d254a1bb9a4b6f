#include <shell/platform.hpp>

#include "win32/command_line.hpp"
#include "win32/text.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace shell {

namespace {

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle)
        : m_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle)
    {
    }
    Handle(Handle&& other) noexcept
        : m_handle(std::exchange(other.m_handle, nullptr))
    {
    }
    Handle& operator=(Handle&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }
    void reset()
    {
        if (m_handle)
            CloseHandle(m_handle);
        m_handle = nullptr;
    }

private:
    HANDLE m_handle { nullptr };
};

struct Pipe {
    Handle read_end;
    Handle write_end;
};

// Only the child's end is inheritable; the handle list below decides whether it is inherited.
Result<Pipe> make_pipe()
{
    SECURITY_ATTRIBUTES attributes { sizeof attributes, nullptr, TRUE };
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &attributes, 0))
        return win32::last_error();
    Pipe pipe { Handle(read_end), Handle(write_end) };
    if (!SetHandleInformation(pipe.read_end.get(), HANDLE_FLAG_INHERIT, 0))
        return win32::last_error();
    return pipe;
}

// Reads until the child closes its end, keeping the first `limit` bytes and counting the
// rest; a broken pipe is the normal end.
DWORD read_to_end(HANDLE pipe, std::string& kept, std::uint64_t& dropped, std::size_t limit)
{
    constexpr DWORD chunk = 64 * 1024;
    auto buffer = std::make_unique<char[]>(chunk);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(pipe, buffer.get(), chunk, &got, nullptr)) {
            DWORD const code = GetLastError();
            return code == ERROR_BROKEN_PIPE ? 0 : code;
        }
        if (got == 0)
            return 0;
        std::size_t const taken = std::min<std::size_t>(limit - std::min(limit, kept.size()), got);
        kept.append(buffer.get(), taken);
        dropped += got - taken;
    }
}

class AttributeList {
public:
    explicit AttributeList(std::size_t count)
    {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, static_cast<DWORD>(count), 0, &size);
        m_storage = std::make_unique<char[]>(size);
        m_list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_storage.get());
        if (!InitializeProcThreadAttributeList(m_list, static_cast<DWORD>(count), 0, &size))
            m_list = nullptr;
    }
    ~AttributeList()
    {
        if (m_list)
            DeleteProcThreadAttributeList(m_list);
    }
    AttributeList(AttributeList const&) = delete;
    AttributeList& operator=(AttributeList const&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return m_list; }

private:
    std::unique_ptr<char[]> m_storage;
    LPPROC_THREAD_ATTRIBUTE_LIST m_list { nullptr };
};

HANDLE standard_handle(StandardStream stream)
{
    DWORD const which = stream == StandardStream::Input ? STD_INPUT_HANDLE : stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
    HANDLE const handle = GetStdHandle(which);
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

void write_line(StandardStream stream, std::string_view line)
{
    HANDLE const handle = standard_handle(stream);
    if (!handle)
        return;
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line).push_back('\n');
    // A console shows UTF-16; a pipe or file gets the UTF-8 bytes unchanged.
    DWORD mode = 0;
    if (GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode)) {
        auto const wide = win32::widen(text);
        std::wstring const shown = wide ? *wide : std::wstring(L"\uFFFD\n");
        DWORD written = 0;
        WriteConsoleW(handle, shown.data(), static_cast<DWORD>(shown.size()), &written, nullptr);
        return;
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        DWORD written = 0;
        if (!WriteFile(handle, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) || written == 0)
            return;
        rest.remove_prefix(written);
    }
}

}

Result<ProcessOutput> run_to_completion(std::filesystem::path const& program, std::vector<std::string> const& arguments,
    std::size_t kept_per_stream)
{
    std::wstring const& program_wide = program.native();
    if (program_wide.find(L'\0') != std::wstring::npos)
        return Error::invalid_args("the program path holds a NUL character, which a command line cannot carry");
    if (!win32::is_valid_utf16(program_wide))
        return Error::invalid_args("the program path is not valid Unicode text");
    // The program is quoted whole and its part of the line knows no escapes.
    if (program_wide.find(L'"') != std::wstring::npos)
        return Error::invalid_args("the program path holds a quotation mark, which a Windows path cannot hold");
    for (auto const& argument : arguments) {
        if (argument.find('\0') != std::string::npos)
            return Error::invalid_args("an argument holds a NUL character, which a command line cannot carry");
        if (!win32::widen(argument))
            return Error::invalid_args("an argument is not valid UTF-8 text, which a Windows command line cannot carry");
    }
    auto command_line = win32::widen(build_windows_command_line(win32::narrow_lossy(program_wide), arguments));
    if (!command_line)
        return Error::invalid_args("the command line is not valid UTF-8 text");

    auto out_pipe = make_pipe();
    if (out_pipe.is_error())
        return out_pipe.release_error();
    auto err_pipe = make_pipe();
    if (err_pipe.is_error())
        return err_pipe.release_error();
    SECURITY_ATTRIBUTES inheritable { sizeof inheritable, nullptr, TRUE };
    Handle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!null_input)
        return win32::last_error();

    // The child inherits exactly these three, even while other threads create inheritable
    // handles of their own.
    HANDLE inherited[] = { null_input.get(), out_pipe.value().write_end.get(), err_pipe.value().write_end.get() };
    AttributeList attributes(1);
    if (!attributes.get())
        return win32::last_error();
    if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr, nullptr))
        return win32::last_error();

    STARTUPINFOEXW startup {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = inherited[0];
    startup.StartupInfo.hStdOutput = inherited[1];
    startup.StartupInfo.hStdError = inherited[2];
    startup.lpAttributeList = attributes.get();

    PROCESS_INFORMATION started {};
    // The program is named on its own, so the system never searches the path for it.
    if (!CreateProcessW(program_wide.c_str(), command_line->data(), nullptr, nullptr, TRUE,
            EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
            &startup.StartupInfo, &started))
        return win32::last_error();
    Handle process(started.hProcess);
    Handle thread(started.hThread);
    thread.reset();
    out_pipe.value().write_end.reset();
    err_pipe.value().write_end.reset();
    null_input.reset();

    ProcessOutput output;
    DWORD err_code = 0;
    // Anonymous pipes have no overlapped reads: one thread per pipe drains both at once.
    std::thread err_reader([&] {
        err_code = read_to_end(err_pipe.value().read_end.get(), output.standard_error, output.standard_error_dropped, kept_per_stream);
    });
    DWORD const out_code = read_to_end(out_pipe.value().read_end.get(), output.standard_output, output.standard_output_dropped, kept_per_stream);
    // Closing our end lets a child stuck on a full pipe end rather than hang the join.
    out_pipe.value().read_end.reset();
    err_reader.join();
    err_pipe.value().read_end.reset();

    WaitForSingleObject(process.get(), INFINITE);
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(process.get(), &exit_code))
        return win32::last_error();
    if (out_code != 0)
        return win32::error_from_system(out_code);
    if (err_code != 0)
        return win32::error_from_system(err_code);
    output.exit_code = static_cast<int>(exit_code);
    return output;
}

bool standard_stream_usable(StandardStream stream)
{
    HANDLE const handle = standard_handle(stream);
    if (!handle)
        return false;
    SetLastError(NO_ERROR);
    return GetFileType(handle) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

void open_missing_standard_streams()
{
    // A program started without a console has no handle behind the C runtime's 0, 1 and 2.
    for (int fd = 0; fd <= 2; ++fd) {
        auto const handle = _get_osfhandle(fd);
        if (handle != -1 && handle != -2)
            continue;
        int const opened = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (opened >= 0 && opened != fd) {
            _dup2(opened, fd);
            _close(opened);
        }
    }
}

void ignore_broken_pipe_signal()
{
    // A write to a pipe without a reader fails with ERROR_NO_DATA; there is no signal.
}

// A windowed program gets no console control events, and the system ends it with
// WM_ENDSESSION or TerminateProcess, neither of which a handler here would see.
void catch_termination_requests()
{
}

bool termination_requested()
{
    return false;
}

void print_line(std::string_view line)
{
    write_line(StandardStream::Output, line);
}

void print_error_line(std::string_view line)
{
    write_line(StandardStream::Error, line);
}

}
