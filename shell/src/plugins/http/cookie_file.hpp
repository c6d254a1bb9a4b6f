#pragma once

#include <shell/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace shell {

// A jar larger than this is not one we wrote: only its beginning is read.
inline constexpr std::size_t max_cookie_file_bytes = 8 * 1024 * 1024;

// The cookie jar on disk: the Netscape cookie-file lines libcurl reads and writes, under a
// comment header.
struct LoadedCookies {
    std::vector<std::string> lines;
    // The file exists but could not be read at all: the caller starts with an empty jar and
    // writes a fresh file over it.
    bool damaged { false };
    std::string problem;
    // Lines that are neither cookies nor comments; they are left out and the rest kept, so one
    // bad line does not cost the whole session.
    std::size_t dropped { 0 };
    // The file was larger than the limit: the cookies of its first bytes up to the limit were
    // read, the rest left out.
    bool truncated { false };
};

// One cookie in the Netscape form: seven tab-separated fields, the first optionally marked
// "#HttpOnly_", with no control characters.
bool is_cookie_line(std::string_view line);

LoadedCookies load_cookie_file(std::filesystem::path const& file, std::size_t limit = max_cookie_file_bytes);

// Removes temporaries an interrupted save left beside `file` (older than a minute, so a save
// running right now keeps its own). Returns how many were removed.
std::size_t remove_stale_cookie_temporaries(std::filesystem::path const& file);

// Writes a temporary file beside `file` with mode 0600 and renames it into place, so an
// interrupted save leaves the old jar or the new one, never a mix.
Result<void> save_cookie_file(std::filesystem::path const& file, std::vector<std::string> const& lines);

// What the jar keeps: a count per site and a size per cookie, as browsers bound theirs, and
// small enough in all that a jar written within them always loads whole.
struct CookieLimits {
    // libcurl sends at most 150 of the cookies that match a request: a site's cookies past
    // that would never go out.
    std::size_t per_site { 150 };
    std::size_t total { 1000 };
    // A site's oldest cookies leave only after its newer ones, and of those newer ones the
    // cookies that came in a larger batch leave first: a flood of new cookies pushes out its
    // own older ones and not a session that was there before it, however late that came.
    std::size_t settled { 50 };
    // libcurl refuses larger ones from a server, but reads any from a file.
    std::size_t name_and_value_bytes { 4096 };
    std::size_t line_bytes { 6144 };
    // The most one request carries: its cookies' names and values with the "=" and "; "
    // between them. libcurl 7.88 ends the Cookie header at the first cookie that would take the
    // request's head, counted from its first line, to 8190 bytes, and sends none after it; this
    // leaves 1015 of them to the lines before the Cookie header: the request line, Host, Accept
    // and Accept-Encoding.
    std::size_t request_bytes { 7168 };
};

// The jar's cookies in the order they were first set, kept within the limits. libcurl holds
// the live jar but cannot tell which of its cookies came first; this can.
class CookieLedger {
public:
    explicit CookieLedger(CookieLimits limits = {});

    struct Outcome {
        // The kept lines are not the ones kept before.
        bool changed { false };
        // Cookies left out to stay within the limits; the live jar must forget them too.
        std::size_t evicted { 0 };
    };

    // The jar as libcurl lists it at `now` (Unix seconds). Cookies that are new, or whose
    // value or attributes changed, are the ones a response has just set: they are never
    // evicted for older ones.
    Outcome update(std::vector<std::string> const& lines, std::int64_t now);
    // The same for lines that a response did not just set (a file read at start, the jar as
    // libcurl took it from there): no cookie is protected as the newest. A cookie not seen
    // before is newer than the ones seen, in the order given.
    Outcome adopt(std::vector<std::string> const& lines, std::int64_t now);

    // The kept lines, oldest first.
    std::vector<std::string> const& lines() const { return m_lines; }

private:
    struct Entry {
        std::string line;
        // Domain, flag, path and name: what makes two lines the same cookie.
        std::string key;
        std::string site;
        // 0: the cookie lasts as long as the program runs.
        std::int64_t expires { 0 };
        std::uint64_t order { 0 };
        // How many of its site's cookies came with it: those one response set together.
        std::size_t batch { 1 };
        bool newest { false };
        bool settled { false };
    };

    Outcome take(std::vector<std::string> const& lines, std::int64_t now, bool from_response);
    std::size_t bound(std::vector<Entry>& entries, std::int64_t now) const;
    // Of a site's cookies, ordered the last to leave first, which stay: each within the count
    // and within what every request that may carry it can carry.
    std::vector<bool> carried(std::vector<Entry const*> const& staying_first) const;

    CookieLimits m_limits;
    std::vector<Entry> m_entries;
    std::vector<std::string> m_lines;
    std::uint64_t m_next_order { 0 };
};

// When the jar goes to disk. A change after a quiet spell is written at once; a change that
// follows within `spacing` of the last write waits until `spacing` after it. So a burst of
// responses costs one write at its start and one soon after, and no change waits longer
// than `spacing`.
class SaveSchedule {
public:
    using Clock = std::chrono::steady_clock;
    explicit SaveSchedule(Clock::duration spacing);

    // A change at `now`; true when it is to be written at once.
    bool change(Clock::time_point now);
    // When the pending change is due, if one is.
    std::optional<Clock::time_point> due() const { return m_due; }
    // A write of every change so far begins at `now`.
    void began(Clock::time_point now);

private:
    Clock::duration m_spacing;
    std::optional<Clock::time_point> m_last;
    std::optional<Clock::time_point> m_due;
};

// Writes the jar: what CookieSaver calls, save_cookie_file unless a test stands in for a disk.
using CookieWriter = std::function<Result<void>(std::filesystem::path const&, std::vector<std::string> const&)>;

struct CookieSaverOptions {
    std::chrono::milliseconds spacing { 500 };
    // How long a change written at once holds its caller. A disk that has not answered by
    // then keeps the write pending and lets the caller go; while that write hangs, no later
    // change waits for it.
    std::chrono::milliseconds answer_wait { 1000 };
    // How long stop() waits for the last write before it gives up and says so.
    std::chrono::milliseconds stop_wait { 3000 };
    CookieWriter write;
    // Called on the saver's thread once every change up to the one numbered has been written
    // (or its write failed).
    std::function<void(std::uint64_t change)> on_settled;
};

// Writes the jar on a thread of its own, on the schedule above. stop() writes whatever is
// pending, so a normal end never loses a cookie.
class CookieSaver {
public:
    CookieSaver(std::filesystem::path file, std::chrono::milliseconds spacing);
    CookieSaver(std::filesystem::path file, CookieSaverOptions options);
    ~CookieSaver();

    CookieSaver(CookieSaver const&) = delete;
    CookieSaver& operator=(CookieSaver const&) = delete;

    // The jar as it now stands. A change written at once is on disk, or has failed, when this
    // returns, unless the disk gave no answer within `answer_wait`; a later one replaces a
    // pending one.
    void changed(std::vector<std::string> lines);
    // The same without waiting: the number of a change written at once, which `on_settled`
    // names once it is on disk, for a caller that holds its answer that long itself; 0 when
    // nothing is to be waited for.
    std::uint64_t changed_later(std::vector<std::string> lines);
    // Writes what is pending and ends the thread; later changes are written at once. A write
    // the disk has not finished within `stop_wait` is left to the thread, and standard error
    // says what it held.
    void stop();

    // How many times the file was written.
    std::size_t writes() const;

private:
    struct State;
    // Shared with the thread, which outlives the saver when stop() gives up on a hung disk.
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

}
