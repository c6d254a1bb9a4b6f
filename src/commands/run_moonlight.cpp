#include "commands/run_moonlight.hpp"

#include "build_settings.hpp"

#include <shell/app.hpp>
#include <shell/platform.hpp>
#include <shell/runtime.hpp>
#include <shell/text.hpp>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora {

namespace {

constexpr std::string_view moonlight_relative_path = "squashfs-win64/moonlight.exe";

struct LaunchJob {
    std::string moonlight_path;
    std::vector<std::string> args;
};

// The relative part is appended as written, after the platform's separator, so on Windows
// the shown path holds backslashes up to "resources" and a slash inside the relative part.
std::filesystem::path join_unchanged(std::filesystem::path const& folder, std::string_view relative)
{
    auto text = folder.native();
    bool const ends_in_separator = !text.empty() && (text.back() == '/' || text.back() == '\\');
    if (!ends_in_separator)
        text.push_back(std::filesystem::path::preferred_separator);
    text.append(relative.begin(), relative.end());
    return std::filesystem::path(std::move(text));
}

bool file_exists(std::filesystem::path const& path)
{
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// How many bytes at the end begin a character the cut left unfinished: a lead byte and the
// continuation bytes that still fit it. Read as they are, they would become a U+FFFD that the
// output did not hold.
std::size_t unfinished_tail(std::string_view bytes)
{
    std::size_t const reach = std::min<std::size_t>(3, bytes.size());
    for (std::size_t back = 1; back <= reach; ++back) {
        auto const byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if (byte >= 0x80 && byte <= 0xBF)
            continue;
        if (byte < 0xC2 || byte > 0xF4)
            return 0;
        std::size_t const length = byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        if (back >= length)
            return 0;
        if (back >= 2) {
            // The second byte's range depends on the lead: it rules out overlong forms,
            // surrogates and code points above U+10FFFF.
            auto const second = static_cast<unsigned char>(bytes[bytes.size() - back + 1]);
            unsigned char const low = byte == 0xE0 ? 0xA0 : byte == 0xF0 ? 0x90 : 0x80;
            unsigned char const high = byte == 0xED ? 0x9F : byte == 0xF4 ? 0x8F : 0xBF;
            if (second < low || second > high)
                return 0;
        }
        return back;
    }
    return 0;
}

// Standard output on exit code 0; otherwise standard error, or why it could not start.
shell::Result<std::string> launch_moonlight(LaunchJob job)
{
    shell::print_line("🚀 Running Moonlight at: " + job.moonlight_path);
    auto output = shell::run_to_completion(shell::path_from_text(job.moonlight_path), job.args, moonlight_output_kept);
    if (output.is_error())
        return output.release_error();
    auto const& streams = output.value();
    if (streams.exit_code == 0) {
        shell::print_line("🚀 Running Moonlight success");
        return output_text(streams.standard_output, streams.standard_output_dropped);
    }
    shell::print_line("🚫 Running Moonlight error");
    return shell::Error::generic(output_text(streams.standard_error, streams.standard_error_dropped));
}

}

std::string output_text(std::string_view kept, std::uint64_t dropped)
{
    if (dropped == 0)
        return shell::bytes_to_text_lossy(kept);
    auto const tail = unfinished_tail(kept);
    auto text = shell::bytes_to_text_lossy(kept.substr(0, kept.size() - tail));
    auto const left_out = dropped + tail;
    std::string const note = "[" + std::to_string(left_out) + (left_out == 1 ? " more byte" : " more bytes") + " left out]\n";
    bool const own_line = text.empty() || text.back() == '\n';
    text.reserve(text.size() + 1 + note.size());
    if (!own_line)
        text.push_back('\n');
    text.append(note);
    return text;
}

shell::Result<std::string> resolve_moonlight_path(MoonlightLocation const& location)
{
    if (location.resource_dir.empty())
        return shell::Error::not_found("unknown path");
    auto const joined = join_unchanged(location.resource_dir / "resources", moonlight_relative_path);
    if (file_exists(joined))
        return shell::path_to_text_lossy(joined);
    return location.fallback_path;
}

void run_moonlight(shell::CommandCall call)
{
    MoonlightLocation location { {}, std::string(settings::moonlight_fallback_path) };
    if (call.app)
        location.resource_dir = call.app->paths().resource_dir;
    run_moonlight_at(std::move(call), location);
}

void run_moonlight_at(shell::CommandCall call, MoonlightLocation const& location)
{
    auto args = shell::read_string_list_arg(call, "args");
    if (args.is_error())
        return call.responder.reject_text(args.error().message);
    auto moonlight_path = resolve_moonlight_path(location);
    if (moonlight_path.is_error())
        return call.responder.reject_text(moonlight_path.error().message);

    LaunchJob job { moonlight_path.release_value(), args.release_value() };
    shell::Runtime::shared().spawn_blocking<shell::Result<std::string>>(
        [job = std::move(job)]() mutable { return launch_moonlight(std::move(job)); },
        [responder = std::move(call.responder)](shell::Result<std::string> outcome) mutable { responder.settle(std::move(outcome)); });
}

}
