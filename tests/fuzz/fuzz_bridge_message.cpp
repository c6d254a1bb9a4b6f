// One raw bridge message from a page. The first byte picks the document's origin and whether
// the rest comes framed with this run's token, so the parser behind the frame is reached too:
// every message gets exactly one answer, and the answer is JSON.
#include "../native/support/null_window_host.hpp"
#include "core/bridge.hpp"
#include "run.hpp"

#include <shell/app.hpp>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

// Only greet, which answers at once and touches nothing outside: decoding is under test here,
// not the commands.
class GreetOnly final : public shell::PermissionAuthority {
public:
    shell::Result<shell::GrantedScopes> admit(shell::CommandName const& name, bool local_page, std::string_view) const override
    {
        if (local_page && name.full == "greet")
            return shell::GrantedScopes {};
        return shell::Error::denied(std::string(name.full) + " not allowed");
    }
};

struct Bridge {
    Bridge()
    {
        auto home = std::filesystem::temp_directory_path() / ("velmora-fuzz-bridge-" + std::to_string(::getpid()));
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        // The refusals are logged to standard output; at fuzzing speed that is only noise.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        shell::ApplicationContext context;
        context.config.identifier = "com.kuv.client.fuzz";
        context.config.product_name = "Velmora_Client_Fuzz";
        context.config.windows.push_back({ .label = "main", .url = "index.html", .title = "t" });
        context.authority = std::make_unique<GreetOnly>();
        app.emplace(velmora::configure_builder(), std::move(context), std::make_unique<NullWindowHost>(&options));
        if (app->build().is_error())
            std::abort();
    }
    shell::WindowOptions options;
    std::optional<shell::App> app;
};

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static Bridge bridge;
    static char const* const origins[] = { "velmora://localhost", "https://checkout.example", "", "velmora://localhost:1" };
    static std::string committed = "\x01";
    if (size == 0)
        return 0;
    std::string origin = origins[data[0] & 3];
    if (origin != committed) {
        bridge.options.on_document_changed(origin);
        committed = origin;
    }
    std::string message;
    if (data[0] & 4)
        message = bridge.app->bridge().token() + "0123456789abcdef";
    message.append(reinterpret_cast<char const*>(data + 1), size - 1);
    auto fault = (data[0] & 8) ? shell::MessageFault::TooLarge : shell::MessageFault::None;

    int answers = 0;
    bool json = true;
    bridge.options.on_message(message, fault, [&](std::string answer) {
        ++answers;
        json = json && !shell::Json::parse(answer, nullptr, false).is_discarded();
    });
    if (answers != 1 || !json)
        std::abort();
    return 0;
}
