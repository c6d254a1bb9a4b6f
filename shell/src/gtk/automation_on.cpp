/*
 * Turns on WebDriver automation when the program is started with "--automation".
 * automation_requested scans the process's own argument list. attach_automation then registers an
 * "echo" handler that returns each message unchanged and allows automation on the context. At each
 * session start it names the application and hands the session the existing web view instead of a
 * new one.
 */
#include "gtk/automation.hpp"

#include <fstream>
#include <iterator>
#include <string>

namespace shell::gtk {

bool automation_requested()
{
    // The driver starts the program as `PROGRAM --automation`; the program reads no other argument.
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    // Arguments are separated by NUL bytes; a file that cannot be read gives empty text, and so no
    // automation.
    std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        // Only an argument that equals "--automation" as a whole counts, not one that merely
        // starts with it.
        if (all.compare(start, end - start, "--automation") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

namespace {

// Passed as signal data to every session start, so it has to outlive the context's signals.
struct AutomationTarget {
    WebKitWebView* view;
    std::string name;
};

gboolean on_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer)
{
    // The reply carries back the value the page sent, so a round trip measures only the bridge
    // itself.
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data)
{
    // Every session gets the same existing view rather than a new one.
    return static_cast<AutomationTarget*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
{
    auto* target = static_cast<AutomationTarget*>(data);
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, target->name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

}

void attach_automation(WebKitWebContext* context, WebKitUserContentManager* content, WebKitWebView* view, char const* name)
{
    if (!automation_requested())
        return;
    // The handler is registered in the page's default world, where the page's own scripts can
    // reach it.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(on_echo), nullptr);
    webkit_web_context_set_automation_allowed(context, TRUE);
    auto* target = new AutomationTarget { view, name };
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), target);
}

}
