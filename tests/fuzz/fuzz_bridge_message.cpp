// One or two raw bridge messages from a document. The first byte picks the document's origin,
// whether the rest comes framed with this run's token, whether that token is damaged, the name
// the sending document gives, and whether a second message follows (with a name of its own,
// perhaps from a new document); so the parser behind the frame is reached too. Checked: every
// message gets exactly one answer, and the answer is JSON; nothing is dispatched unless it comes
// from the program's own origin with this run's token, from the document that named itself
// first since the last commit; and a well-formed call is refused as coming from a stranger
// exactly when it is not so.
#include "../native/support/null_window_host.hpp"
#include "core/bridge.hpp"
#include "dispatcher.hpp"
#include "run.hpp"

#include <shell/app.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// Set before each message: whether it may reach a command. Both ways past the sender check,
// the program's dispatcher and the plugins' grant check, look at it.
bool g_may_dispatch = false;

void reached_dispatch()
{
    if (!g_may_dispatch) {
        std::fprintf(stderr, "a message from an unproven sender was dispatched\n");
        std::abort();
    }
}

// Only greet runs, which answers at once and touches nothing outside: decoding and the sender
// check are under test here, not the commands (the others would open links and start programs).
class GreetOnly final : public shell::PermissionAuthority {
public:
    shell::Result<shell::GrantedScopes> admit(shell::CommandName const& name, bool local_page, std::string_view) const override
    {
        reached_dispatch();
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
        auto builder = velmora::configure_builder();
        builder.set_invoke_handler([](shell::CommandCall& call) {
            reached_dispatch();
            return call.name == "greet" && velmora::handle_invoke(call);
        });
        app.emplace(std::move(builder), std::move(context), std::make_unique<NullWindowHost>(&options));
        if (app->build().is_error())
            std::abort();
    }
    shell::WindowOptions options;
    std::optional<shell::App> app;
};

// What the bridge must believe about a sender, kept apart from it: the committed origin and the
// name the current document gave first.
struct SenderModel {
    std::string committed;
    std::string bound;

    bool proves(std::string_view raw, shell::MessageFault fault, std::string const& token)
    {
        constexpr std::size_t prefix = shell::Bridge::token_length + shell::Bridge::document_name_length;
        if (fault == shell::MessageFault::TooLarge || raw.size() < prefix || raw.size() > shell::Bridge::max_message_bytes + prefix)
            return false;
        if (committed != "velmora://localhost" || raw.substr(0, shell::Bridge::token_length) != token)
            return false;
        auto named = std::string(raw.substr(shell::Bridge::token_length, shell::Bridge::document_name_length));
        if (bound.empty())
            bound = named;
        return named == bound;
    }
};

int depth_of(shell::Json const& value)
{
    int deepest = 0;
    if (value.is_structured()) {
        for (auto const& item : value)
            deepest = std::max(deepest, depth_of(item));
        return deepest + 1;
    }
    return 0;
}

// The command of a call the bridge must read as one: within the frame, JSON as the library
// reads it, shallow, with a text command.
std::optional<std::string> well_formed_command(std::string_view raw)
{
    constexpr std::size_t prefix = shell::Bridge::token_length + shell::Bridge::document_name_length;
    if (raw.size() < prefix)
        return std::nullopt;
    auto call = raw.substr(prefix);
    if (call.find('\0') != std::string_view::npos)
        return std::nullopt;
    auto parsed = shell::Json::parse(call, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || depth_of(parsed) > 32)
        return std::nullopt;
    auto cmd = parsed.find("cmd");
    if (cmd == parsed.end() || !cmd->is_string())
        return std::nullopt;
    return cmd->get<std::string>();
}

[[noreturn]] void fail(char const* what, std::string const& answer)
{
    std::fprintf(stderr, "%s: %s\n", what, answer.substr(0, 300).c_str());
    std::abort();
}

void send(Bridge& bridge, std::string const& message, shell::MessageFault fault, bool proven)
{
    g_may_dispatch = proven;
    int answers = 0;
    std::string answer;
    bridge.options.on_message(message, fault, [&](std::string text) {
        ++answers;
        answer = std::move(text);
    });
    g_may_dispatch = false;
    if (answers != 1)
        fail("not answered exactly once", answer);
    auto envelope = shell::Json::parse(answer, nullptr, false);
    if (envelope.is_discarded())
        fail("the answer is no JSON", answer);
    if (fault != shell::MessageFault::None || !well_formed_command(message))
        return;
    constexpr std::string_view stranger = " refused: only the program's own pages may call native commands";
    auto const* value = envelope.is_object() && envelope.contains("value") && envelope["value"].is_string()
        ? &envelope["value"].get_ref<std::string const&>()
        : nullptr;
    bool const refused = value && value->starts_with("Command ") && value->ends_with(stranger) && envelope["ok"] == false;
    if (refused == proven)
        fail(proven ? "a proven sender was refused as a stranger" : "an unproven sender was not refused", answer);
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static Bridge bridge;
    static char const* const origins[] = { "velmora://localhost", "https://checkout.example", "", "velmora://localhost:1" };
    static char const* const names[] = { "0123456789abcdef", "fedcba9876543210", "0123456789abcdeg" };
    if (size == 0)
        return 0;
    std::uint8_t const flags = data[0];
    std::string_view rest(reinterpret_cast<char const*>(data + 1), size - 1);
    bool const framed = flags & 4;
    bool const damaged = flags & 32;
    bool const second = flags & 16;
    std::uint8_t param = 0;
    if (damaged || second) {
        if (rest.empty())
            return 0;
        param = static_cast<std::uint8_t>(rest[0]);
        rest.remove_prefix(1);
    }
    int const first_name = flags >> 6;
    int const second_name = param & 3;
    std::string own_name;
    if (first_name == 3 || (second && second_name == 3)) {
        if (rest.size() < shell::Bridge::document_name_length)
            return 0;
        own_name = rest.substr(0, shell::Bridge::document_name_length);
        rest.remove_prefix(shell::Bridge::document_name_length);
    }
    auto name = [&](int choice) { return choice == 3 ? own_name : std::string(names[choice]); };
    auto const& token = bridge.app->bridge().token();
    auto const fault = (flags & 8) ? shell::MessageFault::TooLarge : shell::MessageFault::None;

    // Each input starts with a document of its own, so a finding replays alone. The commit goes
    // to the bridge alone: the plugins' part would hand work to their threads on every input.
    SenderModel model;
    model.committed = origins[flags & 3];
    bridge.app->bridge().document_committed(model.committed);

    std::string message;
    if (framed) {
        std::string sent_token = token;
        if (damaged)
            sent_token[(param >> 3) % sent_token.size()] ^= 1;
        message = sent_token + name(first_name);
    }
    message.append(rest);
    send(bridge, message, fault, model.proves(message, fault, token));

    if (second) {
        if (param & 4) {
            bridge.app->bridge().document_committed(model.committed);
            model.bound.clear();
        }
        message = (framed ? token + name(second_name) : std::string()) + std::string(rest);
        send(bridge, message, fault, model.proves(message, fault, token));
    }
    return 0;
}
