#include "commands/run_moonlight.hpp"

#include "build_settings.hpp"

#include <shell/app.hpp>
#include <shell/platform.hpp>
#include <shell/runtime.hpp>
#include <shell/text.hpp>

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

// Standard output on exit code 0; otherwise standard error, or why it could not start.
shell::Result<std::string> launch_moonlight(LaunchJob job)
{
    shell::print_line("🚀 Running Moonlight at: " + job.moonlight_path);
    auto output = shell::run_to_completion(shell::path_from_text(job.moonlight_path), job.args);
    if (output.is_error())
        return output.release_error();
    if (output.value().exit_code == 0) {
        shell::print_line("🚀 Running Moonlight success");
        return shell::bytes_to_text_lossy(output.value().standard_output);
    }
    shell::print_line("🚫 Running Moonlight error");
    return shell::Error::generic(shell::bytes_to_text_lossy(output.value().standard_error));
}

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
