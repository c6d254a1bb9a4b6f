/*
 * Tests the rules by which the cookie ledger drops cookies, the cookie file loader's cut at a byte
 * limit, the save schedule's spacing of writes, and the cookie saver's writes on working, failing
 * and hung disks. The Jar helper plays the engine: it merges each response into its lines by name,
 * hands the whole jar to the ledger's update, then takes the ledger's lines back. kept_after
 * replays a list of responses through one fresh Jar and reports the names left, in order.
 * FreezableDisk is a write function the saver calls, which can be made to block. returns and
 * standard_error_of bound a call by the hang limit and capture what it prints.
 */
#include "plugins/http/cookie_file.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::CookieLedger;
using shell::CookieLimits;

namespace {

// Every wait in these tests is bounded by this, so a hung saver fails its test instead of stalling
// the whole run.
constexpr auto hang_limit = 30s;
// A fixed clock: every expiry is written relative to it and passed to the ledger as the current
// time.
constexpr std::int64_t now = 1'800'000'000;
constexpr std::int64_t day = 86400;

std::string line(std::string const& name, std::int64_t expires = now + day, std::string const& domain = "127.0.0.1", std::string const& value = "v")
{
    return domain + "\tFALSE\t/\tFALSE\t" + std::to_string(expires) + "\t" + name + "\t" + value;
}

// The name is the field between the last two tabs, so this relies on the value holding no tab. For
// "...\t1800086400\tx\tv", end is the tab before v, start is the tab before x, and the result is
// "x".
std::string name_of(std::string const& line)
{
    auto end = line.rfind('\t');
    auto start = line.rfind('\t', end - 1);
    return line.substr(start + 1, end - start - 1);
}

// Order is kept, so comparisons check both which cookies remain and the order they were set in.
std::vector<std::string> names(std::vector<std::string> const& lines)
{
    std::vector<std::string> found;
    for (auto const& l : lines)
        found.push_back(name_of(l));
    return found;
}

// libcurl's side: each response's cookies replace those of the same name or join the end;
// what the ledger evicts, the engine makes the jar forget.
struct Jar {
    // Sees the whole jar on each response and decides what stays.
    CookieLedger ledger;
    // The jar as the engine holds it, in the order cookies were first set.
    std::vector<std::string> lines;

    explicit Jar(CookieLimits limits)
        : ledger(limits)
    {
    }

    // A cookie of a known name is overwritten in place, so it keeps its position; a new one is
    // appended. The ledger then sees the whole jar at time `at`, and the jar is replaced with the
    // ledger's lines, so anything evicted disappears from it too.
    CookieLedger::Outcome respond(std::vector<std::string> const& set, std::int64_t at = now)
    {
        for (auto const& cookie : set) {
            // Matching is by name alone, ignoring domain and path, so every case gives each cookie
            // a distinct name.
            auto same = std::find_if(lines.begin(), lines.end(), [&](auto const& l) { return name_of(l) == name_of(cookie); });
            if (same != lines.end())
                *same = cookie;
            else
                lines.push_back(cookie);
        }
        auto outcome = ledger.update(lines, at);
        lines = ledger.lines();
        return outcome;
    }
};

// What the ledger keeps after each response in turn.
struct Responses {
    std::string name;
    std::vector<std::vector<std::string>> responses;
    // The names left after the last response, in jar order.
    std::vector<std::string> kept;
};

std::vector<std::string> kept_after(CookieLimits limits, std::vector<std::vector<std::string>> const& responses)
{
    // A fresh jar for each call, so no case inherits another's cookies or settled set.
    Jar jar(limits);
    for (auto const& response : responses)
        jar.respond(response);
    return names(jar.ledger.lines());
}

// One response of `count` cookies named prefix0, prefix1 and so on, all for the default site and
// all expiring in the same second.
std::vector<std::string> flood(std::string const& prefix, int count, std::int64_t expires = now + day)
{
    std::vector<std::string> set;
    for (int i = 0; i < count; ++i)
        set.push_back(line(prefix + std::to_string(i), expires));
    return set;
}

}

TEST(CookieLedger, EvictionTakesTheFloodsOwnCookiesFirst)
{
    // Small limits, the same rules: 6 per site, the first 2 settled.
    CookieLimits const limits { .per_site = 6, .total = 100, .settled = 2 };
    // Each case lists its responses in order and the names that remain. In the first case, session
    // and a0 are the first two cookies set, so they are the settled pair; the four c cookies of
    // the last response fill the other four of the six places.
    std::vector<Responses> const cases {
        { "a flood after the session keeps the session and the newest response",
            { { line("session", now + 7 * day) }, flood("a", 4), flood("b", 4), flood("c", 4) },
            { "session", "a0", "c0", "c1", "c2", "c3" } },
        { "a flood of longer-lived cookies still leaves a settled session",
            { { line("session", now + 7 * day) }, flood("a", 3, now + 365 * day), flood("b", 4, now + 365 * day), flood("c", 4, now + 365 * day) },
            { "session", "a0", "c0", "c1", "c2", "c3" } },
        { "an unsettled session outlives cookies that expire before it",
            { flood("a", 2), { line("session", now + 7 * day) }, flood("b", 3), flood("c", 3) },
            { "a0", "a1", "session", "c0", "c1", "c2" } },
        { "the one that expires first goes first, then the one set longest ago",
            { flood("s", 2), { line("late", now + 3 * day), line("soon", now + day), line("old", now + 2 * day), line("older", now + 2 * day) },
                { line("x", now + 9 * day), line("y", now + 9 * day) } },
            { "s0", "s1", "late", "older", "x", "y" } },
        { "a cookie that lasts as long as the program counts as expiring first",
            { flood("s", 2), { line("dated", now + day), line("ends", 0), line("dated2", now + day), line("dated3", now + day) },
                { line("x", now + day) } },
            { "s0", "s1", "dated", "dated2", "dated3", "x" } },
        { "a cookie set again keeps its place and stays settled",
            { { line("session", now + day) }, flood("a", 5), { line("session", now + 2 * day) }, flood("b", 3) },
            { "session", "a0", "a4", "b0", "b1", "b2" } },
        { "a response that alone brings more than the limit keeps its last ones",
            { flood("a", 2), flood("b", 9) },
            { "b3", "b4", "b5", "b6", "b7", "b8" } },
        { "cookies of other sites do not count against this one",
            { flood("a", 6), { line("elsewhere", now + day, "api.other.example"), line("sub", now + day, ".www.other.example") } },
            { "a0", "a1", "a2", "a3", "a4", "a5", "elsewhere", "sub" } },
        { "a session set after the settled ones outlives floods of longer-lived cookies",
            { flood("c", 3), { line("session", now + 30 * day) }, flood("d", 2, now + 365 * day), flood("e", 2, now + 365 * day),
                flood("f", 2, now + 365 * day), flood("g", 2, now + 365 * day) },
            { "c0", "c1", "session", "f1", "g0", "g1" } },
        { "a sign-out and sign-in on a site that holds the settled ones, then floods",
            { flood("c", 2), { line("session", now + 30 * day) }, { line("session", now - 1) }, { line("session", now + 30 * day, "127.0.0.1", "again") },
                flood("d", 2, now + 365 * day), flood("e", 2, now + 365 * day), flood("f", 2, now + 365 * day) },
            { "c0", "c1", "session", "e1", "f0", "f1" } },
        { "a refreshed cookie counts with the response that refreshed it",
            { flood("c", 2), flood("d", 2, now + 365 * day), { line("d0", now + 30 * day) }, flood("e", 2, now + 365 * day), flood("f", 2, now + 365 * day) },
            { "c0", "c1", "d0", "e1", "f0", "f1" } },
    };
    for (auto const& entry : cases) {
        // Labels any failure with the case's name, because all cases share one assertion.
        SCOPED_TRACE(entry.name);
        // Comparing names in order also checks that eviction never reorders the survivors.
        EXPECT_EQ(kept_after(limits, entry.responses), entry.kept);
    }
}

namespace {

// A cookie as a response to `domain` sets it; `subdomains` for one with a Domain attribute.
std::string cookie_at(std::string const& name, std::size_t value_bytes, std::string const& path = "/", std::string const& domain = "api.example.com",
    bool subdomains = false)
{
    // value_bytes copies of 'v' make the value, so a cookie's request share is its name length
    // plus one plus value_bytes. The second field is TRUE only when the cookie also reaches
    // subdomains.
    return domain + "\t" + (subdomains ? "TRUE" : "FALSE") + "\t" + path + "\tFALSE\t" + std::to_string(now + day) + "\t" + name + "\t"
        + std::string(value_bytes, 'v');
}

}

TEST(CookieLedger, ASiteKeepsWhatOneRequestCarries)
{
    // 40 bytes a request: "a=<n>; b=<m>" carries n + m + 6.
    CookieLimits const limits { .request_bytes = 40 };
    // "a=v…" with 17 bytes each gives 19 + 2 + 19 = 40, which fits; with 18 bytes for b the total
    // is 41, and a goes. In the too-large response, s is 3 bytes and each /w cookie is 16. A
    // request to /w would carry 3 + 48 + 6 separators = 57, but dropping p leaves 3 + 32 + 4 = 39.
    // In the last case, small (9) + big (29) + new (14) + 4 = 56. Dropping small alone still
    // leaves 45, while dropping big leaves 25, so big goes.
    std::vector<Responses> const cases {
        { "one byte under the limit", { { cookie_at("a", 17) }, { cookie_at("b", 16) } }, { "a", "b" } },
        { "at the limit", { { cookie_at("a", 17) }, { cookie_at("b", 17) } }, { "a", "b" } },
        { "one byte over: the older makes way", { { cookie_at("a", 17) }, { cookie_at("b", 18) } }, { "b" } },
        { "a single cookie larger than a request carries", { { cookie_at("a", 39) } }, {} },
        { "a single cookie at the limit", { { cookie_at("a", 38) } }, { "a" } },
        { "paths no request shares do not add up", { { cookie_at("a", 30, "/x") }, { cookie_at("b", 30, "/y") }, { cookie_at("c", 30, "/xy") } },
            { "a", "b", "c" } },
        { "the root and a path under it add up", { { cookie_at("a", 30) }, { cookie_at("b", 30, "/x") } }, { "b" } },
        { "a path and one below it add up", { { cookie_at("a", 30, "/x/") }, { cookie_at("b", 30, "/x/y") } }, { "b" } },
        { "a cookie for the domain and one for its host add up",
            { { cookie_at("a", 30, "/", "example.com", true) }, { cookie_at("b", 30, "/", "api.example.com") } }, { "b" } },
        { "cookies of two hosts no request shares do not add up",
            { { cookie_at("a", 30, "/", "example.com") }, { cookie_at("b", 30, "/", "api.example.com") }, { cookie_at("c", 30, "/", "www.example.com", true) } },
            { "a", "b", "c" } },
        { "a response too large for a request keeps its newest and the older cookies that still fit",
            { { cookie_at("s", 1) }, { cookie_at("p", 14, "/w"), cookie_at("q", 14, "/w"), cookie_at("r", 14, "/w") } }, { "s", "q", "r" } },
        { "a cookie that no longer fits leaves alone, not the older one that does", { { cookie_at("small", 3) }, { cookie_at("big", 25) }, { cookie_at("new", 10) } },
            { "small", "new" } },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(kept_after(limits, entry.responses), entry.kept);
    }
}

TEST(CookieLedger, TotalSizeAndExpiryAreBounded)
{
    // Each name-and-value pair is capped at 20 bytes and each whole line at 64, alongside the
    // counts.
    CookieLimits const limits { .per_site = 4, .total = 6, .settled = 1, .name_and_value_bytes = 20, .line_bytes = 64 };
    Jar jar(limits);
    jar.respond({ line("a0", now + day, "a.example"), line("a1", now + day, "a.example"), line("a2", now + day, "a.example") });
    jar.respond({ line("b0", now + day, "b.example"), line("b1", now + day, "b.example"), line("b2", now + day, "b.example") });
    // Seven cookies against a total of six, so exactly one goes.
    auto outcome = jar.respond({ line("c0", now + day, "c.example") });
    EXPECT_EQ(outcome.evicted, 1u);
    EXPECT_EQ(names(jar.ledger.lines()), (std::vector<std::string> { "a0", "a2", "b0", "b1", "b2", "c0" })) << "the oldest unsettled cookie of all goes";

    Jar sized(limits);
    // fits is 4 + 16 = 20 bytes, at the cap, while big is 3 + 18 = 21. The line for long has a
    // 48-character domain, which brings it to 80 bytes, over 64.
    sized.respond({ line("fits", now + day, "127.0.0.1", std::string(16, 'v')), line("big", now + day, "127.0.0.1", std::string(18, 'v')),
        line("long", now + day, std::string(40, 'd') + ".example", "v") });
    EXPECT_EQ(names(sized.ledger.lines()), (std::vector<std::string> { "fits" }));

    Jar timed(limits);
    // An expiry one second in the past is dropped. An expiry of 0 marks a cookie that lasts as
    // long as the program, and it is kept.
    timed.respond({ line("gone", now - 1), line("kept", now + 1), line("session", 0) });
    EXPECT_EQ(names(timed.ledger.lines()), (std::vector<std::string> { "kept", "session" }));
}

TEST(CookieLedger, TheOrderOfSettingSurvivesTheFile)
{
    CookieLimits const limits { .per_site = 4, .total = 100, .settled = 1 };
    Jar first(limits);
    first.respond({ line("session", now + 7 * day) });
    first.respond({ line("a", now + day), line("b", now + day) });
    // Overwritten in place by Jar::respond, so the renewed session is still the first line.
    first.respond({ line("session", now + 7 * day, "127.0.0.1", "renewed") });

    // The next run reads the file in the order written: the session is still the oldest.
    CookieLedger again(limits);
    // Adopting a file into an empty ledger counts as a change, even though nothing is evicted.
    auto loaded = again.adopt(first.ledger.lines(), now);
    EXPECT_TRUE(loaded.changed);
    EXPECT_EQ(loaded.evicted, 0u);
    // Five cookies against four per site. a is the oldest one not settled, so it goes, while the
    // settled session stays.
    auto next = again.update(
        { first.ledger.lines()[0], first.ledger.lines()[1], first.ledger.lines()[2], line("c", now + day), line("d", now + day) }, now);
    EXPECT_EQ(next.evicted, 1u);
    EXPECT_EQ(names(again.lines()), (std::vector<std::string> { "session", "b", "c", "d" }));
    // update reports changed only when the resulting jar differs from the one it already holds.
    EXPECT_FALSE(again.update(again.lines(), now).changed) << "the same jar again is no change";
}

TEST(CookieLedger, AFloodReadFromTheFileStillMakesWayFirst)
{
    // The file does not say which cookies came together; those that end in the same second did.
    CookieLimits const limits { .per_site = 5, .total = 100, .settled = 2 };
    CookieLedger ledger(limits);
    // Five cookies fill the site exactly. The d cookies share an expiry second, which is all the
    // ledger has to go on to treat them as one response.
    std::vector<std::string> file { line("c0"), line("c1"), line("session", now + 30 * day), line("d0", now + 365 * day), line("d1", now + 365 * day) };
    EXPECT_EQ(ledger.adopt(file, now).evicted, 0u);
    file.push_back(line("e0", now + 365 * day));
    file.push_back(line("e1", now + 365 * day));
    // d and e end in the same second, so the four count as one flood, and its own oldest two, d0
    // and d1, make way.
    EXPECT_EQ(ledger.update(file, now).evicted, 2u);
    EXPECT_EQ(names(ledger.lines()), (std::vector<std::string> { "c0", "c1", "session", "e0", "e1" }));
}

TEST(CookieFile, AFileOverTheLimitKeepsTheCookiesBeforeTheCut)
{
    TempDir dir;
    auto file = dir.path / ".cookies";
    std::string const head = "# Netscape HTTP Cookie File\n";
    auto text = head + line("first") + "\n" + line("second") + "\n" + line("third") + "\n";
    std::ofstream(file, std::ios::binary) << text;
    struct Case {
        std::string name;
        std::size_t limit;
        std::vector<std::string> lines;
        bool truncated;
    };
    // Just past the newline that ends the cookie of that name.
    auto end_of = [&](std::string const& name) { return text.find(name) + name.size() + 3; };
    // A cut drops any partial line, and even a cut exactly at a line's end still reports
    // truncated, because the file went on past it. A partial line is not damage, and nothing is
    // counted as dropped.
    std::vector<Case> const cases {
        { "the whole file", text.size(), { "first", "second", "third" }, false },
        { "cut inside the last line", text.size() - 1, { "first", "second" }, true },
        { "cut right after a line", end_of("second"), { "first", "second" }, true },
        { "cut inside the first line", head.size() + 5, {}, true },
        { "cut inside the header", 3, {}, true },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto loaded = shell::load_cookie_file(file, entry.limit);
        EXPECT_FALSE(loaded.damaged) << loaded.problem;
        EXPECT_EQ(loaded.truncated, entry.truncated);
        EXPECT_EQ(loaded.dropped, 0u);
        EXPECT_EQ(names(loaded.lines), entry.lines);
    }
}

TEST(SaveSchedule, AChangeAfterAQuietSpellGoesAtOnceAndABurstOnceMore)
{
    using Clock = shell::SaveSchedule::Clock;
    auto const t0 = Clock::time_point {} + 1h;
    auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    // Writes are spaced at least 500 ms apart. change says whether to write now, began records
    // when a write starts, and due gives the time the next write is owed.
    shell::SaveSchedule schedule(500ms);

    EXPECT_TRUE(schedule.change(at(0))) << "the first change";
    schedule.began(at(0));
    EXPECT_EQ(schedule.due(), std::nullopt);
    // A burst: every later change waits for one write, half a second after the first.
    for (int ms : { 10, 20, 300, 499 })
        EXPECT_FALSE(schedule.change(at(ms))) << ms;
    // The burst's changes share one write, due one spacing after the write began at 0.
    EXPECT_EQ(schedule.due(), at(500));
    schedule.began(at(500));
    EXPECT_FALSE(schedule.change(at(700)));
    // 700 is within 500 ms of the write at 500, so it waits until 500 + 500.
    EXPECT_EQ(schedule.due(), at(1000)) << "a burst that goes on is written every half second";
    schedule.began(at(1000));
    // Quiet since the last write: the next change goes at once again.
    EXPECT_TRUE(schedule.change(at(1600)));
    // 1600 is 600 ms after the last write began, more than one spacing, so it goes at once.
    EXPECT_EQ(schedule.due(), at(1600));
}

TEST(CookieSaver, WritesAtOnceThenCoalescesAndWritesWhatIsPendingWhenItStops)
{
    TempDir dir;
    auto file = dir.path / "data" / ".cookies";
    // Reads back what the saver wrote, through the same loader the program uses.
    auto on_disk = [&] { return names(shell::load_cookie_file(file).lines); };
    {
        // Spaced so far apart that only the first change and the stop write.
        shell::CookieSaver saver(file, std::chrono::hours(1));
        saver.changed({ line("session") });
        // The first change is written synchronously, before changed returns.
        EXPECT_EQ(saver.writes(), 1u);
        EXPECT_EQ(on_disk(), (std::vector<std::string> { "session" })) << "on disk before the caller goes on";
        // The jar file is created readable and writable by its owner alone.
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);

        // Twenty changes within the hour's spacing all fold into one pending write, so the count
        // stays at one.
        for (int i = 0; i < 20; ++i)
            saver.changed({ line("session"), line("n" + std::to_string(i)) });
        EXPECT_EQ(saver.writes(), 1u);
        EXPECT_EQ(on_disk(), (std::vector<std::string> { "session" }));
        // stop writes whatever is still pending, which here is only the last of the twenty.
        saver.stop();
        EXPECT_EQ(saver.writes(), 2u);
        EXPECT_EQ(on_disk(), (std::vector<std::string> { "session", "n19" }));
    }
    {
        // A short spacing: the trailing write comes by itself.
        shell::CookieSaver saver(file, 20ms);
        saver.changed({ line("a") });
        saver.changed({ line("a"), line("b") });
        // Polls for the trailing write, bounded by the hang limit, rather than sleeping a fixed
        // time.
        auto give_up = std::chrono::steady_clock::now() + hang_limit;
        while (saver.writes() < 2 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(on_disk(), (std::vector<std::string> { "a", "b" }));
    }
}

TEST(CookieLedger, OverTheTotalTheSiteHoldingMostGivesWayFirst)
{
    // All settled, so only the total's choice of site keeps the service's session.
    CookieLimits const limits { .per_site = 4, .total = 8, .settled = 4, .name_and_value_bytes = 64, .line_bytes = 128 };
    Jar jar(limits);
    jar.respond({ line("sid", 0, "api.service.example"), line("s1", now + day, "api.service.example") });
    jar.respond({ line("x0", now + day, "x.example"), line("x1", now + day, "x.example"), line("x2", now + day, "x.example"), line("x3", now + day, "x.example") });
    auto outcome = jar.respond({ line("y0", now + day, "y.example"), line("y1", now + day, "y.example"), line("y2", now + day, "y.example"), line("y3", now + day, "y.example") });
    // The service's site holds two cookies, while x and y hold four each, ten against a total of
    // eight. Both evicted come from x, though sid is the oldest cookie of all.
    EXPECT_EQ(outcome.evicted, 2u);
    EXPECT_EQ(names(jar.ledger.lines()), (std::vector<std::string> { "sid", "s1", "x2", "x3", "y0", "y1", "y2", "y3" }));
}

TEST(CookieSaver, AJarWhoseWriteFailedIsWrittenWhenTheSaverStops)
{
    TempDir dir;
    auto blocker = dir.path / "data";
    auto file = blocker / ".cookies";
    // A file where the folder should be: the write fails until it is gone.
    std::ofstream(blocker) << "not a folder";
    shell::CookieSaver saver(file, std::chrono::hours(1));
    saver.changed({ line("session") });
    // A failed write is not counted, and the change stays pending.
    EXPECT_EQ(saver.writes(), 0u);
    fs::remove(blocker);
    // With the blocker gone, stop retries the pending jar and succeeds.
    saver.stop();
    EXPECT_EQ(saver.writes(), 1u);
    EXPECT_EQ(names(shell::load_cookie_file(file).lines), (std::vector<std::string> { "session" }));
}

namespace {

// A disk that answers until it is frozen, then holds every write until it thaws.
class FreezableDisk {
public:
    // The returned writer holds the disk through a shared pointer, so the disk outlives the
    // saver's thread even after the test drops the saver.
    shell::CookieWriter writer(std::shared_ptr<FreezableDisk> self)
    {
        return [self](fs::path const&, std::vector<std::string> const& lines) -> shell::Result<void> { return self->write(lines); };
    }

    // From here on, each write blocks inside the writer until thaw.
    void freeze()
    {
        std::lock_guard lock(m_mutex);
        m_frozen = true;
    }

    void thaw()
    {
        {
            std::lock_guard lock(m_mutex);
            m_frozen = false;
        }
        // Notified outside the lock, waking every held write and every waiter.
        m_changed.notify_all();
    }

    // Until `count` writes have begun (or ended); false if they never do.
    bool begun(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, hang_limit, [&] { return m_begun >= count; });
    }
    // Counts completed writes, unlike begun, which also counts writes still held by a freeze.
    bool ended(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, hang_limit, [&] { return m_written.size() >= count; });
    }

    std::vector<std::vector<std::string>> written()
    {
        std::lock_guard lock(m_mutex);
        return m_written;
    }

private:
    // Runs on the saver's thread. It counts the write as begun, waits out any freeze, and then
    // records the names written.
    shell::Result<void> write(std::vector<std::string> const& lines)
    {
        std::unique_lock lock(m_mutex);
        ++m_begun;
        // Wakes begun, which may be waiting for this write to start while it is held.
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_frozen; });
        m_written.push_back(names(lines));
        m_changed.notify_all();
        return {};
    }

    std::mutex m_mutex;
    // One condition for every event: a write begun, a write finished, or a thaw.
    std::condition_variable m_changed;
    bool m_frozen { false };
    std::size_t m_begun { 0 };
    std::vector<std::vector<std::string>> m_written;
};

// Runs `call` on a thread of its own: whether it returned before the hang limit.
bool returns(std::function<void()> call)
{
    // The promise is shared with the thread, so it stays valid whichever side finishes first.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // Detached, so a call that hangs cannot stop the test itself from returning.
    std::thread([call = std::move(call), done] {
        call();
        done->set_value();
    }).detach();
    return future.wait_for(hang_limit) == std::future_status::ready;
}

// What standard error received while `call` ran.
std::string standard_error_of(std::function<void()> const& call)
{
    TempDir dir;
    auto path = dir.path / "stderr";
    // Flushes what stderr already buffered, so it goes to the real stream and not to the file.
    std::fflush(stderr);
    // Keeps the original descriptor 2 so it can be restored after the call.
    int saved = ::dup(2);
    // Descriptor 2 is pointed at the file, and the extra descriptor is closed, since dup2 already
    // holds it.
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, 2);
    ::close(file);
    call();
    // Flushes output buffered during the call into the file before stderr is switched back.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    // Reads everything the call wrote to standard error.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}

TEST(CookieSaver, AHungDiskHoldsAChangeOnlySoLongThenTheWriteGoesWhenItAnswers)
{
    // answer_wait limits how long changed waits for the disk, and stop_wait limits how long stop
    // does.
    auto disk = std::make_shared<FreezableDisk>();
    // The wait is short so the test is; nothing here depends on how short.
    shell::CookieSaver saver("jar", { .spacing = 0ms, .answer_wait = 50ms, .stop_wait = hang_limit, .write = disk->writer(disk) });

    saver.changed({ line("before") });
    // The disk answered within answer_wait, so the write was complete before changed returned.
    EXPECT_EQ(disk->written(), (std::vector<std::vector<std::string>> { { "before" } })) << "a disk that answers has the change before the caller goes on";

    disk->freeze();
    // With spacing 0 the write starts at once but is held by the freeze; changed gives up waiting
    // after answer_wait.
    EXPECT_TRUE(returns([&] { saver.changed({ line("before"), line("session") }); })) << "the sign-in's answer waits for the disk for ever";
    ASSERT_TRUE(disk->begun(2));
    // A write is already in progress, so this change is only recorded as pending.
    EXPECT_TRUE(returns([&] { saver.changed({ line("session") }); })) << "a change behind a hung write";
    EXPECT_EQ(disk->written().size(), 1u);

    disk->thaw();
    // Thawing finishes the held write, and then the pending one follows: three in all.
    ASSERT_TRUE(disk->ended(3)) << "the pending change is written once the disk answers";
    EXPECT_EQ(disk->written().back(), (std::vector<std::string> { "session" }));
    saver.stop();
    EXPECT_EQ(saver.writes(), 3u);
}

TEST(CookieSaver, StopGivesUpOnAHungDiskAndSaysWhatIsNotSaved)
{
    auto disk = std::make_shared<FreezableDisk>();
    auto saver = std::make_unique<shell::CookieSaver>("data/.cookies",
        shell::CookieSaverOptions { .spacing = std::chrono::hours(1), .answer_wait = 50ms, .stop_wait = 50ms, .write = disk->writer(disk) });
    // Written synchronously. With an hour's spacing, the next change only becomes pending.
    saver->changed({ line("a") });
    disk->freeze();
    // Pending three cookies, which are the count stop reports if they are not saved.
    saver->changed({ line("a"), line("b"), line("session") });

    std::string said;
    // stop starts the pending write, which the frozen disk holds. After stop_wait it returns and
    // prints the file's path and the number of cookies not saved.
    EXPECT_TRUE(returns([&] { said = standard_error_of([&] { saver->stop(); }); })) << "the program's end waits for the disk for ever";
    EXPECT_NE(said.find("data/.cookies"), std::string::npos) << said;
    EXPECT_NE(said.find("3 cookie(s)"), std::string::npos) << said;
    // Destroying the saver must not wait for the hung write either.
    EXPECT_TRUE(returns([&] { saver.reset(); }));

    // The thread, left alone, still writes once the disk answers.
    disk->thaw();
    // The write that stop started completes after the thaw, holding the full pending jar.
    ASSERT_TRUE(disk->ended(2));
    EXPECT_EQ(disk->written().back(), (std::vector<std::string> { "a", "b", "session" }));
}
