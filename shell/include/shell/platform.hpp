#pragma once

// What the core, the plugins and the program's commands need from the operating system.
// Implemented once per platform (src/posix, src/win32); nothing above this header includes a
// system header. Text is UTF-8 throughout; the Windows side converts at each call.

#include <shell/result.hpp>
#include <shell/unique_function.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// ---- Processes ----

struct ProcessOutput {
    // The child's exit status; on POSIX a child killed by signal N reports 128 + N, as shells do.
    int exit_code { 0 };
    std::string standard_output; // raw bytes, the first ones up to the kept limit
    std::string standard_error;  // raw bytes, likewise
    // What each stream wrote past the kept limit: read and dropped.
    std::uint64_t standard_output_dropped { 0 };
    std::uint64_t standard_error_dropped { 0 };
};

inline constexpr std::size_t keep_all_output = std::numeric_limits<std::size_t>::max();

// Runs `program` with `arguments` as its argument vector, never through a shell, with this
// process's environment and current directory, standard input from the null device, no
// console window, and both output streams read together, each to its end; the child inherits
// no handle or descriptor but those three. Of each stream the first `kept_per_stream` bytes
// are kept and the rest only counted, so a child that writes without end costs no memory.
// Blocks until the child ends, with no time limit, so call it from the blocking pool only. A
// child that cannot be started is an error whose text is the system's message and
// " (os error N)". An argument holding a NUL (or, on Windows, text that is not well-formed
// UTF-8) is refused before anything starts.
Result<ProcessOutput> run_to_completion(std::filesystem::path const& program, std::vector<std::string> const& arguments,
    std::size_t kept_per_stream = keep_all_output);

// ---- Standard streams ----

enum class StandardStream {
    Input,
    Output,
    Error,
};

// Whether the stream is open on something. A windowed program usually has none.
bool standard_stream_usable(StandardStream stream);

// Puts the null device on each standard stream that is closed, so that the first file the
// program opens never takes its place and receives what is printed. Call it before anything
// opens a file.
void open_missing_standard_streams();

// A windowed program's standard output may be a pipe nobody reads: writing to it must fail
// with an error, not end the process (POSIX's SIGPIPE). Nothing to do on Windows.
void ignore_broken_pipe_signal();

// ---- Requests to end the program ----

// From here on the system's requests to end the program (SIGTERM, SIGINT, SIGHUP) are only
// noted, so that the program ends through its own stop instead of the signal's default action;
// and they are unblocked, in case the parent left them blocked: a pending one is noted now,
// and the children started later do not inherit the block. Call it before anything else.
// Windows sends no such signals: there it does nothing.
void catch_termination_requests();

// Whether such a request has come since catch_termination_requests; any thread may ask.
bool termination_requested();

// Writes `line` and a line break to standard output (or standard error) in one write. A
// missing or closed stream is no failure, and a closed pipe never raises SIGPIPE.
void print_line(std::string_view line);
void print_error_line(std::string_view line);

// ---- The system's default handler ----

// Hands `address` to the system, which opens it with its default handler. The caller has
// already decided that the address may leave the program; it is passed on unchanged.
Result<void> open_address_with_default_handler(std::string const& address);

// Shows `item` (an absolute path that exists) selected in the file manager, or, where the
// system cannot select, opens the folder that holds it.
Result<void> show_in_file_manager(std::filesystem::path const& item);

// ---- The program's folders ----

// The folder of the running executable, where its resources lie; the error text is "unknown path".
Result<std::filesystem::path> program_folder();

// Linux: $XDG_DATA_HOME (when absolute), else ~/.local/share, then `identifier`.
// Windows: the user's local application data folder, then `identifier`.
std::filesystem::path local_data_folder(std::string_view identifier);

// The log folder: "logs" in the local data folder.
std::filesystem::path log_folder(std::string_view identifier);

// The user's standard folders that the system itself names, by the variables scope entries
// use for them ("$HOME", "$DOCUMENT", "$CONFIG", ...). Windows: its known folders and its
// temporary folder. Linux names none: there the environment does (XDG).
std::map<std::string, std::filesystem::path, std::less<>> known_user_folders();

// The path as UTF-8 text for display and for a command line; what is not well-formed (bytes
// on Linux, unpaired surrogates on Windows) becomes U+FFFD.
std::string path_to_text_lossy(std::filesystem::path const& path);

// A path from UTF-8 text (a page's argument, a compiled-in setting). On Windows a text that is
// not well-formed UTF-8 keeps U+FFFD in its place, so it names no file that exists by accident.
std::filesystem::path path_from_text(std::string_view text);

// ---- Files ----

// Replaces `file` with `bytes` so that a reader sees the old content or the new, never a
// part: written to a temporary beside it, flushed to the disk, then moved over it. The file
// is readable and writable by its owner only. The folder must exist.
Result<void> replace_file_owner_only(std::filesystem::path const& file, std::string_view bytes);

// Reads a whole regular file, refusing one whose last component is a symbolic link (so a
// link swapped in after a check is not followed) and one larger than `limit` bytes.
Result<std::string> read_file_no_follow(std::filesystem::path const& file,
    std::size_t limit = std::numeric_limits<std::size_t>::max());

struct FileStreamCloser {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using FileStream = std::unique_ptr<std::FILE, FileStreamCloser>;

// Whether `candidate` is a temporary that replace_file_owner_only made for `file` and left
// behind when the program ended in the middle of a replacement.
bool is_replacement_temporary(std::filesystem::path const& file, std::filesystem::path const& candidate);

// The same refusals as read_file_no_follow, for a file read piece by piece.
Result<FileStream> open_for_reading_no_follow(std::filesystem::path const& file);

// Opens `file` for appending, creating it readable and writable by its owner only; an
// existing file is made so too. A symbolic link in its place is refused.
Result<FileStream> open_for_append_owner_only(std::filesystem::path const& file);

// A file that one thread appends to; each append waits until its bytes are written or the
// write failed.
class AppendingFile {
public:
    virtual ~AppendingFile() = default;
    virtual Result<void> append(std::string_view bytes) = 0;
    // Gives up on whatever is not written yet; any thread may call it, while an append waits too.
    virtual void abandon() = 0;
};

// Opens `file` as open_for_append_owner_only does. On POSIX a small process of its own, forked
// here and holding nothing of this one's but the file, makes the writes: a write to a frozen
// file system waits uninterruptibly, and a thread caught in one would keep this process, its
// window and its connections, alive after its end until the disk answered. The helper ends
// when the file is closed or this process ends; abandoned, it writes nothing more.
Result<std::unique_ptr<AppendingFile>> open_appending_file_owner_only(std::filesystem::path const& file);

// Creates one folder (its parent must exist). `mode` is the POSIX permission bits, less the
// umask; on Windows the folder takes its parent's permissions.
Result<void> create_folder(std::filesystem::path const& folder, unsigned mode = 0777);
// Creates `folder` and whichever of its parents are missing, each one it creates readable by
// its owner alone (the program's data and log folders); folders that exist are left as they are.
Result<void> create_private_folders(std::filesystem::path const& folder);

// ---- Threads ----

enum class ThreadEnd {
    Returned,
    Failed, // the routine ended in a fatal error, already reported on standard error
};

// Runs `routine` on a new thread named `name` with `stack_reservation` bytes of stack
// reserved (committed only as it grows) and waits for it without limit. An error means the
// thread could not be created.
Result<ThreadEnd> run_on_thread_and_join(std::string const& name, std::size_t stack_reservation, UniqueFunction<void()> routine);

// Names the calling thread for debuggers and crash reports (Linux keeps 15 bytes of it). A
// failure changes nothing and is not reported.
void name_current_thread(std::string const& name);

// ---- Randomness ----

// Fills `buffer` from the system's cryptographic random source.
Result<void> fill_with_system_random(std::span<std::uint8_t> buffer);

}
