#include "plugins/http/cookie_file.hpp"

#include <shell/log.hpp>
#include <shell/platform.hpp>
#include <shell/text.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>

namespace shell {

namespace {

constexpr std::string_view file_header = "# Netscape HTTP Cookie File\n# Written by Velmora Client; edits are lost on the next save.\n";
constexpr std::string_view http_only_mark = "#HttpOnly_";
constexpr std::string_view log_target = "velmora::http";

// A jar within the limits must load whole.
static_assert(CookieLimits {}.total * (CookieLimits {}.line_bytes + 1) + file_header.size() < max_cookie_file_bytes);

struct FileStart {
    std::string text;
    // The file goes on past the limit.
    bool more { false };
};

Result<FileStart> read_start(std::filesystem::path const& file, std::size_t limit)
{
    auto stream = open_for_reading_no_follow(file);
    if (stream.is_error())
        return stream.release_error();
    FileStart start;
    std::array<char, 64 * 1024> buffer {};
    for (;;) {
        auto got = std::fread(buffer.data(), 1, buffer.size(), stream.value().get());
        if (got == 0) {
            if (std::ferror(stream.value().get()))
                return Error::io("the file cannot be read");
            return start;
        }
        auto room = limit - start.text.size();
        if (got > room) {
            start.text.append(buffer.data(), room);
            start.more = true;
            return start;
        }
        start.text.append(buffer.data(), got);
    }
}

using Fields = std::array<std::string_view, 7>;

// The seven fields of a line that is_cookie_line accepts.
Fields fields_of(std::string_view line)
{
    if (line.starts_with(http_only_mark))
        line.remove_prefix(http_only_mark.size());
    Fields fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto tab = line.find('\t');
        fields[i] = line.substr(0, tab);
        line = tab == std::string_view::npos ? std::string_view {} : line.substr(tab + 1);
    }
    return fields;
}

std::int64_t expiry_of(std::string_view digits)
{
    std::int64_t value = 0;
    for (char c : digits) {
        if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10)
            return std::numeric_limits<std::int64_t>::max();
        value = value * 10 + (c - '0');
    }
    return value;
}

bool is_address(std::string_view host)
{
    return host.find(':') != std::string_view::npos
        || std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// What a cookie counts against: its domain's last two labels, close enough to the registrable
// domain for a client that reaches one service; an address stands for itself.
std::string site_of(std::string_view domain)
{
    while (domain.starts_with('.'))
        domain.remove_prefix(1);
    while (domain.ends_with('.'))
        domain.remove_suffix(1);
    auto host = ascii_lowercase(domain);
    if (is_address(host))
        return host;
    auto last = host.rfind('.');
    if (last == std::string::npos || last == 0)
        return host;
    auto before = host.rfind('.', last - 1);
    return before == std::string::npos ? host : host.substr(before + 1);
}

// The path libcurl matches a cookie by: a trailing slash dropped, anything not a path "/".
std::string_view match_path(std::string_view path)
{
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"')
        path = path.substr(1, path.size() - 2);
    if (!path.starts_with('/'))
        return "/";
    if (path.size() > 1 && path.ends_with('/'))
        path.remove_suffix(1);
    return path;
}

bool path_matches(std::string_view cookie_path, std::string_view request_path)
{
    if (cookie_path == "/")
        return true;
    return request_path.starts_with(cookie_path) && (request_path.size() == cookie_path.size() || request_path[cookie_path.size()] == '/');
}

// One cookie as a request sees it.
struct Sent {
    std::string domain;
    bool subdomains { false };
    std::string_view path;
    // The pair and its "=".
    std::size_t bytes { 0 };
};

Sent sent_form(std::string_view line)
{
    auto fields = fields_of(line);
    auto domain = fields[0];
    while (domain.starts_with('.'))
        domain.remove_prefix(1);
    return { ascii_lowercase(domain), fields[1] == "TRUE", match_path(fields[2]), fields[5].size() + fields[6].size() + 1 };
}

bool host_matches(Sent const& cookie, std::string_view host)
{
    if (host == cookie.domain)
        return true;
    return cookie.subdomains && host.size() > cookie.domain.size() && host.ends_with(cookie.domain)
        && host[host.size() - cookie.domain.size() - 1] == '.';
}

}

bool is_cookie_line(std::string_view line)
{
    if (line.starts_with(http_only_mark))
        line.remove_prefix(http_only_mark.size());
    else if (line.starts_with('#'))
        return false;
    for (unsigned char c : line) {
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    }
    std::vector<std::string_view> fields;
    while (fields.size() < 7) {
        auto tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos)
            break;
        line.remove_prefix(tab + 1);
    }
    if (fields.size() != 7 || line.find('\t') != std::string_view::npos)
        return false;
    auto is_flag = [](std::string_view field) { return field == "TRUE" || field == "FALSE"; };
    auto const& expires = fields[4];
    // libcurl keeps "." as a cookie for no host and writes it back with an empty domain.
    auto domain = fields[0];
    if (domain.starts_with('.'))
        domain.remove_prefix(1);
    return !domain.empty() && !domain.starts_with('.') && is_flag(fields[1]) && is_flag(fields[3]) && !expires.empty()
        && std::all_of(expires.begin(), expires.end(), [](char c) { return c >= '0' && c <= '9'; });
}

LoadedCookies load_cookie_file(std::filesystem::path const& file, std::size_t limit)
{
    LoadedCookies loaded;
    std::error_code missing;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, missing)))
        return loaded;
    auto read = read_start(file, limit);
    if (read.is_error()) {
        loaded.damaged = true;
        loaded.problem = read.error().message;
        return loaded;
    }
    std::string_view rest = read.value().text;
    if (read.value().more) {
        // The line the limit cut through is not the cookie it was.
        loaded.truncated = true;
        auto end = rest.rfind('\n');
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(0, end + 1);
    }
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty())
            continue;
        if (is_cookie_line(line)) {
            loaded.lines.emplace_back(line);
            continue;
        }
        if (line.starts_with('#') && !line.starts_with(http_only_mark)
            && std::none_of(line.begin(), line.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
            continue;
        ++loaded.dropped;
    }
    return loaded;
}

std::size_t remove_stale_cookie_temporaries(std::filesystem::path const& file)
{
    namespace fs = std::filesystem;
    auto const now = fs::file_time_type::clock::now();
    std::size_t removed = 0;
    std::error_code error;
    fs::directory_iterator it(file.parent_path(), error);
    if (error)
        return 0;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        if (!is_replacement_temporary(file, it->path()))
            continue;
        std::error_code ignored;
        if (!fs::is_regular_file(it->symlink_status(ignored)))
            continue;
        auto changed = fs::last_write_time(it->path(), ignored);
        if (ignored || now - changed < std::chrono::minutes(1))
            continue;
        if (fs::remove(it->path(), ignored))
            ++removed;
    }
    return removed;
}

Result<void> save_cookie_file(std::filesystem::path const& file, std::vector<std::string> const& lines)
{
    if (auto made = create_private_folders(file.parent_path()); made.is_error())
        return made.error();

    std::string text(file_header);
    for (auto const& line : lines)
        text.append(line).append("\n");

    // Owner only: the jar holds the session.
    return replace_file_owner_only(file, text);
}

CookieLedger::CookieLedger(CookieLimits limits)
    : m_limits(limits)
{
}

CookieLedger::Outcome CookieLedger::update(std::vector<std::string> const& lines, std::int64_t now)
{
    return take(lines, now, true);
}

CookieLedger::Outcome CookieLedger::adopt(std::vector<std::string> const& lines, std::int64_t now)
{
    return take(lines, now, false);
}

CookieLedger::Outcome CookieLedger::take(std::vector<std::string> const& lines, std::int64_t now, bool from_response)
{
    std::unordered_map<std::string_view, Entry const*> known;
    for (auto const& entry : m_entries)
        known.emplace(entry.key, &entry);

    std::vector<Entry> entries;
    entries.reserve(lines.size());
    // A later line for the same cookie replaces the earlier one, as it does in libcurl.
    std::unordered_map<std::string, std::size_t> taken;
    for (auto const& line : lines) {
        if (!is_cookie_line(line))
            continue;
        auto fields = fields_of(line);
        Entry entry;
        entry.line = line;
        auto domain = fields[0];
        if (domain.starts_with('.'))
            domain.remove_prefix(1);
        entry.key = ascii_lowercase(domain);
        for (auto field : { fields[1], fields[2], fields[5] })
            entry.key.append("\t").append(field);
        entry.site = site_of(domain);
        entry.expires = expiry_of(fields[4]);
        if (auto it = known.find(entry.key); it != known.end()) {
            // A cookie set again keeps its place, as a browser keeps its creation time.
            entry.order = it->second->order;
            entry.batch = it->second->batch;
            entry.newest = from_response && it->second->line != line;
        } else {
            entry.order = m_next_order++;
            entry.newest = from_response;
        }
        if (auto [it, added] = taken.emplace(entry.key, entries.size()); !added) {
            auto& earlier = entries[it->second];
            earlier.line = std::move(entry.line);
            earlier.expires = entry.expires;
            earlier.newest = earlier.newest || entry.newest;
            continue;
        }
        entries.push_back(std::move(entry));
    }
    // A response's cookies came together. A file does not say which did: those of a site that
    // end in the same second are taken to have, as one response's Max-Age makes them.
    std::map<std::tuple<std::string_view, std::int64_t>, std::size_t> together;
    std::map<std::string_view, std::size_t> fresh;
    for (auto const& entry : entries) {
        if (entry.newest)
            ++fresh[entry.site];
        else if (!known.contains(entry.key))
            ++together[{ entry.site, entry.expires }];
    }
    for (auto& entry : entries) {
        if (entry.newest)
            entry.batch = fresh[entry.site];
        else if (!known.contains(entry.key))
            entry.batch = together[{ entry.site, entry.expires }];
    }
    std::stable_sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) { return a.order < b.order; });

    Outcome outcome;
    outcome.evicted = bound(entries, now);
    std::vector<std::string> kept;
    kept.reserve(entries.size());
    for (auto const& entry : entries)
        kept.push_back(entry.line);
    outcome.changed = kept != m_lines;
    m_entries = std::move(entries);
    m_lines = std::move(kept);
    return outcome;
}

std::size_t CookieLedger::bound(std::vector<Entry>& entries, std::int64_t now) const
{
    std::size_t evicted = std::erase_if(entries, [&](Entry const& entry) {
        auto fields = fields_of(entry.line);
        return fields[5].size() + fields[6].size() > m_limits.name_and_value_bytes || entry.line.size() > m_limits.line_bytes;
    });
    // libcurl forgets these by itself.
    std::erase_if(entries, [&](Entry const& entry) { return entry.expires != 0 && entry.expires <= now; });

    std::map<std::string_view, std::size_t> per_site;
    for (auto& entry : entries)
        entry.settled = per_site[entry.site]++ < m_limits.settled;

    // First to go: newer before settled, then those that came in the largest batch, then the
    // one that expires first (one that ends with the program before any dated one), then the
    // one set longest ago. The newest go last.
    auto leaves_before = [](Entry const* a, Entry const* b) {
        auto key = [](Entry const* e) { return std::tuple(e->newest, e->settled, std::numeric_limits<std::size_t>::max() - e->batch, e->expires, e->order); };
        return key(a) < key(b);
    };
    std::vector<bool> gone(entries.size(), false);
    std::map<std::string_view, std::vector<Entry const*>> sites;
    for (auto const& entry : entries)
        sites[entry.site].push_back(&entry);
    for (auto& [site, members] : sites) {
        std::stable_sort(members.begin(), members.end(), [&](Entry const* a, Entry const* b) { return leaves_before(b, a); });
        auto stays = carried(members);
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (!stays[i])
                gone[static_cast<std::size_t>(members[i] - entries.data())] = true;
        }
    }
    auto left = static_cast<std::size_t>(std::count(gone.begin(), gone.end(), false));
    if (left > m_limits.total) {
        // Over the total, the site holding the most gives way first: a flood spread over many
        // sites then takes its own cookies, not those of a site that holds a few.
        std::map<std::string_view, std::vector<Entry*>> by_site;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!gone[i])
                by_site[entries[i].site].push_back(&entries[i]);
        }
        for (auto& [site, candidates] : by_site)
            std::stable_sort(candidates.begin(), candidates.end(), leaves_before);
        std::map<std::string_view, std::size_t> taken;
        for (std::size_t excess = left - m_limits.total; excess > 0; --excess) {
            Entry* next = nullptr;
            std::size_t next_left = 0;
            for (auto& [site, candidates] : by_site) {
                auto at = taken[site];
                if (at == candidates.size())
                    continue;
                auto* front = candidates[at];
                auto remaining = candidates.size() - at;
                bool before = !next
                    || std::tuple(front->newest, next_left) < std::tuple(next->newest, remaining)
                    || (front->newest == next->newest && remaining == next_left && leaves_before(front, next));
                if (before) {
                    next = front;
                    next_left = remaining;
                }
            }
            ++taken[next->site];
            gone[static_cast<std::size_t>(next - entries.data())] = true;
        }
    }

    std::vector<Entry> kept;
    kept.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (gone[i])
            ++evicted;
        else
            kept.push_back(std::move(entries[i]));
    }
    entries = std::move(kept);
    return evicted;
}

std::vector<bool> CookieLedger::carried(std::vector<Entry const*> const& staying_first) const
{
    std::vector<Sent> cookies;
    cookies.reserve(staying_first.size());
    for (auto const* entry : staying_first)
        cookies.push_back(sent_form(entry->line));
    // A request carries the cookies whose domain and path match its own. Whatever its host and
    // path, it carries no more than one aimed at a cookie's own domain and path does, so those
    // are the requests to check.
    struct Request {
        std::string_view host;
        std::string_view path;
        std::size_t bytes { 0 };
    };
    std::set<std::string_view> hosts;
    std::set<std::string_view> paths;
    for (auto const& cookie : cookies) {
        hosts.insert(cookie.domain);
        paths.insert(cookie.path);
    }
    std::vector<Request> requests;
    for (auto host : hosts) {
        for (auto path : paths)
            requests.push_back({ host, path });
    }
    std::vector<bool> stays(cookies.size(), false);
    std::size_t kept = 0;
    std::vector<Request*> reached;
    for (std::size_t i = 0; i < cookies.size() && kept < m_limits.per_site; ++i) {
        auto const& cookie = cookies[i];
        reached.clear();
        bool fits = true;
        for (auto& request : requests) {
            if (!host_matches(cookie, request.host) || !path_matches(cookie.path, request.path))
                continue;
            auto with = request.bytes + cookie.bytes + (request.bytes > 0 ? 2 : 0);
            if (with > m_limits.request_bytes) {
                fits = false;
                break;
            }
            reached.push_back(&request);
        }
        if (!fits)
            continue;
        for (auto* request : reached)
            request->bytes += cookie.bytes + (request->bytes > 0 ? 2 : 0);
        stays[i] = true;
        ++kept;
    }
    return stays;
}

SaveSchedule::SaveSchedule(Clock::duration spacing)
    : m_spacing(spacing)
{
}

bool SaveSchedule::change(Clock::time_point now)
{
    if (m_due)
        return false;
    if (!m_last || now - *m_last >= m_spacing) {
        m_due = now;
        return true;
    }
    m_due = *m_last + m_spacing;
    return false;
}

void SaveSchedule::began(Clock::time_point now)
{
    m_last = now;
    m_due.reset();
}

struct CookieSaver::State {
    using Clock = SaveSchedule::Clock;

    State(std::filesystem::path file, CookieSaverOptions options)
        : file(std::move(file))
        , options(std::move(options))
        , schedule(this->options.spacing)
    {
        if (!this->options.write)
            this->options.write = save_cookie_file;
    }

    std::filesystem::path const file;
    CookieSaverOptions options;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable written;
    SaveSchedule schedule;
    std::optional<std::vector<std::string>> pending;
    // The last jar whose write failed, tried again when the saver stops.
    std::optional<std::vector<std::string>> unsaved;
    std::uint64_t changes { 0 };
    std::uint64_t settled { 0 };
    std::size_t writes { 0 };
    // The write under way: when it began and how many cookies it holds.
    std::optional<Clock::time_point> writing_since;
    std::size_t writing_cookies { 0 };
    bool stopping { false };
    bool finished { false };
    // stop() stopped waiting for the thread: the disk holds its write.
    bool abandoned { false };

    void run();
    // A change of the jar, with the lock held: its number when its caller is to wait for it.
    std::uint64_t change(std::unique_lock<std::mutex>& lock, std::vector<std::string> lines);
    // With the lock held; lets go of it while the disk works.
    bool write(std::unique_lock<std::mutex>& lock, std::vector<std::string> const& lines);
};

CookieSaver::CookieSaver(std::filesystem::path file, std::chrono::milliseconds spacing)
    : CookieSaver(std::move(file), CookieSaverOptions { .spacing = spacing })
{
}

CookieSaver::CookieSaver(std::filesystem::path file, CookieSaverOptions options)
    : m_state(std::make_shared<State>(std::move(file), std::move(options)))
{
    m_thread = std::thread([state = m_state] {
        name_current_thread("velmora-jar");
        state->run();
    });
}

CookieSaver::~CookieSaver()
{
    stop();
}

void CookieSaver::changed(std::vector<std::string> lines)
{
    auto& state = *m_state;
    std::unique_lock lock(state.mutex);
    auto change = state.change(lock, std::move(lines));
    // The response that made the change is answered after this: what the page is told is on disk.
    if (change != 0)
        state.written.wait_for(lock, state.options.answer_wait, [&] { return state.settled >= change; });
}

std::uint64_t CookieSaver::changed_later(std::vector<std::string> lines)
{
    auto& state = *m_state;
    std::unique_lock lock(state.mutex);
    return state.change(lock, std::move(lines));
}

std::uint64_t CookieSaver::State::change(std::unique_lock<std::mutex>& lock, std::vector<std::string> lines)
{
    if (abandoned) {
        print_error_line("the cookie jar " + file.string() + " is not saved: the disk has not finished an earlier write");
        return 0;
    }
    if (finished) {
        written.wait(lock, [&] { return !writing_since; });
        write(lock, lines);
        written.notify_all();
        return 0;
    }
    auto const now = Clock::now();
    pending = std::move(lines);
    auto number = ++changes;
    bool at_once = schedule.change(now);
    wake.notify_all();
    if (!at_once)
        return 0;
    // A write the disk has held past the wait already: this change waits behind it, its caller not.
    if (writing_since && now - *writing_since >= options.answer_wait)
        return 0;
    return number;
}

void CookieSaver::stop()
{
    auto& state = *m_state;
    std::unique_lock lock(state.mutex);
    if (state.abandoned)
        return;
    state.stopping = true;
    state.wake.notify_all();
    if (!state.written.wait_for(lock, state.options.stop_wait, [&] { return state.finished; })) {
        state.abandoned = true;
        auto cookies = state.pending ? state.pending->size() : state.writing_cookies;
        lock.unlock();
        m_thread.detach();
        print_error_line("the cookie jar " + state.file.string() + " could not be written: the disk gave no answer within "
            + std::to_string(state.options.stop_wait.count()) + " ms; the jar of " + std::to_string(cookies)
            + " cookie(s) it was to hold is lost, and the file keeps what its last finished write gave it");
        return;
    }
    lock.unlock();
    if (m_thread.joinable())
        m_thread.join();
}

std::size_t CookieSaver::writes() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->writes;
}

void CookieSaver::State::run()
{
    std::unique_lock lock(mutex);
    for (;;) {
        auto due = schedule.due();
        if (pending && (stopping || *due <= Clock::now())) {
            auto lines = std::move(*pending);
            pending.reset();
            auto change = changes;
            schedule.began(Clock::now());
            bool ok = write(lock, lines);
            // The ledger now holds these lines, so no later change may bring them again:
            // kept for the stop unless a newer jar is already pending.
            if (ok)
                unsaved.reset();
            else if (!pending)
                unsaved = std::move(lines);
            settled = change;
            written.notify_all();
            if (options.on_settled) {
                lock.unlock();
                options.on_settled(change);
                lock.lock();
            }
            continue;
        }
        if (stopping) {
            if (unsaved) {
                auto lines = std::move(*unsaved);
                unsaved.reset();
                write(lock, lines);
            }
            break;
        }
        if (pending)
            wake.wait_until(lock, *due);
        else
            wake.wait(lock);
    }
    finished = true;
    written.notify_all();
}

// Runs on the thread, or once the thread has ended on the caller's, so writes never overlap.
bool CookieSaver::State::write(std::unique_lock<std::mutex>& lock, std::vector<std::string> const& lines)
{
    writing_since = Clock::now();
    writing_cookies = lines.size();
    auto const& writer = options.write;
    lock.unlock();
    auto saved = writer(file, lines);
    if (saved.is_error())
        log(LogLevel::Warn, log_target, "the cookie jar " + file.string() + " cannot be written: " + saved.error().message);
    lock.lock();
    writing_since.reset();
    writes += saved.is_error() ? 0 : 1;
    return !saved.is_error();
}

}
