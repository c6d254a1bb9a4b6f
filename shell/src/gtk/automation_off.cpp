/*
 * Serves builds without WebDriver support: automation is never requested, and attaching does
 * nothing.
 */
#include "gtk/automation.hpp"

namespace shell::gtk {

bool automation_requested()
{
    return false;
}

void attach_automation(WebKitWebContext*, WebKitUserContentManager*, WebKitWebView*, char const*)
{
}

}
