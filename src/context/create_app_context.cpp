/*
 * Builds the compiled-in application context and parses the version text it carries.
 * create_app_context fills the config, window, assets, package and authority from constants. Each
 * fallible step passes through expect, so a failure ends the start-up thread fatally at the
 * caller's source location. parse_version splits off the build and pre-release text before reading
 * three dot-separated numbers. The packaging type is also placed in a .pkgtype section of the
 * executable.
 */
#include "context/create_app_context.hpp"

#include "context/generated_assets.hpp"
#include "context/permissions.hpp"
#include "test_hooks.hpp"

#include "app_config.hpp"
#include "build_settings.hpp"

#include <shell/fatal.hpp>
#include <shell/plugins/http.hpp>

#include <charconv>

namespace velmora {

namespace {

// Unwraps a Result, or calls shell::fatal with the error's message and where, which defaults to
// the place that called expect.
template<typename T>
T expect(shell::Result<T> result, std::source_location where = std::source_location::current())
{
    if (result.is_error())
        shell::fatal("a step that was expected to succeed failed: " + result.error().message, where);
    return result.release_value();
}

shell::Result<std::uint64_t> parse_number(std::string_view text)
{
    std::uint64_t value = 0;
    // Rejects empty parts and leading zeros: "0" passes, "01" fails.
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return shell::Error::invalid_args("invalid version number \"" + std::string(text) + "\"");
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars must consume the whole part, so "1a" or an out-of-range value is rejected.
    if (error != std::errc() || end != text.data() + text.size())
        return shell::Error::invalid_args("invalid version number \"" + std::string(text) + "\"");
    return value;
}


}

shell::Result<shell::SemanticVersion> parse_version(std::string_view text)
{
    shell::SemanticVersion version;
    // The build text is split off first, so a dash inside it stays there: "1.2.3-rc.1+b-5" gives
    // build "b-5", pre "rc.1" and core "1.2.3".
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre = std::string(text.substr(dash + 1));
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = { &version.major, &version.minor, &version.patch };
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos))
            return shell::Error::invalid_args("unexpected end of the version text");
        auto number = parse_number(text.substr(0, dot));
        if (number.is_error())
            return number.release_error();
        *parts[i] = number.value();
        text = dot == std::string_view::npos ? std::string_view {} : text.substr(dot + 1);
    }
    return version;
}

// The packaging type, recorded in a section of the executable's own so tools can read it from
// the file without running it. The record is the text's distance from the record itself: a
// link-time constant, so the file holds the final value and needs no relocation at load.
extern "C" [[gnu::used, gnu::visibility("hidden")]] char const velmora_packaging_type_text[] = "MSI";
#if defined(__ELF__)
// On ELF the record is an 8-byte-aligned quad holding the text's address minus the record's own
// address.
asm(".pushsection .pkgtype,\"a\",@progbits\n"
    ".balign 8\n"
    ".quad velmora_packaging_type_text - .\n"
    ".popsection\n");
#else
// Elsewhere the section holds a pointer to the text instead of an offset.
[[gnu::used, gnu::section(".pkgtype")]] static char const* const packaging_type_record = velmora_packaging_type_text;
#endif

shell::ApplicationContext create_app_context()
{
    // Runs before anything else, so a test build can fail or hold context creation before any
    // field is set.
    test_hooks::while_building_context();

    shell::ApplicationContext context;
    auto& config = context.config;
    config.product_name = config::product_name;
    config.version = config::version;
    config.identifier = config::identifier;

    shell::WindowConfig window;
    window.label = config::main_window::label;
    window.url = config::main_window::url;
    window.title = config::main_window::title;
    window.width = config::main_window::width;
    window.height = config::main_window::height;
    window.resizable = config::main_window::resizable;
    window.maximizable = config::main_window::maximizable;
    config.windows.push_back(std::move(window));

    config.dev_url = expect(shell::normalised_url(settings::dev_server_url));
    config.frontend_dist = config::frontend_dist;
    for (auto const* icon : config::bundle_icons)
        config.bundle_icons.emplace_back(icon);

    context.assets = generated::make_embedded_assets();

    context.package.name = config::product_name;
    context.package.version = expect(parse_version(config::version));
    context.package.authors = config::authors;
    context.package.description = config::description;
    context.package.build_package_name = config::build_package_name;

    context.authority = make_authority();
    context.default_window_icon = generated::embedded_default_window_icon();
    return context;
}

}
