#pragma once

#include <shell/assets.hpp>
#include <shell/authority.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace shell {

struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    double width { 800 };
    double height { 600 };
    bool resizable { true };
    bool maximizable { true };
    bool minimizable { true };
    bool closable { true };
    bool visible { true };
    bool decorations { true };
    bool focus { true };
    bool center { false };
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
};

struct SemanticVersion {
    std::uint64_t major { 0 };
    std::uint64_t minor { 0 };
    std::uint64_t patch { 0 };
    std::string pre;
    std::string build;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string build_package_name;
};

struct Icon {
    std::span<std::uint8_t const> rgba; // in place in constant data
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
};

// A table with no files, for a context built without the program's own (a suite's, the bench's).
std::unique_ptr<Assets> no_assets();

struct ApplicationContext {
    AppConfig config;
    PackageInfo package;
    Icon default_window_icon;
    // Admits each "plugin:" command by the grants compiled into the program.
    std::unique_ptr<PermissionAuthority> authority;
    std::unique_ptr<Assets> assets = no_assets();
};

}
