#pragma once

#include <shell/command.hpp>
#include <shell/result.hpp>

#include <cstddef>
#include <cstdint>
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

// How much of each of Moonlight's output streams is kept: as much as the bridge takes from
// the page in one message. Moonlight itself writes a few KB; the rest is read and dropped.
inline constexpr std::size_t moonlight_output_kept = 16 * 1024 * 1024;

// A process's output as the page gets it: the kept bytes read as UTF-8, each ill-formed
// sequence one U+FFFD. When `dropped` bytes followed them, the text stops at the last whole
// character and ends with a line that says how many bytes were left out.
std::string output_text(std::string_view kept, std::uint64_t dropped);

// Runs Moonlight with the call's `args` and answers with its standard output (exit code 0)
// or rejects with its standard error. The body of a task: it returns once the launch is on
// the blocking pool, and the call is answered when Moonlight has ended.
void run_moonlight(shell::CommandCall call);
void run_moonlight_at(shell::CommandCall call, MoonlightLocation const& location);

}
