// What only Windows has: handle inheritance, the stack reservation, the known folders, text
// conversion and file security.
#include <shell/platform.hpp>

#include "../doubles/hex.hpp"
#include "support/registry_value.hpp"
#include "win32/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

namespace fs = std::filesystem;

namespace {

// Converts a UTF-8 literal to UTF-16 for Windows paths and registry values. It dereferences the
// result of widen unchecked, so it relies on every text given here being valid UTF-8, which all
// the literals in this file are.
std::wstring wide(std::string_view text)
{
    return *shell::win32::widen(text);
}

}

// The child is started with "handles" followed by the numeric value of each inheritable event. Its
// standard output must be exactly one "closed" line per value, which is what the test expects when
// none of those handles reached it and only its pipes were inherited.
TEST(WindowsProcess, TheChildInheritsNoHandleButItsPipes)
{
    // Inheritable handles of this process, as another part of the program might hold.
    SECURITY_ATTRIBUTES inheritable { sizeof inheritable, nullptr, TRUE };
    std::vector<HANDLE> decoys;
    std::vector<std::string> call { "handles" };
    for (int index = 0; index < 8; ++index) {
        // Each event is unnamed, manual-reset and initially non-signalled. Only the inheritable
        // attributes matter here.
        HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        decoys.push_back(event);
        // The handle's numeric value goes over the command line as decimal text.
        call.push_back(std::to_string(reinterpret_cast<std::uintptr_t>(event)));
    }
    // The decoys are still open while the child starts, so a start that inherited every
    // inheritable handle would give them to the child.
    auto output = shell::run_to_completion(fs::u8path(ARGV_DOUBLE), call);
    // The events are closed before any assertion, so a failing ASSERT does not return early and
    // leave them open.
    for (HANDLE event : decoys)
        CloseHandle(event);
    ASSERT_FALSE(output.is_error()) << output.error().message;
    // With eight decoys the expected output is "closed\n" repeated eight times.
    std::string expected;
    for (std::size_t index = 0; index < decoys.size(); ++index)
        expected += "closed\n";
    EXPECT_EQ(output.value().standard_output, expected);
}

TEST(WindowsProcess, AStartFailureIsTheSystemsMessageAndNumber)
{
    // The path sits in the same folder as the real double, so the only thing wrong with it is the
    // missing file.
    auto output = shell::run_to_completion(fs::u8path(ARGV_DOUBLE).parent_path() / "no-such-moonlight.exe", {});
    ASSERT_TRUE(output.is_error());
    EXPECT_EQ(output.error().message, shell::win32::error_from_system(ERROR_FILE_NOT_FOUND).message);
    // ERROR_FILE_NOT_FOUND is system error 2, so the message must carry that number in this exact
    // suffix.
    EXPECT_TRUE(output.error().message.ends_with(" (os error 2)")) << output.error().message;
}

// run.sh registers the file type ".viewfirst" with "view" as its default verb and "open"
// beside it, each recording its own name: the default handler is the default action, which
// is not "open" for every type.
TEST(WindowsDefaultHandler, RunsTheDefaultVerbOfTheType)
{
    auto const folder = fs::u8path(VELMORA_TEST_BINARY_DIR);
    auto const record = folder / "verb-record.txt";
    auto const probe = folder / "probe.viewfirst";
    // A record left by an earlier run would otherwise be read at once as this run's answer.
    fs::remove(record);
    std::ofstream(probe) << "probe\n";
    auto opened = shell::open_address_with_default_handler(shell::win32::narrow_lossy(probe.native()));
    ASSERT_FALSE(opened.is_error()) << opened.error().message;
    // The handler writes its line once started; a wrong verb writes one too.
    std::string line;
    // The handler runs as a separate process at its own pace. The file is reopened every 10 ms
    // until a line appears or 20 seconds pass.
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.empty() && std::chrono::steady_clock::now() < give_up) {
        std::ifstream written(record);
        std::getline(written, line);
        if (line.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The record line is the hex of the verb, a space, then the hex of the path it was given.
    auto const blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos) << line;
    // A handler that ran "open" would record "open" here, so this check tells the default verb
    // apart from a fixed one.
    EXPECT_EQ(from_hex(line.substr(0, blank)), "view");
    EXPECT_TRUE(from_hex(line.substr(blank + 1)).ends_with("probe.viewfirst")) << from_hex(line.substr(blank + 1));
    fs::remove(probe);
}

TEST(WindowsThread, TheStackIsReservedNotCommitted)
{
    std::size_t reserved = 0;
    std::size_t committed = 0;
    // The thread is asked for an 8 MiB stack; the lambda runs on that thread and measures the
    // stack it is standing on.
    auto end = shell::run_on_thread_and_join("reservation", 8 * 1024 * 1024, [&] {
        // The variable is volatile so it has a real address on this thread's stack for
        // VirtualQuery to look up.
        volatile char here = 0;
        MEMORY_BASIC_INFORMATION region {};
        // VirtualQuery describes the run of pages with the same state that holds the address,
        // while AllocationBase is the start of the whole reservation.
        VirtualQuery(const_cast<char*>(&here), &region, sizeof region);
        auto const top = static_cast<char*>(region.BaseAddress) + region.RegionSize;
        // The stack grows down from the top of the committed run. The distance from the
        // reservation base to that top is therefore the full reserved size.
        reserved = static_cast<std::size_t>(top - static_cast<char*>(region.AllocationBase));
        // The committed run is the part in use, plus whatever guard pages lie in the same state.
        committed = region.RegionSize;
    });
    ASSERT_FALSE(end.is_error()) << end.error().message;
    EXPECT_GE(reserved, 8u * 1024 * 1024);
    // Committing 8 MiB up front would make this size at least 8 MiB; the test allows under 1 MiB.
    EXPECT_LT(committed, 1024u * 1024) << "the stack was committed up front";
}

TEST(WindowsFolders, LocalDataFollowsTheKnownFolderWithNonAsciiNames)
{
    // The names cover Latin letters with diacritics, CJK text and a character outside the BMP,
    // which needs a surrogate pair in UTF-16.
    for (auto user : { "Zoë Ångström", "日本語ユーザー", "emoji 😀 user" }) {
        auto const base = fs::temp_directory_path() / wide(std::string("users-") + user) / L"AppData" / L"Local";
        fs::create_directories(base);
        // The known-folder lookup for Local AppData reads this User Shell Folders value. Setting
        // it to base makes the expected data folder base plus the application name.
        RegistryValue redirected(L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders", L"Local AppData", base.native());
        auto const data = shell::local_data_folder("com.velmora.client");
        EXPECT_EQ(data, base / L"com.velmora.client") << shell::win32::narrow_lossy(data.native());
        auto const logs = shell::log_folder("com.velmora.client");
        fs::create_directories(logs);
        // The user's name is written as the file's contents and read back. This checks non-ASCII
        // folder names on both the write and the no-follow read path.
        auto written = shell::replace_file_owner_only(logs / L"Velmora.log", user);
        ASSERT_FALSE(written.is_error()) << written.error().message;
        auto read = shell::read_file_no_follow(logs / L"Velmora.log");
        ASSERT_FALSE(read.is_error()) << read.error().message;
        EXPECT_EQ(read.value(), user);
        fs::remove_all(fs::temp_directory_path() / wide(std::string("users-") + user));
    }
}

TEST(WindowsFolders, StandardFoldersAreTheSystemsKnownFolders)
{
    auto const base = fs::temp_directory_path() / wide("known folders Zoë");
    struct Redirect {
        wchar_t const* value;
        fs::path folder;
    };
    // AppData is the roaming folder, Local AppData the local one and Personal the documents
    // folder; each is pointed inside base.
    std::vector<Redirect> const redirects { { L"AppData", base / L"Roaming" }, { L"Local AppData", base / L"Local" }, { L"Personal", base / L"Documents" } };
    std::vector<std::unique_ptr<RegistryValue>> redirected;
    for (auto const& redirect : redirects) {
        fs::create_directories(redirect.folder);
        redirected.push_back(std::make_unique<RegistryValue>(L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders", redirect.value, redirect.folder.native()));
    }
    auto known = shell::known_user_folders();
    // Config and data both map to Roaming, local data and cache to Local, and documents to
    // Personal. Home and temp come from the environment. Appending an empty part adds a trailing
    // separator that parent_path then strips, so TEMP compares equal with or without a trailing
    // slash.
    std::vector<std::pair<char const*, fs::path>> const expected {
        { "$CONFIG", base / L"Roaming" }, { "$DATA", base / L"Roaming" }, { "$LOCALDATA", base / L"Local" }, { "$CACHE", base / L"Local" },
        { "$DOCUMENT", base / L"Documents" }, { "$HOME", fs::path(_wgetenv(L"USERPROFILE")) },
        { "$TEMP", (fs::path(_wgetenv(L"TEMP")) / L"").parent_path() },
    };
    for (auto const& [variable, folder] : expected) {
        SCOPED_TRACE(variable);
        ASSERT_TRUE(known.contains(variable));
        EXPECT_EQ(known.at(variable), folder) << shell::win32::narrow_lossy(known.at(variable).native());
    }
    // Windows has no such folders: scope entries naming them match nothing.
    for (auto variable : { "$RUNTIME", "$EXE", "$LOG" })
        EXPECT_FALSE(known.contains(variable)) << variable;
    // The RegistryValue objects are destroyed before the folders their values name are deleted.
    redirected.clear();
    fs::remove_all(base);
}

TEST(WindowsText, UnpairedSurrogatesBecomeReplacementCharacters)
{
    struct Case {
        std::wstring in;
        std::string out;
    };
    // The cases are ASCII, two BMP characters, one surrogate pair, a lone high surrogate, a lone
    // low surrogate between letters, and a high surrogate followed by a valid pair. The last case
    // must give exactly one U+FFFD and then the emoji.
    std::vector<Case> const cases = {
        { L"plain", "plain" },
        { L"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac" },
        { L"\U0001F600", "\xf0\x9f\x98\x80" },
        { std::wstring(1, wchar_t(0xD800)), "\xef\xbf\xbd" },
        { std::wstring { L'a', wchar_t(0xDC00), L'b' }, "a\xef\xbf\xbd" "b" },
        { std::wstring { wchar_t(0xD83D), wchar_t(0xD83D), wchar_t(0xDE00) }, "\xef\xbf\xbd\xf0\x9f\x98\x80" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(shell::win32::narrow_lossy(c.in), c.out);
        // The text counts as valid UTF-16 exactly when narrowing needed no replacement character.
        EXPECT_EQ(shell::win32::is_valid_utf16(c.in), c.out.find("\xef\xbf\xbd") == std::string::npos);
    }
    // A lone 0xFF byte is never valid UTF-8.
    EXPECT_FALSE(shell::win32::widen("\xff").has_value());
    EXPECT_FALSE(shell::win32::widen("\xed\xa0\x80").has_value()); // a surrogate written as UTF-8
}

TEST(WindowsFiles, PrivateFilesLetNobodyButTheirOwnerIn)
{
    auto const folder = fs::temp_directory_path() / L"velmora-dacl";
    fs::create_directories(folder);
    auto const file = folder / L"jar";
    // Rounds: a new jar, a jar replaced (as later saves do), a log left by something else with
    // the folder's permissions, opened again.
    for (int round = 0; round < 4; ++round) {
        if (round == 2) {
            fs::remove(file);
            std::ofstream(file) << "old log\n";
        }
        if (round < 2) {
            ASSERT_FALSE(shell::replace_file_owner_only(file, "cookies").is_error());
        } else {
            auto stream = shell::open_for_append_owner_only(file);
            ASSERT_FALSE(stream.is_error()) << stream.error().message;
        }
        PACL list = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_EQ(GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION,
                      nullptr, nullptr, &list, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
        wchar_t* shown = nullptr;
        // The SDDL text is built only to show the descriptor in failure messages; when conversion
        // fails it is left empty.
        ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &shown, nullptr);
        std::string const sddl = shown ? shell::win32::narrow_lossy(shown) : "";
        LocalFree(shown);
        ASSERT_NE(list, nullptr) << sddl;

        HANDLE token = nullptr;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
        char buffer[256];
        DWORD size = 0;
        // The current user's SID is taken from the process token. TOKEN_USER plus its SID fits in
        // 256 bytes.
        ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
        CloseHandle(token);
        PSID const user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
        PSID system = nullptr;
        // "SY" is the SDDL alias for the LocalSystem account.
        ASSERT_TRUE(ConvertStringSidToSidW(L"SY", &system));

        // Wine shows a file's security as derived from its Unix mode, SYSTEM always among it,
        // and keeps no "protected" mark; what must hold on both is that nobody else is let in.
        bool user_allowed = false;
        for (DWORD index = 0; index < list->AceCount; ++index) {
            void* entry = nullptr;
            ASSERT_TRUE(GetAce(list, index, &entry));
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            // Deny entries take no one in, so only allow entries are checked.
            if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
                continue;
            // The SID of an allow entry starts at SidStart, inside the entry itself.
            PSID const sid = reinterpret_cast<PSID>(&allowed->SidStart);
            user_allowed = user_allowed || EqualSid(sid, user);
            // Every allow entry must name either this user or SYSTEM.
            EXPECT_TRUE(EqualSid(sid, user) || EqualSid(sid, system)) << "round " << round << ": " << sddl;
        }
        EXPECT_TRUE(user_allowed) << sddl;
        LocalFree(system);
        LocalFree(descriptor);
    }
    fs::remove_all(folder);
}

TEST(WindowsStandardStreams, AClosedStreamGetsTheNullDeviceBeforeAnyFileTakesIt)
{
    // Buffered output is flushed to the real stream before descriptor 1 is closed under it.
    std::fflush(stdout);
    // A duplicate of descriptor 1 is kept so the real stdout can be restored afterwards.
    int const saved = _dup(1);
    ASSERT_GE(saved, 0);
    // Closing descriptor 1 recreates a process started without a standard output.
    _close(1);
    shell::open_missing_standard_streams();
    auto const handle = _get_osfhandle(1);
    // _get_osfhandle returns -1 for a closed descriptor and -2 for a standard stream with no
    // handle behind it. The null device reports itself as a character device.
    bool const on_null_device = handle != -1 && handle != -2 && GetFileType(reinterpret_cast<HANDLE>(handle)) == FILE_TYPE_CHAR;
    auto const file = fs::temp_directory_path() / L"velmora-first-file";
    // The CRT hands out the lowest free descriptor. If descriptor 1 were still free, this file
    // would take it and later writes to stdout would land in the file.
    int const opened = _wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (opened >= 0)
        _close(opened);
    // Stdout is restored before the checks, so the test framework's own output reaches the real
    // stream.
    _dup2(saved, 1);
    _close(saved);
    fs::remove(file);
    EXPECT_TRUE(on_null_device);
    // A descriptor above 2 shows that 0, 1 and 2 were all taken before the file opened.
    EXPECT_GT(opened, 2);
}
