#pragma once

#include <shell/plugin.hpp>
#include <shell/result.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace shell {

// The only schemes a link may leave the program with: handing any other text to the
// system's default handler can run a program or open a local file.
// Returns the address with its scheme in lower case, or the refusal the page is shown.
Result<std::string> check_openable_url(std::string_view url);

// Opens an address that passes check_openable_url with the desktop's default handler for its
// scheme. Blocks until the handler has been started; call it off the main thread.
Result<void> open_with_default_handler(std::string const& url);

// Shows the item selected in the file manager, or opens its folder when no file manager
// answers on the session bus. Blocking, like open_with_default_handler.
Result<void> reveal_item_in_dir(std::filesystem::path const& path);

// Scope entries are {"url": "<glob>"} objects or plain glob texts; '*' matches any run of
// characters (slashes included) and '?' any one character. A URL passes when an allow entry
// matches and no deny entry does. With no entries at all (nothing granted the opener a
// scope), the default allow list of the four openable schemes applies.
bool opener_scope_allows(std::string_view url, GrantedScopes const& scopes);

class OpenerPlugin final : public Plugin {
public:
    std::string_view name() const override { return "opener"; }
    std::string_view page_script() const override;
    bool handle(std::string_view command, CommandCall& call, GrantedScopes const& scopes) override;
};

}
