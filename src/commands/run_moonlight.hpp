#pragma once

#include <shell/command.hpp>
#include <shell/result.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora {

// Where Moonlight is looked for: "resources/squashfs-win64/moonlight.exe" under the
// executable's folder, else the fallback path compiled into the program.
struct MoonlightLocation {
    std::filesystem::path resource_dir;
    std::string fallback_path;
};

// The path of moonlight.exe to run, or "unknown path" when the resource folder is not known.
// The fallback is taken as it is, without looking for it.
shell::Result<std::string> resolve_moonlight_path(MoonlightLocation const& location);

// Runs Moonlight with the call's `args` and answers with its standard output (exit code 0)
// or rejects with its standard error. The body of a task: it returns once the launch is on
// the blocking pool, and the call is answered when Moonlight has ended.
void run_moonlight(shell::CommandCall call);
void run_moonlight_at(shell::CommandCall call, MoonlightLocation const& location);

}
