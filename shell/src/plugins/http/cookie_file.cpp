#include "plugins/http/cookie_file.hpp"

#include <shell/log.hpp>
#include <shell/platform.hpp>
#include <shell/text.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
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

    // First to go: newer before settled, then the one that expires first (one that ends with
    // the program before any dated one), then the one set longest ago. The newest go last.
    auto leaves_before = [](Entry const* a, Entry const* b) {
        auto key = [](Entry const* e) { return std::tuple(e->newest, e->settled, e->expires, e->order); };
        return key(a) < key(b);
    };
    std::vector<bool> gone(entries.size(), false);
    auto evict = [&](std::vector<Entry*> candidates, std::size_t excess) {
        std::stable_sort(candidates.begin(), candidates.end(), leaves_before);
        for (std::size_t i = 0; i < excess && i < candidates.size(); ++i)
            gone[static_cast<std::size_t>(candidates[i] - entries.data())] = true;
    };
    for (auto const& [site, count] : per_site) {
        if (count <= m_limits.per_site)
            continue;
        std::vector<Entry*> candidates;
        for (auto& entry : entries) {
            if (entry.site == site)
                candidates.push_back(&entry);
        }
        evict(std::move(candidates), count - m_limits.per_site);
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

CookieSaver::CookieSaver(std::filesystem::path file, std::chrono::milliseconds spacing)
    : m_file(std::move(file))
    , m_schedule(spacing)
{
    m_thread = std::thread([this] {
        name_current_thread("velmora-jar");
        run();
    });
}

CookieSaver::~CookieSaver()
{
    stop();
}

void CookieSaver::changed(std::vector<std::string> lines)
{
    std::unique_lock lock(m_mutex);
    if (m_stopped) {
        m_writes += write(lines) ? 1 : 0;
        return;
    }
    m_pending = std::move(lines);
    auto change = ++m_changes;
    bool at_once = m_schedule.change(SaveSchedule::Clock::now());
    m_wake.notify_all();
    // The response that made the change is answered after this: what the page is told is on disk.
    if (at_once)
        m_written.wait(lock, [&] { return m_settled >= change; });
}

void CookieSaver::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

std::size_t CookieSaver::writes() const
{
    std::lock_guard lock(m_mutex);
    return m_writes;
}

void CookieSaver::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        auto due = m_schedule.due();
        if (m_pending && (m_stopping || *due <= SaveSchedule::Clock::now())) {
            auto lines = std::move(*m_pending);
            m_pending.reset();
            auto change = m_changes;
            m_schedule.began(SaveSchedule::Clock::now());
            lock.unlock();
            bool written = write(lines);
            lock.lock();
            m_writes += written ? 1 : 0;
            // The ledger now holds these lines, so no later change may bring them again:
            // kept for the stop unless a newer jar is already pending.
            if (written)
                m_unsaved.reset();
            else if (!m_pending)
                m_unsaved = std::move(lines);
            m_settled = change;
            m_written.notify_all();
            continue;
        }
        if (m_stopping) {
            if (m_unsaved) {
                auto lines = std::move(*m_unsaved);
                m_unsaved.reset();
                lock.unlock();
                bool written = write(lines);
                lock.lock();
                m_writes += written ? 1 : 0;
            }
            break;
        }
        if (m_pending)
            m_wake.wait_until(lock, *due);
        else
            m_wake.wait(lock);
    }
    m_stopped = true;
}

// Runs on the thread, or with the lock held once the thread has ended, so writes never overlap.
bool CookieSaver::write(std::vector<std::string> const& lines)
{
    auto saved = save_cookie_file(m_file, lines);
    if (saved.is_error())
        log(LogLevel::Warn, log_target, "the cookie jar " + m_file.string() + " cannot be written: " + saved.error().message);
    return !saved.is_error();
}

}
