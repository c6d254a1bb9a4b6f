/*
 * Provides the shell's Windows services: opening addresses and revealing files through the system
 * shell, finding the program's and the user's folders, turning paths into UTF-8 text and back, and
 * reading and writing files with owner-only access without following links. Writes take their
 * access list from owner_only_descriptor, which grants only the current user.
 * replace_file_owner_only writes a sibling named by random_suffix and moves it over the target,
 * and is_replacement_temporary recognises leftovers by that same name pattern. Reads open the link
 * itself and check it with information_unless_link and a disk-type test before taking any bytes.
 * The stream functions then hand the handle to the C runtime, which owns it from then on.
 */
#include <shell/platform.hpp>

#include "win32/text.hpp"

#include <cstdlib>

#include <fcntl.h>
#include <io.h>
#include <memory>
#include <utility>

#include <windows.h>
#include <bcrypt.h>
#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

namespace shell {

namespace {

// The shell's calls want COM on the calling thread; a thread that already has it keeps its own.
class ComScope {
public:
    // The result is kept because S_OK and S_FALSE both count as success and each needs its own
    // CoUninitialize, while RPC_E_CHANGED_MODE, for a thread already in another apartment, must
    // not be balanced.
    ComScope()
        : m_result(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))
    {
    }
    ~ComScope()
    {
        if (SUCCEEDED(m_result))
            CoUninitialize();
    }
    ComScope(ComScope const&) = delete;
    ComScope& operator=(ComScope const&) = delete;

private:
    HRESULT m_result;
};

// Owns one Win32 handle, with INVALID_HANDLE_VALUE meaning none. Move assignment is the only way
// to replace it, which is how open_regular_no_follow fills in the caller's object.
class FileHandle {
public:
    explicit FileHandle(HANDLE handle)
        : m_handle(handle)
    {
    }
    ~FileHandle() { close(); }
    FileHandle(FileHandle const&) = delete;
    FileHandle& operator=(FileHandle const&) = delete;
    FileHandle& operator=(FileHandle&& other) noexcept
    {
        // Without this check, self-assignment would close the handle and then take the closed
        // value back.
        if (this != &other) {
            close();
            m_handle = std::exchange(other.m_handle, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    HANDLE get() const { return m_handle; }
    bool valid() const { return m_handle != INVALID_HANDLE_VALUE; }
    // Ownership has moved elsewhere (the C runtime).
    void release() { m_handle = INVALID_HANDLE_VALUE; }
    // Reports whether CloseHandle succeeded, so replace_file_owner_only can catch a failure that
    // only shows at close. The member is invalid afterwards either way, so the destructor never
    // closes it twice.
    bool close()
    {
        bool closed = true;
        if (valid())
            closed = CloseHandle(m_handle) != 0;
        m_handle = INVALID_HANDLE_VALUE;
        return closed;
    }

private:
    HANDLE m_handle;
};

struct LocalFreeDeleter {
    void operator()(void* memory) const { LocalFree(memory); }
};

// A protected list with one entry, the current user, full control: nothing inherited from
// the folder, so the file stays private even in a folder others can read.
Result<std::unique_ptr<void, LocalFreeDeleter>> owner_only_descriptor()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return win32::last_error();
    DWORD size = 0;
    // This call only asks for the size and fails by design. The second call fills the buffer.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto buffer = std::make_unique<char[]>(size ? size : 1);
    bool const got = GetTokenInformation(token, TokenUser, buffer.get(), size, &size) != 0;
    // The code is taken before CloseHandle, which could overwrite it.
    DWORD const code = GetLastError();
    CloseHandle(token);
    if (!got)
        return win32::error_from_system(code);
    wchar_t* sid_text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid_text))
        return win32::last_error();
    // "D:P" makes the list protected, so it inherits nothing. The one entry "A;;FA" allows full
    // file access to the user's SID.
    std::wstring const sddl = L"D:P(A;;FA;;;" + std::wstring(sid_text) + L")";
    LocalFree(sid_text);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return win32::last_error();
    return std::unique_ptr<void, LocalFreeDeleter>(descriptor);
}

// Gives sixteen lowercase hex digits, two per byte: 0x3c becomes "3c". A failure of the random
// source is ignored; CREATE_NEW in replace_file_owner_only still refuses any name that already
// exists.
std::wstring random_suffix()
{
    std::uint8_t bytes[8] {};
    (void)fill_with_system_random(bytes);
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    std::wstring suffix;
    for (auto byte : bytes) {
        suffix.push_back(digits[byte >> 4]);
        suffix.push_back(digits[byte & 15]);
    }
    return suffix;
}


}

namespace {

// Hands a file, folder or address to ShellExecuteExW and returns only after the launch has been
// handed off or has failed.
Result<void> open_with_shell(std::wstring const& target)
{
    ComScope com;
    SHELLEXECUTEINFOW info {};
    info.cbSize = sizeof info;
    // NOASYNC: the calling worker may end before an asynchronous launch would be done;
    // FLAG_NO_UI: a failure comes back here as an error, not as a dialog.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    // No verb: the handler's default action, which is not "open" for every class.
    info.lpVerb = nullptr;
    info.lpFile = target.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info))
        return win32::last_error();
    return {};
}

}

Result<void> open_address_with_default_handler(std::string const& address)
{
    auto wide = win32::widen(address);
    // An address that does not widen is refused here rather than passed to the shell in a changed
    // form.
    if (!wide)
        return Error::invalid_args("the address is not valid UTF-8 text");
    return open_with_shell(*wide);
}

Result<void> show_in_file_manager(std::filesystem::path const& item)
{
    if (!item.is_absolute())
        return Error::invalid_args("the path to show must be absolute");
    // Checking first lets a missing item come back as the system's error instead of its folder
    // being opened.
    if (GetFileAttributesW(item.c_str()) == INVALID_FILE_ATTRIBUTES)
        return win32::last_error();
    {
        // COM is scoped to this block, so it ends before the fallback, which sets up its own.
        ComScope com;
        PIDLIST_ABSOLUTE list = nullptr;
        HRESULT result = SHParseDisplayName(item.c_str(), nullptr, &list, 0, nullptr);
        if (SUCCEEDED(result)) {
            result = SHOpenFolderAndSelectItems(list, 0, nullptr, 0);
            // The ID list was allocated by SHParseDisplayName and is freed whether or not the
            // selection worked.
            CoTaskMemFree(list);
        }
        if (SUCCEEDED(result))
            return {};
    }
    // Where the shell cannot select the item, the folder that holds it is opened instead.
    return open_with_shell(item.parent_path().native());
}

Result<std::filesystem::path> program_folder()
{
    // The path may be longer than MAX_PATH; grow until it fits.
    std::wstring buffer(MAX_PATH, L'\0');
    // A length equal to the buffer size means the path was cut short. The buffer doubles from 260
    // to 520, 1040 and so on up to 33280; if even that is too small, the next check gives up.
    for (;;) {
        DWORD const length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return Error::not_found("unknown path");
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        if (buffer.size() >= 32768)
            return Error::not_found("unknown path");
        buffer.resize(buffer.size() * 2);
    }
    std::filesystem::path exe(buffer);
    if (!exe.has_parent_path())
        return Error::not_found("unknown path");
    return exe.parent_path();
}

namespace {

// Empty when the system has no such folder.
std::filesystem::path known_folder(KNOWNFOLDERID const& id)
{
    std::filesystem::path folder;
    PWSTR known = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &known)) && known)
        folder = std::filesystem::path(std::wstring(known));
    // The output is freed whether or not the call succeeded; a null pointer is also accepted.
    CoTaskMemFree(known);
    return folder;
}

}

std::filesystem::path local_data_folder(std::string_view identifier)
{
    auto base = known_folder(FOLDERID_LocalAppData);
    // Falls back to LOCALAPPDATA when it is set and not empty, and otherwise to the temporary
    // folder.
    if (base.empty()) {
        if (wchar_t const* variable = _wgetenv(L"LOCALAPPDATA"); variable && *variable)
            base = std::filesystem::path(std::wstring(variable));
        else
            base = std::filesystem::temp_directory_path();
    }
    return base / win32::widen_lossy(identifier);
}

std::filesystem::path log_folder(std::string_view identifier)
{
    return local_data_folder(identifier) / L"logs";
}

std::map<std::string, std::filesystem::path, std::less<>> known_user_folders()
{
    // Some names share a folder: $CONFIG and $DATA are both roaming, and $LOCALDATA and $CACHE are
    // both local. A folder the system lacks leaves its name out of the map.
    static constexpr std::pair<char const*, KNOWNFOLDERID const*> folders[] = {
        { "$HOME", &FOLDERID_Profile },
        { "$CONFIG", &FOLDERID_RoamingAppData },
        { "$DATA", &FOLDERID_RoamingAppData },
        { "$LOCALDATA", &FOLDERID_LocalAppData },
        { "$CACHE", &FOLDERID_LocalAppData },
        { "$DESKTOP", &FOLDERID_Desktop },
        { "$DOCUMENT", &FOLDERID_Documents },
        { "$DOWNLOAD", &FOLDERID_Downloads },
        { "$AUDIO", &FOLDERID_Music },
        { "$PICTURE", &FOLDERID_Pictures },
        { "$VIDEO", &FOLDERID_Videos },
        { "$PUBLIC", &FOLDERID_Public },
        { "$TEMPLATE", &FOLDERID_Templates },
        { "$FONT", &FOLDERID_Fonts },
    };
    std::map<std::string, std::filesystem::path, std::less<>> found;
    for (auto const& [variable, id] : folders) {
        if (auto folder = known_folder(*id); !folder.empty())
            found.emplace(variable, std::move(folder));
    }
    wchar_t temporary[MAX_PATH + 1] {};
    // The length excludes the terminator, and a result above MAX_PATH is the size needed, not a
    // path, so only a result that fit is used. For example, "C:\Temp\" becomes "C:\Temp".
    if (auto length = GetTempPathW(MAX_PATH + 1, temporary); length > 0 && length <= MAX_PATH) {
        // The system's form ends in a separator; the folder is the same without it.
        found.emplace("$TEMP", std::filesystem::path(std::wstring(temporary, length)).parent_path());
    }
    return found;
}

std::string path_to_text_lossy(std::filesystem::path const& path)
{
    return win32::narrow_lossy(path.native());
}

std::filesystem::path path_from_text(std::string_view text)
{
    return std::filesystem::path(win32::widen_lossy(text));
}

// Readers of `file` see either the old content or the complete new one, never a partial write. On
// any failure the temporary is deleted and the first failure's code is returned.
Result<void> replace_file_owner_only(std::filesystem::path const& file, std::string_view bytes)
{
    auto descriptor = owner_only_descriptor();
    if (descriptor.is_error())
        return descriptor.release_error();
    SECURITY_ATTRIBUTES security { sizeof security, descriptor.value().get(), FALSE };
    std::wstring const temporary = file.native() + L".tmp-" + random_suffix();
    // CREATE_NEW refuses an existing name, and share mode 0 keeps every other opener out while
    // writing. The descriptor applies to the new file.
    FileHandle handle(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid())
        return win32::last_error();
    bool written = true;
    std::string_view rest = bytes;
    while (written && !rest.empty()) {
        DWORD count = 0;
        // Pieces of at most 1 GiB keep the count within a DWORD. A write that reports zero bytes
        // counts as a failure, so the loop cannot spin.
        DWORD const piece = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
        written = WriteFile(handle.get(), rest.data(), piece, &count, nullptr) && count > 0;
        // After a failure the rest is dropped, which ends the loop.
        rest.remove_prefix(written ? count : rest.size());
    }
    written = written && FlushFileBuffers(handle.get());
    // The code is captured at once, before closing can change the last error.
    DWORD code = written ? 0 : GetLastError();
    // A close failure is reported only when nothing failed earlier, so the first error wins.
    if (!handle.close() && written) {
        written = false;
        code = GetLastError();
    }
    // Write-through: the call returns once the move is on disk.
    if (written && !MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        written = false;
        code = GetLastError();
    }
    if (!written) {
        DeleteFileW(temporary.c_str());
        return win32::error_from_system(code);
    }
    return {};
}

bool is_replacement_temporary(std::filesystem::path const& file, std::filesystem::path const& candidate)
{
    auto const prefix = file.filename().native() + L".tmp-";
    auto const name = candidate.filename().native();
    if (candidate.parent_path() != file.parent_path() || name.size() != prefix.size() + 16 || !name.starts_with(prefix))
        return false;
    for (std::size_t index = prefix.size(); index < name.size(); ++index) {
        wchar_t const c = name[index];
        if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f')))
            return false;
    }
    return true;
}

namespace {

// What an opened file is, refused when it is a link: opened with OPEN_REPARSE_POINT, the
// handle is the link itself.
Result<BY_HANDLE_FILE_INFORMATION> information_unless_link(FileHandle const& handle)
{
    BY_HANDLE_FILE_INFORMATION info {};
    if (!GetFileInformationByHandle(handle.get(), &info))
        return win32::last_error();
    // Since the handle is the link itself, its attributes show the reparse point rather than what
    // it points at.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Error::denied("the file is a symbolic link");
    return info;
}

// Opens `file` for reading unless it is a link, a folder or anything but a file on disk; answers
// its size then. OPEN_REPARSE_POINT opens a link itself rather than what it points at, so it
// can be refused.
Result<std::uint64_t> open_regular_no_follow(std::filesystem::path const& file, FileHandle& handle)
{
    // The share flags let others read, write or delete the file while it is being read. Assigning
    // closes any handle the caller's object already held.
    handle = FileHandle(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!handle.valid())
        return win32::last_error();
    auto info = information_unless_link(handle);
    if (info.is_error())
        return info.release_error();
    auto const& found = info.value();
    // FILE_TYPE_DISK rules out devices such as "NUL" as well as pipes.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(handle.get()) != FILE_TYPE_DISK)
        return Error::io("not a regular file");
    // The halves combine into one number: high 1 and low 5 give 4294967301.
    return (std::uint64_t(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
}

}

Result<std::string> read_file_no_follow(std::filesystem::path const& file, std::size_t limit)
{
    FileHandle handle(INVALID_HANDLE_VALUE);
    auto opened = open_regular_no_follow(file, handle);
    if (opened.is_error())
        return opened.release_error();
    std::uint64_t const size = opened.value();
    std::string const too_large = "the file is larger than " + std::to_string(limit) + " bytes";
    if (size > limit)
        return Error::io(too_large);
    std::string text;
    // The size is at most `limit`, so it fits a size_t.
    text.reserve(static_cast<std::size_t>(size));
    auto buffer = std::make_unique<char[]>(64 * 1024);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(handle.get(), buffer.get(), 64 * 1024, &got, nullptr))
            return win32::last_error();
        if (got == 0)
            break;
        // The file may grow while it is read.
        if (got > limit - text.size())
            return Error::io(too_large);
        text.append(buffer.get(), got);
    }
    return text;
}

namespace {

// Hands a system handle to the C runtime as a stream; the stream then owns it.
Result<FileStream> stream_from_handle(FileHandle& handle, int flags, char const* mode)
{
    int const fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle.get()), flags);
    if (fd < 0)
        return Error::io("the C runtime took no more files");
    // The descriptor now owns the handle, so releasing it prevents a second close. If _fdopen
    // fails, _close closes both the descriptor and the handle.
    handle.release();
    std::FILE* stream = _fdopen(fd, mode);
    if (!stream) {
        _close(fd);
        return Error::io("the C runtime could not open a stream");
    }
    return FileStream(stream);
}

}

Result<FileStream> open_for_reading_no_follow(std::filesystem::path const& file)
{
    FileHandle handle(INVALID_HANDLE_VALUE);
    if (auto opened = open_regular_no_follow(file, handle); opened.is_error())
        return opened.release_error();
    return stream_from_handle(handle, _O_RDONLY | _O_BINARY, "rb");
}

Result<FileStream> open_for_append_owner_only(std::filesystem::path const& file)
{
    auto descriptor = owner_only_descriptor();
    if (descriptor.is_error())
        return descriptor.release_error();
    SECURITY_ATTRIBUTES security { sizeof security, descriptor.value().get(), FALSE };
    // Append access alone: every write lands at the end, whoever else writes the file.
    FileHandle handle(CreateFileW(file.c_str(), FILE_APPEND_DATA | READ_CONTROL | WRITE_DAC | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_DELETE,
        &security, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid())
        return win32::last_error();
    auto info = information_unless_link(handle);
    if (info.is_error())
        return info.release_error();
    // A device name ("NUL", "CON") opens the device wherever the path points.
    if ((info.value().dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(handle.get()) != FILE_TYPE_DISK)
        return Error::io("not a regular file");
    // A file that existed keeps its old security unless it is set again here.
    if (!SetKernelObjectSecurity(handle.get(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, descriptor.value().get()))
        return win32::last_error();
    return stream_from_handle(handle, _O_WRONLY | _O_APPEND | _O_BINARY, "ab");
}

namespace {

class StreamAppendingFile final : public AppendingFile {
public:
    explicit StreamAppendingFile(FileStream stream)
        : m_stream(std::move(stream))
    {
    }

    // Flushing after every write hands each piece to the system before returning. A short write or
    // a failed flush is reported as an error.
    Result<void> append(std::string_view bytes) override
    {
        if (std::fwrite(bytes.data(), 1, bytes.size(), m_stream.get()) != bytes.size() || std::fflush(m_stream.get()) != 0)
            return Error::io("the log file took no more");
        return {};
    }

    // The writes are this process's own: there is no helper to stop.
    void abandon() override { }

private:
    FileStream m_stream;
};

}

Result<std::unique_ptr<AppendingFile>> open_appending_file_owner_only(std::filesystem::path const& file)
{
    auto stream = open_for_append_owner_only(file);
    if (stream.is_error())
        return stream.release_error();
    return std::unique_ptr<AppendingFile>(std::make_unique<StreamAppendingFile>(stream.release_value()));
}

// The permission bits are ignored. An existing folder or a missing parent makes CreateDirectoryW
// fail.
Result<void> create_folder(std::filesystem::path const& folder, unsigned)
{
    if (!CreateDirectoryW(folder.c_str(), nullptr))
        return win32::last_error();
    return {};
}

// The folders live under the user's profile, whose access list already keeps other users out.
Result<void> create_private_folders(std::filesystem::path const& folder)
{
    std::error_code error;
    // A folder that already exists is not an error. Parents are created as needed.
    std::filesystem::create_directories(folder, error);
    if (error)
        return Error::io(error.message());
    return {};
}

// An empty buffer returns success without calling the system.
Result<void> fill_with_system_random(std::span<std::uint8_t> buffer)
{
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        // Pieces of at most 1 GiB fit a ULONG.
        ULONG const piece = static_cast<ULONG>(std::min<std::size_t>(buffer.size() - filled, 1u << 30));
        NTSTATUS const status = BCryptGenRandom(nullptr, buffer.data() + filled, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // A negative NTSTATUS is a failure; it is shown as an unsigned number.
        if (status < 0)
            return Error::io("the system's random source failed (status " + std::to_string(static_cast<unsigned long>(status)) + ")");
        filled += piece;
    }
    return {};
}

}
