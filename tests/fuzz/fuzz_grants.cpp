// A capability in its file's JSON form, resolved against the program's own catalogue: a
// resolution either fails with a message or yields grants whose window patterns compiled.
#include "core/grants.hpp"

#include <shell/plugin.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Collects only the string items of the array under key. A missing key, a value that is not an
// array, or items that are not strings are skipped without error, so a malformed field gives an
// empty or shorter list.
std::vector<std::string> texts(shell::Json const& object, char const* key)
{
    std::vector<std::string> result;
    if (auto found = object.find(key); found != object.end() && found->is_array()) {
        for (auto const& item : *found) {
            if (item.is_string())
                result.push_back(item.get<std::string>());
        }
    }
    return result;
}

// Copies every item of the array under key, whatever its type, for the caller to sort out.
// Anything but an array gives an empty vector.
std::vector<shell::Json> entries(shell::Json const& object, char const* key)
{
    std::vector<shell::Json> result;
    if (auto found = object.find(key); found != object.end() && found->is_array())
        result.assign(found->begin(), found->end());
    return result;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // With exceptions turned off, bad JSON gives a discarded value instead of throwing. Only an
    // object goes on.
    auto json = shell::Json::parse(data, data + size, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return 0;
    shell::Capability capability;
    capability.windows = texts(json, "windows");
    capability.webviews = texts(json, "webviews");
    // A bare string is an identifier with no scope. An object needs a string "identifier", and its
    // allow and deny arrays become the scope set; a missing one is empty. Every other entry is
    // dropped.
    for (auto const& permission : entries(json, "permissions")) {
        if (permission.is_string()) {
            capability.permissions.push_back({ permission.get<std::string>(), std::nullopt });
        } else if (permission.is_object() && permission.contains("identifier") && permission["identifier"].is_string()) {
            capability.permissions.push_back({ permission["identifier"].get<std::string>(),
                shell::ScopeSet { entries(permission, "allow"), entries(permission, "deny") } });
        }
    }

    auto resolved = shell::resolve_capability(shell::compiled_catalogue(), capability);
    // A refusal is acceptable, but it must say why.
    if (resolved.is_error()) {
        if (resolved.error().message.empty())
            std::abort();
        return 0;
    }
    // Each allowed command must be named and carry at least one grant.
    for (auto const& [command, grants] : resolved.value().allowed) {
        if (command.empty() || grants.empty())
            std::abort();
    }
    return 0;
}
